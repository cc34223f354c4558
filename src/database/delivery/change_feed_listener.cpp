/*
 * Keeps one PostgreSQL connection listening on its own thread and turns its notifications into
 * feed batches, reached fences and announcements. The thread connects, places LISTEN, marks the
 * feed live and receives until the connection fails, a reopen is asked for or the listener stops;
 * then it marks the feed lost and tries again after a pause. Committing threads meet it through
 * fences: they open one, and wait until its token has come back over the same connection. An
 * eventfd wakes the thread out of any wait, and the flags it then checks say why.
 */
#include "database/delivery/change_feed_listener.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/uuid.hpp"
#include "database/array_literal.hpp"

namespace quorvel::db {
namespace {

constexpr std::string_view kListenerLogTarget = "cindral_backend::database::change_listener";
// How long opening the connection and placing LISTEN may take before the attempt counts as
// failed (and is retried after the pause).
constexpr auto kConnectLimit = std::chrono::seconds(10);

using ListenerClock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> change_listener_log() { return log::get(kListenerLogTarget); }

// Trailing newlines are cut because libpq ends its messages with one, which would break the log
// line. A null connection means libpq could not allocate it.
std::string listener_error_text(PGconn* connection) {
  std::string text = connection != nullptr ? PQerrorMessage(connection) : "out of memory";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

enum class SocketWait { ready, woken, timed_out, failed };

// Waits for `events` on the connection's socket, or for the wake descriptor.
SocketWait wait_for_listener_socket(int socket, short events, int wake_fd,
                                    ListenerClock::time_point deadline) {
  while (true) {
    // Worked out anew each round, so interrupted or capped polls do not extend the deadline.
    // Rounding up keeps a remainder of 0.4 ms from becoming a zero timeout and a busy loop.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - ListenerClock::now());
    if (left.count() <= 0) return SocketWait::timed_out;
    pollfd watched[2] = {{.fd = socket, .events = events, .revents = 0},
                         {.fd = wake_fd, .events = POLLIN, .revents = 0}};
    const int ready =
        ::poll(watched, 2, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return SocketWait::failed;
    }
    if (ready == 0) continue;
    // The wake wins when both descriptors are ready. Nothing is lost by that: unread socket data
    // makes the next poll return at once.
    if (watched[1].revents != 0) return SocketWait::woken;
    return SocketWait::ready;
  }
}

// The descriptor is non-blocking, so the read fails once the counter is zero and ends the loop.
// Several wakes may thus be drained as one, which is why callers check the flags afterwards
// instead of counting wakes.
void drain_listener_wakes(int wake_fd) {
  eventfd_t ignored = 0;
  while (::eventfd_read(wake_fd, &ignored) == 0) {
  }
}

}  // namespace

// The random prefix marks this listener's fence tokens, since every process on the database hears
// the fences of all.
ChangeListener::ChangeListener(std::string url, std::shared_ptr<ChangeFeed> feed,
                               ChangeListenerOptions options)
    : url_(std::move(url)),
      feed_(std::move(feed)),
      options_(options),
      token_prefix_(Uuid::v4().to_string() + ":"),
      wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

// The thread polls `wake_fd_`, so it must have been joined by `stop` before the descriptor is
// closed.
ChangeListener::~ChangeListener() {
  stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void ChangeListener::start() {
  if (thread_.joinable() || stopping()) return;
  thread_ = std::thread([this] { run(); });
}

// The flag is set before the wake, so the woken thread finds it. `lose` comes after the join, when
// the thread can no longer set the feed live again, and it releases whoever still waits on a
// fence. Not to be called from a handler, which runs on the very thread being joined.
void ChangeListener::stop() {
  stopping_.store(true, std::memory_order_release);
  wake();
  if (thread_.joinable()) thread_.join();
  lose();
}

void ChangeListener::wake() {
  if (wake_fd_ >= 0) ::eventfd_write(wake_fd_, 1);
}

// Answers true after the full pause and false as soon as the listener stops. Any other wake is
// drained and the wait goes on towards the same end time.
bool ChangeListener::pause_for(std::chrono::milliseconds pause) {
  const auto until = ListenerClock::now() + pause;
  while (!stopping()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - ListenerClock::now());
    if (left.count() <= 0) return true;
    pollfd watched{.fd = wake_fd_, .events = POLLIN, .revents = 0};
    if (::poll(&watched, 1, static_cast<int>(left.count())) > 0) drain_listener_wakes(wake_fd_);
  }
  return false;
}

void ChangeListener::lose() {
  // Not live first: a fence opened from now on is refused rather than left waiting.
  feed_->set_live(false);
  {
    std::lock_guard lock(fence_mutex_);
    // Fences remember the count they were opened at. One opened at 2 gives up when this makes it
    // 3, as its notification may have gone down with the connection.
    ++losses_;
  }
  fence_reached_.notify_all();
}

namespace {

// One listening connection; closed when it goes out of scope.
class ListeningConnection {
 public:
  explicit ListeningConnection(PGconn* connection) : connection_(connection) {}
  ~ListeningConnection() {
    if (connection_ != nullptr) PQfinish(connection_);
  }
  ListeningConnection(const ListeningConnection&) = delete;
  ListeningConnection& operator=(const ListeningConnection&) = delete;
  PGconn* get() const { return connection_; }

