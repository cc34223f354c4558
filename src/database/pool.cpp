#include "database/pool.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <pqxx/connection>
#include <pqxx/except>
#include <pqxx/nontransaction>

#include "core/inline_attempt.hpp"
#include "core/log.hpp"
#include "core/log_repeats.hpp"
#include "database/commit_fence.hpp"
#include "database/failure.hpp"
#include "database/statement.hpp"

namespace quorvel::db {

using Settings = std::vector<std::pair<std::string, std::string>>;

namespace detail {

struct PoolEntry {
  explicit PoolEntry(const std::string& conninfo) : connection(conninfo) {}

  pqxx::connection connection;
  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point idle_since = created;
  bool broken = false;
};

}  // namespace detail

using detail::PoolEntry;

namespace {

constexpr std::string_view kRedacted = "********";

ServiceError timeout_error() {
  return ServiceError::database({.message = "timed out waiting for a database connection"});
}

std::string_view trim_setting_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// libpq quotes the offending part of a URL it cannot parse, and that part may be the password.
// These are the password texts as written in the URL (still percent-encoded), so that they can
// be blotted out of any message before it reaches a log.
std::vector<std::string> passwords_in(std::string_view url) {
  std::vector<std::string> found;
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (!url.starts_with(scheme)) continue;
    auto authority = url.substr(scheme.size());
    authority = authority.substr(0, authority.find_first_of("/?"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const auto user_info = authority.substr(0, at);
      if (const auto colon = user_info.find(':'); colon != std::string_view::npos) {
        found.emplace_back(user_info.substr(colon + 1));
      }
    }
  }
  // `password=...` as a key=value setting or as a URL query parameter.
  for (auto pos = url.find("password"); pos != std::string_view::npos;
       pos = url.find("password", pos + 1)) {
    auto rest = url.substr(pos + 8);
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    if (!rest.starts_with('=')) continue;
    rest.remove_prefix(1);
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    if (rest.starts_with('\'')) rest.remove_prefix(1);
    found.emplace_back(rest.substr(0, rest.find_first_of(" &'")));
  }
  std::erase_if(found, [](const std::string& text) { return text.empty(); });
  return found;
}

std::string redact(std::string message, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    for (auto pos = message.find(secret); pos != std::string::npos;
         pos = message.find(secret, pos + kRedacted.size())) {
      message.replace(pos, secret.size(), kRedacted);
    }
  }
  return message;
}

Result<Settings> parse_url(std::string_view url) {
  const std::string text(url);
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &error);
  if (options == nullptr) {
    std::string message =
        error != nullptr ? std::string(trim_setting_blanks(error)) : "out of memory";
    if (error != nullptr) PQfreemem(error);
    return fail(ServiceError::database({.message = redact(std::move(message), passwords_in(url))}));
  }
  Settings settings;
  for (const auto* option = options; option->keyword != nullptr; ++option) {
    if (option->val != nullptr) settings.emplace_back(option->keyword, option->val);
  }
  PQconninfoFree(options);
  return settings;
}

