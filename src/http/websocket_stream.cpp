// Boost 1.74's Asio needs <utility> before its own headers under g++ 12.
#include <utility>

#include "http/websocket_stream.hpp"

#include <unistd.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <array>
#include <deque>
#include <optional>
#include <type_traits>

namespace quorvel::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ws = boost::beast::websocket;
using tcp = net::ip::tcp;
using beast::error_code;
using Clock = std::chrono::steady_clock;

// Beast runs one stream's operations, and its own answers to pings and closes, as chains of
// handlers that must never run at once; the I/O threads would run them on any of them. So the
// stream lives on a strand, and so does everything of its owner (WebSocketConnection).
using Strand = net::strand<net::io_context::executor_type>;
using StrandSocket = net::basic_stream_socket<tcp, Strand>;
using StrandTimer = net::basic_waitable_timer<Clock, net::wait_traits<Clock>, Strand>;

// The socket with the bytes the client sent after its request head in front of it: the HTTP
// session read them along with the head, and they are the first frames. (Beast's accept can be
// given such bytes only within its small handshake buffer.)
class PrefixedSocket {
 public:
  using executor_type = Strand;
  using next_layer_type = StrandSocket;

  PrefixedSocket(StrandSocket socket, std::string prefix)
      : socket_(std::move(socket)), prefix_(std::move(prefix)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  next_layer_type& next_layer() noexcept { return socket_; }
  const next_layer_type& next_layer() const noexcept { return socket_; }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return net::async_initiate<Handler, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& buffers) {
          if (taken_ == prefix_.size()) {
            return socket_.async_read_some(buffers, std::move(handler));
          }
          const auto n = net::buffer_copy(buffers, net::buffer(prefix_) + taken_);
          taken_ += n;
          if (taken_ == prefix_.size()) {
            prefix_ = std::string();
            taken_ = 0;
          }
          // Never complete within the initiating call.
          const auto executor = net::get_associated_executor(handler, socket_.get_executor());
          net::post(executor, beast::bind_front_handler(std::move(handler), error_code(), n));
        },
        handler, buffers);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return net::async_initiate<Handler, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          // Beast writes each control frame from one buffer of its own, and a message as a
          // header followed by the payload: only a single buffer can be its answer to a close.
          if constexpr (std::is_convertible_v<const ConstBuffers&, net::const_buffer>) {
            const net::const_buffer buffer = buffers;
            if (answer_armed_ && is_close_frame(buffer)) {
              return write_close_answer(buffer.size(), std::move(handler));
            }
          }
          socket_.async_write_some(buffers, std::move(handler));
        },
        handler, buffers);
  }

  // Beast answers the peer's close frame itself, but with the peer's code alone (and 1000 for
  // a frame without one). The peer is to get its own frame back, reason and all: the next close
  // frame Beast writes is replaced by `frame`. Only for Beast's answer: a close of the
  // connection's own has no answer to replace.
  void answer_close_with(std::string frame) {
    answer_ = std::move(frame);
    answer_armed_ = true;
  }

 private:
  static bool is_close_frame(const net::const_buffer& buffer) {
    return buffer.size() >= 2 && static_cast<const unsigned char*>(buffer.data())[0] == 0x88;
  }

  // Writes the answer in place of Beast's frame of `size` bytes, and tells Beast that its own
  // bytes were written.
  template <class Handler>
  void write_close_answer(std::size_t size, Handler handler) {
    answer_armed_ = false;
    const auto executor = net::get_associated_executor(handler, socket_.get_executor());
    net::async_write(socket_, net::buffer(answer_),
                     net::bind_executor(executor, [handler = std::move(handler), size](
                                                      error_code ec, std::size_t) mutable {
                       handler(ec, ec ? 0 : size);
                     }));
  }

  StrandSocket socket_;
  std::string prefix_;
  std::size_t taken_ = 0;
  std::string answer_;
  bool answer_armed_ = false;
};