 private:
  PGconn* connection_;
};

}  // namespace

// Each pass of the outer loop is one connection's life. After failed attempts the pause doubles up
// to the longest one: with 100 ms and a limit of 1000 ms it runs 100, 200, 400, 800, 1000, 1000. A
// connection that gets as far as listening resets it.
void ChangeListener::run() {
  const auto logger = change_listener_log();
  auto pause = options_.first_retry_pause;
  bool failing = false;
  bool listened_before = false;
  while (!stopping()) {
    // A reopen asked for earlier was meant for the previous connection; left set, it would end the
    // new one straight away.
    reopen_.store(false, std::memory_order_release);
    const auto deadline = ListenerClock::now() + kConnectLimit;
    // Keepalives find a peer that vanished without closing the connection.
    const char* keys[] = {"dbname",           "keepalives",
                          "keepalives_idle",  "keepalives_interval",
                          "keepalives_count", nullptr};
    // A silent peer is given up after about 25 seconds: 10 idle, then 3 probes 5 seconds apart.
    const char* values[] = {url_.c_str(), "1", "10", "5", "3", nullptr};
    ListeningConnection connection(PQconnectStartParams(keys, values, /*expand_dbname=*/1));
    PGconn* conn = connection.get();
    std::string failure;

    // Open the connection without blocking, so that a stop is never held up by it.
    bool open = conn != nullptr && PQstatus(conn) != CONNECTION_BAD;
    // libpq asks for the first wait to be for writing, before `PQconnectPoll` has been called. The
    // socket is fetched anew each round because it can change while connecting, for instance when
    // the next host is tried.
    for (auto state = PGRES_POLLING_WRITING; open && state != PGRES_POLLING_OK;) {
      if (state == PGRES_POLLING_FAILED) {
        open = false;
        break;
      }
      const SocketWait waited = wait_for_listener_socket(
          PQsocket(conn), state == PGRES_POLLING_READING ? POLLIN : POLLOUT, wake_fd_, deadline);
      if (waited == SocketWait::woken) {
        drain_listener_wakes(wake_fd_);
        if (stopping()) return;
        continue;
      }
      if (waited != SocketWait::ready) {
        open = false;
        failure = "timed out";
        break;
      }
      state = PQconnectPoll(conn);
    }
    if (open) open = PQstatus(conn) == CONNECTION_OK;

    // LISTEN on every channel in one round trip; live only once it is in place.
    if (open) {
      // Three statements give three results, and all must be read up to the null before the
      // connection can be used further. One that failed clears `listening`, but the reading goes
      // on.
      open = PQsendQuery(
                 conn, "LISTEN quorvel_changes; LISTEN quorvel_fence; LISTEN quorvel_updates") == 1;
      bool listening = open;
      while (open) {
        // `PQgetResult` would block while a result is incomplete, out of reach of both the
        // deadline and a stop, so input is awaited here first.
        while (open && PQisBusy(conn) == 1) {
          const SocketWait waited =
              wait_for_listener_socket(PQsocket(conn), POLLIN, wake_fd_, deadline);
          if (waited == SocketWait::woken) {
            drain_listener_wakes(wake_fd_);
            if (stopping()) return;
            continue;
          }
          open = waited == SocketWait::ready && PQconsumeInput(conn) == 1;
          if (waited == SocketWait::timed_out) failure = "timed out";
        }
        if (!open) break;
        PGresult* result = PQgetResult(conn);
        if (result == nullptr) break;
        if (PQresultStatus(result) != PGRES_COMMAND_OK) listening = false;
        PQclear(result);
      }
      open = open && listening;
    }

    if (!open) {
      // Only a timeout sets its own text, as libpq knows nothing of this deadline.
      if (failure.empty()) failure = listener_error_text(conn);
      // Warns once per run of failures, so an unreachable database does not fill the log.
      if (!failing) {
        logger->warn("Change listener could not connect: {}; caches read the database", failure);
      }
      failing = true;
      if (!pause_for(pause)) break;
      pause = std::min(pause * 2, options_.longest_retry_pause);
      continue;
    }

    // The server's farewell (a FATAL message when it ends the connection) goes to the log
    // with the loss below, not to standard error.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    backend_pid_.store(PQbackendPID(conn), std::memory_order_release);
    // Only now, with LISTEN in place, will a later commit be heard. What committed in the gap does
    // no harm: the caches were emptied at the loss, and tickets from before this call no longer
    // hold.
    feed_->set_live(true);
    logger->info("Change listener is listening; caches answer from memory");
    {
      std::lock_guard lock(announcement_mutex_);
      // The argument is false for the first connection and true for later ones. PostgreSQL does
      // not repeat notifications sent while nobody listened, so after true some announcements may
      // have been missed.
      if (on_listening_) on_listening_(listened_before);
    }
    listened_before = true;
    failing = false;
    pause = options_.first_retry_pause;

    // Receive until the connection is lost, a fence timed out, or the listener stops.
    std::vector<ChangeNote> batch;
    bool lost = false;
    while (!stopping() && !reopen_.load(std::memory_order_acquire)) {
      const SocketWait waited = wait_for_listener_socket(
          PQsocket(conn), POLLIN, wake_fd_, ListenerClock::now() + std::chrono::hours(1));
      if (waited == SocketWait::woken) {
        drain_listener_wakes(wake_fd_);
        continue;
      }
      // The hour only bounds a single wait; a quiet connection is not a lost one.
      if (waited == SocketWait::timed_out) continue;
      if (waited == SocketWait::failed || PQconsumeInput(conn) != 1) {
        lost = true;
        break;
      }
      // Changes gather into one batch until something must come after them. If A, B, a fence and C
      // arrive together, [A, B] is dispatched, the fence is reached, and [C] follows after the
      // loop.
      while (PGnotify* notice = PQnotifies(conn)) {
        const std::string_view channel = notice->relname;
        const std::string_view payload = notice->extra;
        if (channel == kChangeChannel) {
          if (auto note = decode_change_note(payload)) {
            batch.push_back(*note);
          } else {
            // A change nobody can key (a newer server's table, say): every cache drops all.
            logger->warn("Change listener dropped every cache for a change it cannot read: {}",
                         payload);
            feed_->dispatch(batch);
            batch.clear();
            // Off and on again: the first runs every `OnLost`, the second lets the caches refill
            // at once, as the connection itself is sound. Open fences are not given up, because
            // `lose` is not involved.
            feed_->set_live(false);
            feed_->set_live(true);
          }
        } else if (channel == kFenceChannel) {
          // Every change committed before the fence is handed on before the fence is reached.
          feed_->dispatch(batch);
          batch.clear();
          fence_reached(payload);
        } else if (channel == kUpdateChannel) {
          // Announced after its commit: the caches hear of the rows first.
          feed_->dispatch(batch);
          batch.clear();
          std::lock_guard lock(announcement_mutex_);
          if (on_announcement_) on_announcement_(payload);
        }
        // Freed last, since `channel` and `payload` point into it. An announcement handler must
        // therefore copy what it wants to keep.
        PQfreemem(notice);
      }
      feed_->dispatch(batch);
      batch.clear();
      if (PQstatus(conn) == CONNECTION_BAD) {
        lost = true;
        break;
      }
    }
    backend_pid_.store(0, std::memory_order_release);
    // Comes before the pause, so no cache answers from memory while nobody is listening.
    lose();
    if (stopping()) break;
    if (lost) {
      logger->warn("Change listener lost its connection: {}; caches read the database",
                   listener_error_text(conn));
    } else {
      logger->warn("Change listener reopens its connection; caches read the database");
    }
    if (!pause_for(pause)) break;
  }
}

// Handlers are called under the same lock, so this waits for a running call to end, and the old
// handler is not called once it returns.
void ChangeListener::set_announcement_handler(OnAnnouncement handler) {
  std::lock_guard lock(announcement_mutex_);
  on_announcement_ = std::move(handler);
}

void ChangeListener::set_listening_handler(OnListening handler) {
  std::lock_guard lock(announcement_mutex_);
  on_listening_ = std::move(handler);
}

// PostgreSQL delivers a notification only when its transaction commits, and a rollback discards
// it. Equal payloads sent within one transaction may arrive as one.
Result<void> announce_on_update_channel(Executor& executor, std::string_view payload) {
  auto sent = executor.exec("SELECT pg_notify('quorvel_updates', $1)", payload);
  if (!sent) return fail(sent.error());
  return {};
}

Result<void> announce_on_update_channel(Executor& executor,
                                        const std::vector<std::string>& payloads) {
  if (payloads.empty()) return {};
  if (payloads.size() == 1) return announce_on_update_channel(executor, payloads.front());
  ArrayLiteral array;
  for (const auto& payload : payloads) array.add(payload);
  // WITH ORDINALITY keeps the order in which they were given.
  auto sent = executor.exec(
      "SELECT pg_notify('quorvel_updates', p.payload) "
      "FROM unnest($1::text[]) WITH ORDINALITY AS p(payload, n) ORDER BY p.n",
      std::move(array).finish());
  if (!sent) return fail(sent.error());
  return {};
}

// The live check and the loss count are taken under one lock, so a later loss is sure to be
// noticed by the wait. Nothing is returned while the feed is down, when caches read the database
// anyway. Each token must end in `await_own_commits` or `close_fence`, or its entry stays behind.
std::optional<std::string> ChangeListener::open_fence() {
  std::lock_guard lock(fence_mutex_);
  if (stopping() || !feed_->live()) return std::nullopt;
  const auto id = next_fence_++;
  fences_.emplace(id, Fence{.losses = losses_});
  return token_prefix_ + std::to_string(id);
}

namespace {

// The whole rest must be a number: with the prefix "p:", "p:12" gives 12, while "p:", "p:12x" and
// "q:12" give nothing.
std::optional<std::uint64_t> fence_number(std::string_view token, std::string_view prefix) {
  if (!token.starts_with(prefix)) return std::nullopt;
  token.remove_prefix(prefix.size());
  std::uint64_t id = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), id);
  if (error != std::errc{} || end != token.data() + token.size()) return std::nullopt;
  return id;
}

}  // namespace