// Quoting of libpq key=value strings: single quotes, with \ and ' escaped by a backslash.
std::string conninfo_value(std::string_view value) {
  std::string out = "'";
  for (const char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// Timestamps are read back in PostgreSQL's text form (database/columns), which depends on the
// session's time zone and date style; every connection fixes both so that the form is always
// "YYYY-MM-DD hh:mm:ss[.ffffff]+00". They come after any options of the URL, so they win.
constexpr std::string_view kSessionOptions = "-c TimeZone=UTC -c DateStyle=ISO";

// Defaults an operator may override in the URL's options or PGOPTIONS, which come after them.
// The server's statements are short, and the planner's estimate for a rarely taken branch (a
// fallback over the records of a long window) can reach the cost at which PostgreSQL compiles
// the whole statement to machine code, or starts worker processes for it: hundreds of
// milliseconds, or several, for a statement that runs in a few, and which plan it gets turns on
// the table statistics of the day. So both are off unless asked for.
constexpr std::string_view kDefaultSessionOptions =
    "-c jit=off -c max_parallel_workers_per_gather=0";

std::string conninfo(const Settings& settings, std::chrono::seconds connect_timeout) {
  std::string out;
  bool has_timeout = false;
  bool has_options = false;
  for (const auto& [keyword, value] : settings) {
    has_timeout = has_timeout || keyword == "connect_timeout";
    if (keyword == "options") {
      has_options = true;
      out += "options=" +
             conninfo_value(std::string(kDefaultSessionOptions) + " " + value + " " +
                            std::string(kSessionOptions)) +
             " ";
      continue;
    }
    out += keyword + "=" + conninfo_value(value) + " ";
  }
  if (!has_options) {
    // An explicit `options` replaces PGOPTIONS, so that one is carried over.
    const char* environment = std::getenv("PGOPTIONS");
    std::string options = std::string(kDefaultSessionOptions) + " ";
    if (environment != nullptr) options += std::string(environment) + " ";
    out += "options=" + conninfo_value(options + std::string(kSessionOptions)) + " ";
  }
  // Opening a connection counts against the wait for one, so it must not hang for minutes on a
  // host that does not answer. A timeout set in the URL wins.
  if (!has_timeout) out += fmt::format("connect_timeout={}", connect_timeout.count());
  return out;
}

// Whether the server has ended an idle connection, told without running a statement on it:
// libpqxx 6.4 loses the result of a statement run on a connection whose server process died.
// libpq notices a closed connection only when it next reads, so the socket is asked: nothing
// arrives on an idle connection unless the server is going away (its FATAL message, then end
// of file). Anything readable, a hang-up or a socket error ends the connection; a live one
// that merely received a notice is replaced by a fresh one, which costs only a reconnect.
bool server_ended(pqxx::connection_base& connection) {
  const int socket = connection.sock();
  if (socket < 0) return true;
  pollfd watched{.fd = socket, .events = POLLIN, .revents = 0};
  int ready = 0;
  do {
    ready = ::poll(&watched, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready != 0;
}

std::vector<std::string> passwords_of(const Settings& settings) {
  std::vector<std::string> found;
  for (const auto& [keyword, value] : settings) {
    if (keyword == "password" && !value.empty()) found.push_back(value);
  }
  return found;
}

}  // namespace

// --- PooledConnection ---------------------------------------------------------------------

PooledConnection::PooledConnection(std::unique_ptr<PoolEntry> entry, std::weak_ptr<Pool> pool)
    : entry_(std::move(entry)), pool_(std::move(pool)) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept = default;

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    entry_ = std::move(other.entry_);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
  if (!entry_) return;
  if (auto pool = pool_.lock()) {
    const bool broken = entry_->broken;
    pool->release(std::move(entry_), broken);
  }
  entry_.reset();  // the pool is gone: just close it
}

pqxx::connection_base& PooledConnection::connection() { return entry_->connection; }

void PooledConnection::mark_broken() {
  if (entry_) entry_->broken = true;
}

Result<pqxx::result> PooledConnection::exec_bound(std::string_view sql,
                                                  std::span<const Param> params) {
  return run(sql, params, nullptr);
}

Result<pqxx::result> PooledConnection::exec_prepared_bound(const PreparedStatement& statement,
                                                           std::span<const Param> params) {
  return run(statement.sql, params, &statement);
}

Result<pqxx::result> PooledConnection::run(std::string_view sql, std::span<const Param> params,
                                           const PreparedStatement* prepared) {
  if (!entry_) {
    return fail(ServiceError::database({.message = "the connection was given back to the pool"}));
  }
  if (auto refused = detail::refuse_nul_bytes(params)) return fail(std::move(*refused));
  std::optional<pqxx::result> result;
  for (bool retried = false; !result;) {
    try {
      pqxx::nontransaction tx(entry_->connection);
      result = prepared ? detail::exec_prepared(tx, *prepared, params)
                        : detail::exec_params(tx, sql, params);
    } catch (const pqxx::broken_connection& error) {
      mark_broken();
      return fail(database_error(error));
    } catch (const pqxx::sql_error& error) {
      // Outside a transaction nothing was done: the statement is dropped, prepared anew and
      // run once more. A connection that cannot drop it would refuse it on every run.
      if (prepared == nullptr || retried || !detail::prepared_result_changed(error)) {
        return fail(database_error(error));
      }
      try {
        entry_->connection.unprepare(std::string(prepared->name));
      } catch (const std::exception&) {
        mark_broken();
        return fail(database_error(error));
      }
      retried = true;
    } catch (const std::exception& error) {
      return fail(database_error(error));
    }
  }
  // The statement committed by itself: its change reaches this process's caches before the
  // caller goes on. The fence is a statement of its own, so it commits (and is delivered)
  // after the change.
  if (statement_may_write(sql)) {
    if (auto pool = pool_.lock()) {
      if (auto fence = pool->commit_fence()) {
        if (auto token = fence->open_fence()) {
          bool sent = false;
          try {
            pqxx::nontransaction tx(entry_->connection);
            const std::array<Param, 1> token_param{Param(*token)};
            sent = !detail::exec_params(tx, CommitFence::kFenceSql, token_param).empty();
          } catch (const pqxx::broken_connection&) {
            mark_broken();
          } catch (const std::exception&) {
          }
          if (sent) {
            fence->await_own_commits(*token);
          } else {
            fence->close_fence(*token);
          }
        }
      }
    }
  }
  return std::move(*result);
}

// --- Pool ---------------------------------------------------------------------------------

void Pool::set_commit_fence(std::shared_ptr<CommitFence> listener) {
  commit_fence_.store(std::move(listener), std::memory_order_release);
}

std::shared_ptr<CommitFence> Pool::commit_fence() const {
  return commit_fence_.load(std::memory_order_acquire);
}

// What a caller gets when it is its turn: an idle connection, or room to open a new one.
struct Pool::Grant {
  std::unique_ptr<PoolEntry> entry;
  bool may_open = false;
};

struct Pool::Waiter {
  std::condition_variable ready;
  std::optional<Grant> grant;
};

Pool::Pool(Settings settings, PoolOptions options)
    : settings_(std::move(settings)), options_(options) {}

Pool::~Pool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  reaper_wake_.notify_all();
  if (reaper_.joinable()) reaper_.join();
}

Result<std::shared_ptr<Pool>> Pool::connect(std::string_view url, PoolOptions options) {
  if (options.max_connections == 0 || options.min_idle > options.max_connections) {
    return fail(ServiceError::invalid_input(
        "the pool needs at least one connection and no more idle ones than its maximum"));
  }
  auto settings = parse_url(url);
  if (!settings) return fail(settings.error());

  std::shared_ptr<Pool> pool(new Pool(std::move(*settings), options));
  auto first = pool->open_connection(Clock::now() + options.acquire_timeout);
  if (!first) return fail(first.error());
  {
    std::lock_guard lock(pool->mutex_);
    pool->idle_.push_back(std::move(*first));
    pool->open_ = 1;
  }
  pool->reaper_ = std::thread([raw = pool.get()] { raw->reap_loop(); });
  return pool;
}

PoolStatus Pool::status() const {
  std::lock_guard lock(mutex_);
  return {.open = open_, .idle = idle_.size(), .waiting = waiters_.size()};
}

Result<PooledConnection> Pool::acquire() {
  const auto started = Clock::now();
  auto connection = acquire_until(started + options_.acquire_timeout);
  const auto waited = Clock::now() - started;
  if (connection && waited > options_.slow_acquire_threshold) {
    log::log_limited(*log::get(kLogTarget), spdlog::level::warn, "slow acquisition",
                     "Slow database connection acquisition: waited {} ms for a pooled connection",
                     std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
  }
  return connection;
}

Result<PooledConnection> Pool::acquire_until(Clock::time_point deadline) {
  // Even an idle connection is refused to an attempt: what it would read is not in memory, and
  // an answer that needs the database belongs on the blocking pool.
  inline_attempt::ensure_may_block();
  Grant grant;
  {
    std::unique_lock lock(mutex_);
    // Newcomers never pass callers that are already waiting.
    if (waiters_.empty() && !idle_.empty()) {
      grant.entry = std::move(idle_.back());
      idle_.pop_back();
    } else if (waiters_.empty() && open_ < options_.max_connections) {
      ++open_;
      grant.may_open = true;
    } else {
      Waiter waiter;
      waiters_.push_back(&waiter);
      while (!waiter.grant) {
        if (waiter.ready.wait_until(lock, deadline) == std::cv_status::timeout && !waiter.grant) {
          std::erase(waiters_, &waiter);
          return fail(timeout_error());
        }
      }
      grant = std::move(*waiter.grant);
    }
  }

  // This caller now owns one slot of the pool: it either hands out a live connection in it or
  // gives the slot back.
  if (grant.entry) {
    if (usable(*grant.entry, Clock::now())) {
      return PooledConnection(std::move(grant.entry), weak_from_this());
    }
    grant.entry.reset();
  }
  auto opened = open_connection(deadline);
  if (!opened) {
    failed_opens_.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock lock(mutex_);
    free_slot(lock);
    return fail(opened.error());
  }
  note_opened();
  return PooledConnection(std::move(*opened), weak_from_this());
}

void Pool::note_opened() {
  if (failed_opens_.load(std::memory_order_relaxed) == 0) return;
  const auto failed = failed_opens_.exchange(0, std::memory_order_relaxed);
  if (failed == 0) return;  // another caller's connection told it first
  log::get(kLogTarget)
      ->warn(
          "Database reachable again after {} failed connection attempt(s); {} repeated "
          "failure record(s) were left out of the log",
          failed, log::repeat_limiter().recover());
}

Result<std::unique_ptr<PoolEntry>> Pool::open_connection(Clock::time_point deadline) const {
  const auto remaining = deadline - Clock::now();
  if (remaining <= Clock::duration::zero()) return fail(timeout_error());
  const auto connect_timeout = std::chrono::ceil<std::chrono::seconds>(remaining);
  try {
    auto entry = std::make_unique<PoolEntry>(conninfo(settings_, connect_timeout));
    // Verbose errors carry the violated constraint's name (see describe_failure).
    entry->connection.set_verbosity(pqxx::connection_base::verbose);
    // libpqxx would otherwise reconnect a broken connection behind our back, losing session
    // state such as advisory locks and defeating the lifetime limit.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    entry->connection.inhibit_reactivation(true);
#pragma GCC diagnostic pop
    return entry;
  } catch (const std::exception& error) {
    auto failure = describe_failure(error);
    failure.message = redact(std::move(failure.message), passwords_of(settings_));
    return fail(ServiceError::database(std::move(failure)));
  }
}

bool Pool::usable(PoolEntry& entry, Clock::time_point now) const {
  if (now - entry.created >= options_.max_lifetime) return false;
  if (now - entry.idle_since >= options_.idle_timeout) return false;
  if (!entry.connection.is_open() || server_ended(entry.connection)) return false;
  if (!options_.test_before_acquire) return true;
  try {
    pqxx::nontransaction tx(entry.connection);
    tx.exec("SELECT 1");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void Pool::release(std::unique_ptr<PoolEntry> entry, bool broken) {
  const auto now = Clock::now();
  if (broken || !entry->connection.is_open() || now - entry->created >= options_.max_lifetime) {
    entry.reset();  // closed outside the lock: it may wait on the network
    std::unique_lock lock(mutex_);
    free_slot(lock);
    return;
  }
  entry->idle_since = now;
  std::unique_lock lock(mutex_);
  hand_over(std::move(entry), lock);
}

// Both hand-overs notify under the lock: the waiter's ticket lives on its stack and is gone
// as soon as it sees its grant.
void Pool::hand_over(std::unique_ptr<PoolEntry> entry, std::unique_lock<std::mutex>&) {
  if (waiters_.empty()) {
    idle_.push_back(std::move(entry));
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->grant = Grant{.entry = std::move(entry)};
  next->ready.notify_one();
}

void Pool::free_slot(std::unique_lock<std::mutex>&) {
  if (waiters_.empty()) {
    --open_;
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->grant = Grant{.may_open = true};
  next->ready.notify_one();
}

void Pool::reap_loop() {
  using std::chrono::milliseconds;
  const auto period = std::clamp(std::min(options_.idle_timeout, options_.max_lifetime) / 2,
                                 milliseconds(10), milliseconds(30'000));
  std::unique_lock lock(mutex_);
  while (!reaper_wake_.wait_for(lock, period, [this] { return stopping_; })) {
    const auto now = Clock::now();
    std::vector<std::unique_ptr<PoolEntry>> expired;
    for (auto it = idle_.begin(); it != idle_.end();) {
      const bool too_old = now - (*it)->created >= options_.max_lifetime;
      const bool idle_too_long =
          now - (*it)->idle_since >= options_.idle_timeout && idle_.size() > options_.min_idle;
      if (too_old || idle_too_long) {
        expired.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    if (expired.empty()) continue;
    for (std::size_t i = 0; i < expired.size(); ++i) free_slot(lock);
    lock.unlock();
    expired.clear();
    lock.lock();
  }
}

Result<pqxx::result> Pool::exec_bound(std::string_view sql, std::span<const Param> params) {
  auto connection = acquire();
  if (!connection) return fail(connection.error());
  return connection->exec_bound(sql, params);
}

Result<pqxx::result> Pool::exec_prepared_bound(const PreparedStatement& statement,
                                               std::span<const Param> params) {
  auto connection = acquire();
  if (!connection) return fail(connection.error());
  return connection->exec_prepared_bound(statement, params);
}

}  // namespace quorvel::db