// Beast ends a WebSocket's TCP connection through this, found by argument lookup.
template <class Handler>
void async_teardown(beast::role_type role, PrefixedSocket& socket, Handler&& handler) {
  ws::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

// The server's (unmasked) close frame that echoes `reason`, as it goes on the wire: the code
// and reason when it had a code, no payload when it had none.
std::string echo_frame(const ws::close_reason& reason) {
  std::string frame(1, static_cast<char>(0x88));  // final, opcode close
  if (reason.code == ws::close_code::none) return frame + '\0';
  frame += static_cast<char>(2 + reason.reason.size());  // at most 125: the peer's frame was
  frame += static_cast<char>(reason.code >> 8);         // checked when it was read
  frame += static_cast<char>(reason.code & 0xFF);
  frame.append(reason.reason.data(), reason.reason.size());
  return frame;
}

// A close frame's reason holds at most 123 bytes; a longer one is cut at a character boundary.
ws::close_reason close_frame(std::optional<std::uint16_t> code, std::string_view reason) {
  if (!code) return {};
  constexpr std::size_t kMost = 123;
  if (reason.size() > kMost) {
    std::size_t end = kMost;
    while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80) --end;
    reason = reason.substr(0, end);
  }
  ws::close_reason frame(*code);
  frame.reason = beast::string_view(reason.data(), reason.size());
  return frame;
}

// A queue that holds no memory while it is empty. std::deque allocates its map and a first block
// when it is made; a connection has three queues, and an idle connection has nothing in any of
// them for most of its life.
template <class T>
class SparseQueue {
 public:
  using iterator = typename std::deque<T>::iterator;

  bool empty() const { return !items_ || items_->empty(); }
  std::size_t size() const { return items_ ? items_->size() : 0; }
  T& front() { return items_->front(); }
  iterator begin() { return items_ ? items_->begin() : iterator(); }
  iterator end() { return items_ ? items_->end() : iterator(); }

  template <class... Args>
  void emplace_back(Args&&... args) {
    if (!items_) items_ = std::make_unique<std::deque<T>>();
    items_->emplace_back(std::forward<Args>(args)...);
  }
  void pop_front() {
    items_->pop_front();
    if (items_->empty()) items_.reset();
  }
  void erase(iterator at) {
    items_->erase(at);
    if (items_->empty()) items_.reset();
  }
  void clear() { items_.reset(); }

 private:
  std::unique_ptr<std::deque<T>> items_;
};