void ChangeListener::fence_reached(std::string_view token) {
  const auto id = fence_number(token, token_prefix_);
  if (!id) return;  // another process's
  {
    std::lock_guard lock(fence_mutex_);
    const auto found = fences_.find(*id);
    // The fence may have been closed or timed out before its notification arrived.
    if (found == fences_.end()) return;
    found->second.reached = true;
  }
  fence_reached_.notify_all();
}

// For a fence that will not be awaited; one already gone is ignored. Not for a token another
// thread is waiting on, as that wait still uses the entry.
void ChangeListener::close_fence(const std::string& token) {
  const auto id = fence_number(token, token_prefix_);
  if (!id) return;
  std::lock_guard lock(fence_mutex_);
  fences_.erase(*id);
}

// True means the fence came back, so the changes delivered before it have been dispatched. False
// means an unknown token, a loss, a stop or a timeout. Only the timeout needs action here, since a
// loss or stop has already emptied the caches through `lose`.
bool ChangeListener::await_own_commits(const std::string& token) {
  const auto id = fence_number(token, token_prefix_);
  if (!id) return false;
  bool timed_out = false;
  bool reached = false;
  {
    std::unique_lock lock(fence_mutex_);
    const auto found = fences_.find(*id);
    if (found == fences_.end()) return false;
    const auto losses = found->second.losses;
    const bool done = fence_reached_.wait_for(lock, options_.fence_timeout, [&] {
      return found->second.reached || losses_ != losses || stopping();
    });
    timed_out = !done;
    reached = found->second.reached;
    fences_.erase(found);
  }
  if (timed_out) {
    // Never stale: without the fence nobody knows whether the caches heard of this commit.
    change_listener_log()->warn(
        "Change listener did not deliver a commit within {} ms; caches dropped and the "
        "connection reopened",
        options_.fence_timeout.count());
    // Done after `fence_mutex_` is released, so that the `OnLost` callbacks do not hold up other
    // fences. The reopen flag is set before the wake, so the receiving loop finds it when it
    // checks.
    feed_->set_live(false);
    reopen_.store(true, std::memory_order_release);
    wake();
  }
  return reached;
}

}  // namespace quorvel::db