class StreamConnection final : public UpgradedConnection,
                               public std::enable_shared_from_this<StreamConnection> {
 public:
  StreamConnection(WebSocketUpgrade upgrade, Strand strand, StrandSocket socket)
      : strand_(strand),
        ws_(std::move(socket), std::move(upgrade.early_bytes)),
        watch_(strand),
        backlog_watch_(strand),
        acceptor_(std::move(upgrade.acceptor)),
        backlog_(acceptor_ ? acceptor_->backlog() : WebSocketBacklog{}),
        write_stall_limit_(upgrade.write_stall_limit),
        on_closed_(std::move(upgrade.on_closed)) {
    handshake_->method(bhttp::verb::get);
    handshake_->target(upgrade.target);
    handshake_->version(11);
    // Beast insists on a Host; ours does not, so a request without one is given a stand-in.
    handshake_->set(bhttp::field::host, upgrade.host.empty() ? "localhost" : upgrade.host);
    handshake_->set(bhttp::field::upgrade, "websocket");
    handshake_->set(bhttp::field::connection, "upgrade");
    // Versions 8 and 7 frame as 13 does; Beast accepts only 13 by name.
    handshake_->set(bhttp::field::sec_websocket_version, "13");
    handshake_->set(bhttp::field::sec_websocket_key, upgrade.key);
  }

  ~StreamConnection() override {
    if (on_closed_) on_closed_();
  }

  void start() override {
    net::dispatch(strand_, [self = shared_from_this()] { self->accept(); });
  }

  void stop(bool only_idle) override {
    net::post(strand_, [self = shared_from_this(), only_idle] {
      if (only_idle) return self->end();
      self->close_transport();
    });
  }

  // A WebSocket is never idle in the frame's sense: its owner decides when it ends.
  void end_if_idle() override {}

  // What WebSocketConnection forwards; on the strand.
  net::any_io_executor executor() const { return strand_; }

  void read(std::function<void(IncomingFrame)> on_frame) {
    if (reading_) return;
    reading_ = true;
    on_frame_ = std::move(on_frame);
    if (over_) {
      net::post(strand_, [self = shared_from_this()] { self->report_last(IncomingFrame{}); });
      return;
    }
    read_next();
  }

  void send(FrameText text, bool latest, std::function<void(bool)> done) {
    if (!is_open()) return answer(std::move(done), false);
    if (latest) drop_waiting_latest();
    unsent_ += text->size();
    Outgoing frame{std::move(text), latest};
    if (queue_.size() < kWebSocketQueueLimit) {
      queue_.emplace_back(std::move(frame));
      answer(std::move(done), true);
      write_next();
    } else {
      waiting_.emplace_back(std::move(frame), std::move(done));
    }
    watch_backlog();
  }

  void close(std::optional<std::uint16_t> code, std::string_view reason) {
    if (!is_open()) return;
    closing_ = true;
    refuse_waiting();
    close_frame_ = std::make_unique<ws::close_reason>(close_frame(code, reason));
    write_next();
  }

  void end() {
    if (over_) return;
    // Nothing was answered yet: there is nothing to flush.
    if (!accepted_) return close_transport();
    ending_ = true;
    refuse_waiting();
    write_next();
  }

  bool is_open() const { return accepted_ && !over_ && !closing_ && !ending_; }

  // The owner dropped its last reference: nothing is reported any more.
  void owner_gone() {
    on_frame_ = nullptr;
    control_.clear();
    end();
  }

 private:
  void accept() {
    if (over_) return;
    ws_.set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kWebSocketMessageLimit);
    // One document, one frame.
    ws_.auto_fragment(false);
    ws_.control_callback(
        [this](ws::frame_type kind, beast::string_view payload) { on_control(kind, payload); });
    ws_.async_accept(*handshake_,
                     [self = shared_from_this()](error_code ec) { self->on_accepted(ec); });
  }

  void on_accepted(error_code ec) {
    handshake_.reset();
    auto acceptor = std::move(acceptor_);
    if (ec || over_) return close_transport();
    accepted_ = true;
    if (ending_) return write_next();
    acceptor->open(std::make_shared<Handle>(shared_from_this()));
  }

  void read_next() {
    ws_.async_read_some(net::buffer(read_chunk_),
                        [self = shared_from_this()](error_code ec, std::size_t n) {
                          self->on_read(ec, n);
                        });
  }

  void on_read(error_code ec, std::size_t n) {
    deliver_control();
    if (ec) {
      IncomingFrame last;
      if (ec == ws::error::closed) {
        last.kind = IncomingFrame::Kind::Close;
        const auto& reason = ws_.reason();
        if (reason.code != ws::close_code::none) last.close_code = reason.code;
        last.close_reason.assign(reason.reason.data(), reason.reason.size());
      }
      close_transport();
      return report_last(std::move(last));
    }
    message_.append(read_chunk_.data(), n);
    if (!ws_.is_message_done()) return read_next();
    IncomingFrame frame;
    frame.kind = ws_.got_text() ? IncomingFrame::Kind::Text : IncomingFrame::Kind::Binary;
    frame.payload = std::exchange(message_, std::string());
    if (on_frame_) on_frame_(std::move(frame));
    read_next();
  }

  // Pings and pongs are reported in their order among the messages: queued here, delivered
  // before the message read next, or soon after if none follows.
  void on_control(ws::frame_type kind, beast::string_view payload) {
    if (kind == ws::frame_type::close) return on_peer_close();
    if (!on_frame_) return;
    IncomingFrame frame;
    frame.kind =
        kind == ws::frame_type::ping ? IncomingFrame::Kind::Ping : IncomingFrame::Kind::Pong;
    frame.payload.assign(payload.data(), payload.size());
    control_.emplace_back(std::move(frame));
    net::post(strand_, [self = shared_from_this()] { self->deliver_control(); });
  }

  // The peer's close frame has been read (its code and reason are in `ws_.reason()`); Beast
  // answers it next, unless a close of ours went first, and then ends the connection.
  void on_peer_close() {
    if (!close_started_) ws_.next_layer().answer_close_with(echo_frame(ws_.reason()));
    close_started_ = true;
    closing_ = true;
    close_frame_.reset();
    refuse_waiting();
  }

  void deliver_control() {
    while (!control_.empty() && on_frame_) {
      auto frame = std::move(control_.front());
      control_.pop_front();
      on_frame_(std::move(frame));
    }
  }

  void report_last(IncomingFrame frame) {
    control_.clear();
    auto on_frame = std::move(on_frame_);
    on_frame_ = nullptr;
    if (on_frame) on_frame(std::move(frame));
  }

  // `done` is never called within the owner's call.
  void answer(std::function<void(bool)> done, bool queued) {
    if (!done) return;
    net::post(strand_, [done = std::move(done), queued] { done(queued); });
  }

  void refuse_waiting() {
    for (auto& [frame, done] : waiting_) {
      unsent_ -= frame.text->size();
      answer(std::move(done), false);
    }
    waiting_.clear();
  }

  // The frame beyond the queue that waited longest takes the place a frame left in it.
  void promote_waiting() {
    if (waiting_.empty() || queue_.size() >= kWebSocketQueueLimit) return;
    auto [frame, done] = std::move(waiting_.front());
    waiting_.pop_front();
    queue_.emplace_back(std::move(frame));
    answer(std::move(done), true);
  }

  // At most one frame of send_latest waits at a time: each one drops the one before.
  void drop_waiting_latest() {
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (!it->first.latest) continue;
      unsent_ -= it->first.text->size();
      answer(std::move(it->second), true);
      waiting_.erase(it);
      return;
    }
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (!it->latest) continue;
      unsent_ -= it->text->size();
      queue_.erase(it);
      return promote_waiting();
    }
  }

  // The backlog has passed the owner's limit, or come back under it.
  void watch_backlog() {
    if (unsent_ <= backlog_.limit) {
      over_since_.reset();
      return;
    }
    if (over_since_) return;
    over_since_ = Clock::now();
    if (!backlog_watching_) arm_backlog_watch(*over_since_ + backlog_.grace);
  }

  void arm_backlog_watch(Clock::time_point when) {
    backlog_watching_ = true;
    backlog_watch_.expires_at(when);
    backlog_watch_.async_wait(
        [self = shared_from_this()](error_code ec) { self->on_backlog_watch(ec); });
  }

  void on_backlog_watch(error_code ec) {
    backlog_watching_ = false;
    if (ec || !is_open() || !over_since_) return;
    const auto due = *over_since_ + backlog_.grace;
    if (Clock::now() < due) return arm_backlog_watch(due);
    // What waits is stale by now; the peer learns why the connection ends once it has read
    // the frame being written.
    for (const auto& frame : queue_) unsent_ -= frame.text->size();
    queue_.clear();
    close(kBacklogCloseCode, kBacklogCloseReason);
  }

  // One write at a time: the queued frames in order, then the close frame or the end.
  void write_next() {
    if (writing_ || over_ || !accepted_) return;
    if (queue_.empty()) {
      if (close_frame_) {
        writing_ = true;
        close_started_ = true;
        const auto frame = *close_frame_;
        close_frame_.reset();
        return ws_.async_close(frame, [self = shared_from_this()](error_code) {
          self->writing_ = false;
          self->close_transport();
        });
      }
      if (ending_ && !closing_) close_transport();
      return;
    }
    in_flight_ = std::move(queue_.front().text);
    queue_.pop_front();
    promote_waiting();
    writing_ = true;
    watch_write();
    ws_.text(true);
    ws_.async_write(net::buffer(*in_flight_),
                    [self = shared_from_this()](error_code ec, std::size_t) {
                      self->writing_ = false;
                      if (ec || self->over_) return self->close_transport();
                      self->unsent_ -= self->in_flight_->size();
                      self->in_flight_.reset();
                      self->watch_backlog();
                      self->write_next();
                    });
  }

  // A peer that takes nothing for this long is gone: without this bound, a dead client would
  // hold its queue, its owner and its connection slot for good.
  void watch_write() {
    write_started_ = Clock::now();
    if (!watching_) arm_watch(write_started_ + write_stall_limit_);
  }

  void arm_watch(Clock::time_point when) {
    watching_ = true;
    watch_.expires_at(when);
    watch_.async_wait([self = shared_from_this()](error_code ec) { self->on_watch(ec); });
  }

  void on_watch(error_code ec) {
    watching_ = false;
    if (ec || over_ || !writing_) return;
    const auto due = write_started_ + write_stall_limit_;
    if (Clock::now() >= due) return close_transport();
    arm_watch(due);
  }

  void close_transport() {
    if (over_) return;
    over_ = true;
    error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    watch_.cancel();
    backlog_watch_.cancel();
    queue_.clear();
    close_frame_.reset();
    refuse_waiting();
    unsent_ = 0;
    if (auto on_closed = std::move(on_closed_)) {
      on_closed_ = nullptr;
      on_closed();
    }
  }

  // What the owner holds: when its last reference goes, the connection ends.
  class Handle final : public WebSocketConnection {
   public:
    explicit Handle(std::shared_ptr<StreamConnection> connection)
        : connection_(std::move(connection)) {}
    ~Handle() override {
      net::post(connection_->strand_, [connection = connection_] { connection->owner_gone(); });
    }
    net::any_io_executor executor() const override { return connection_->executor(); }
    void read(std::function<void(IncomingFrame)> on_frame) override {
      connection_->read(std::move(on_frame));
    }
    void send_text(FrameText text, std::function<void(bool)> done) override {
      connection_->send(std::move(text), /*latest=*/false, std::move(done));
    }
    void send_latest(FrameText text, std::function<void(bool)> done) override {
      connection_->send(std::move(text), /*latest=*/true, std::move(done));
    }
    void close(std::optional<std::uint16_t> code, std::string reason) override {
      connection_->close(code, reason);
    }
    void end() override { connection_->end(); }
    bool is_open() const override { return connection_->is_open(); }

   private:
    std::shared_ptr<StreamConnection> connection_;
  };

  Strand strand_;
  ws::stream<PrefixedSocket, /*deflateSupported=*/false> ws_;
  StrandTimer watch_;
  StrandTimer backlog_watch_;
  std::shared_ptr<WebSocketAcceptor> acceptor_;  // until the handshake is over
  const WebSocketBacklog backlog_;
  // Some 150 bytes, needed only until the handshake is over: held apart.
  std::unique_ptr<bhttp::request<bhttp::empty_body>> handshake_ =
      std::make_unique<bhttp::request<bhttp::empty_body>>();
  const std::chrono::milliseconds write_stall_limit_;
  std::function<void()> on_closed_;

  bool accepted_ = false;  // the 101 is written
  bool reading_ = false;
  bool closing_ = false;  // a close frame is queued or sent, or the peer's came
  bool close_started_ = false;  // a close frame of ours or Beast's answer is on its way
  bool ending_ = false;   // the TCP connection ends once the queue is written
  bool over_ = false;     // the TCP connection is closed
  bool writing_ = false;
  bool watching_ = false;
  bool backlog_watching_ = false;
  Clock::time_point write_started_;
  std::optional<Clock::time_point> over_since_;  // the backlog is above its limit since

  struct Outgoing {
    FrameText text;
    bool latest = false;  // queued by send_latest
  };
  SparseQueue<Outgoing> queue_;                                          // taken by no write yet
  SparseQueue<std::pair<Outgoing, std::function<void(bool)>>> waiting_;  // beyond the queue
  // Some 130 bytes, and needed only once a close is queued: held apart until then.
  std::unique_ptr<ws::close_reason> close_frame_;
  FrameText in_flight_;
  std::size_t unsent_ = 0;  // bytes of the frames above and of the one being written

  // What is read of a message goes through a small buffer of the connection's own into the
  // message, which holds no memory between messages: a buffer Beast reads whole messages into is
  // given room before anything arrives, and an idle connection would hold that room for good.
  std::array<char, 128> read_chunk_;
  std::string message_;
  std::function<void(IncomingFrame)> on_frame_;
  SparseQueue<IncomingFrame> control_;
};

}  // namespace

std::shared_ptr<UpgradedConnection> make_websocket_connection(WebSocketUpgrade upgrade) {
  auto strand = net::make_strand(*upgrade.io);
  StrandSocket socket(strand);
  error_code ec;
  socket.assign(upgrade.protocol, upgrade.socket, ec);
  if (ec) ::close(upgrade.socket);
  return std::make_shared<StreamConnection>(std::move(upgrade), strand, std::move(socket));
}

}  // namespace quorvel::http
