// Boost 1.74's Asio needs <utility> before its own headers under g++ 12.
#include <utility>

#include "support/websocket_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>

namespace quorvel::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = net::ip::tcp;

// Beast may use Boost's own string_view type, so the view is rebuilt from pointer and length. It
// refers to the same characters and must not outlive them.
beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace

// Every operation is asynchronous and the context is run only until it completes or its time is
// up; so a read may stay pending across calls (a timed-out read is the next call's read), and
// the client's answers to pings and closes, which Beast writes while reading, can go on while a
// frame is being sent.
struct WebSocketClient::Impl {
  // Declared before `stream`, which is built on it and therefore has to be destroyed first.
  net::io_context io;
  ws::stream<tcp::socket> stream{io};
  WebSocketHandshake handshake;
  std::string error;
  bool open = false;
  // True while an async_read is outstanding. Beast allows only one at a time, so start_read does
  // nothing while this is set.
  bool reading = false;
  bool sent_close = false;
  beast::flat_buffer buffer;
  // Frames in order of arrival. Both the read handler and the pong callback add to it, so a pong
  // can be queued ahead of the message a read is waiting for.
  std::deque<WebSocketFrame> inbox;

  template <class Done>
  bool run_until(Done done, Clock::time_point deadline) {
    while (!done()) {
      // A context that has run out of work stops, and a stopped one returns from every run call at
      // once without running anything.
      if (io.stopped()) io.restart();
      const auto now = Clock::now();
      if (now >= deadline) return false;
      // No handler ran and the context has stopped: nothing is pending that could still make
      // `done` true, so waiting longer is pointless. If no handler ran but the context is not
      // stopped, the time is simply up, which the next round's check reports.
      if (io.run_one_for(deadline - now) == 0 && io.stopped() && !done()) return false;
    }
    return true;
  }

  void start_read() {
    if (reading || !open) return;
    reading = true;
    stream.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      reading = false;
      WebSocketFrame frame;
      // After a close of our own, Beast reads the server's answer itself and cancels this read.
      if (ec == ws::error::closed || (sent_close && ec == net::error::operation_aborted)) {
        frame.kind = WebSocketFrame::Kind::Close;
        const auto& reason = stream.reason();
        if (reason.code != ws::close_code::none) frame.close_code = reason.code;
        frame.close_reason.assign(reason.reason.data(), reason.reason.size());
        open = false;
      } else if (ec) {
        frame.kind = WebSocketFrame::Kind::Closed;
        error = ec.message();
        open = false;
      } else {
        frame.kind = stream.got_text() ? WebSocketFrame::Kind::Text : WebSocketFrame::Kind::Binary;
        frame.payload = beast::buffers_to_string(buffer.data());
        // Without this the next message would be appended to the one just copied out.
        buffer.consume(buffer.size());
      }
      inbox.push_back(std::move(frame));
    });
  }

  template <class Start>
  bool write(Start start) {
    if (!open) {
      error = "the connection is not open";
      return false;
    }
    bool done = false;
    beast::error_code result;
    // The trailing pack takes the byte count that async_write passes along and that async_ping and
    // async_close do not have.
    start([&](beast::error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    if (!run_until([&] { return done; }, Clock::now() + kPatience)) {
      error = "timed out writing";
      return false;
    }
    if (result) error = result.message();
    return !result;
  }
};

WebSocketClient::WebSocketClient(std::uint16_t port, std::string_view target,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 std::chrono::milliseconds patience)
    : impl_(std::make_unique<Impl>()) {
  auto& impl = *impl_;
  // Taken before the connect, so the time spent connecting is deducted from what the handshake may
  // use.
  const auto deadline = Clock::now() + patience;
  beast::error_code ec;
  impl.stream.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) {
    impl.error = "connect: " + ec.message();
    return;
  }
  // Beast calls this from within a read, so a pong is queued only while a read is being run; that
  // is why a test has to call read() after send_ping(). The callback refers to the Impl, not to
  // the client object.
  impl.stream.control_callback([&impl](ws::frame_type kind, beast::string_view payload) {
    if (kind != ws::frame_type::pong) return;
    WebSocketFrame frame;
    frame.kind = WebSocketFrame::Kind::Pong;
    frame.payload.assign(payload.data(), payload.size());
    impl.inbox.push_back(std::move(frame));
  });
  // The headers are captured by copy because the stream keeps the decorator. With `set`, the last
  // of several entries with one name wins.
  impl.stream.set_option(ws::stream_base::decorator([headers](ws::request_type& request) {
    for (const auto& [name, value] : headers) {
      if (value.empty()) {
        request.erase(bsv(name));
      } else {
        request.set(bsv(name), bsv(value));
      }
    }
  }));
  ws::response_type response;
  bool done = false;
  beast::error_code result;
  impl.stream.async_handshake(response, "127.0.0.1:" + std::to_string(port), bsv(target),
                              [&](beast::error_code handshake_ec) {
                                result = handshake_ec;
                                done = true;
                              });
  if (!impl.run_until([&] { return done; }, deadline)) {
    impl.error = "timed out waiting for the handshake";
    beast::error_code ignored;
    impl.stream.next_layer().close(ignored);
    return;
  }
  // A refusal is read whole and then reported as a WebSocket error; any other error means that
  // no answer was read.
  const bool answered =
      !result || &result.category() == &ws::make_error_code(ws::error::closed).category();
  // A connection reset, for example, carries a system category and returns here with the status
  // still 0. A 401 answer gives Beast's declined-upgrade error, which is in the WebSocket
  // category, and its status, headers and body are recorded below.
  if (!answered) {
    impl.error = "handshake: " + result.message();
    return;
  }
  impl.handshake.status = response.result_int();
  impl.handshake.reason = std::string(response.reason());
  for (const auto& field : response) {
    impl.handshake.headers.emplace_back(std::string(field.name_string()),
                                        std::string(field.value()));
  }
  impl.handshake.body = response.body();
  if (result) {
    impl.error = "handshake: " + result.message();
    return;
  }
  impl.open = true;
}

WebSocketClient::~WebSocketClient() { drop(); }

const WebSocketHandshake& WebSocketClient::handshake() const { return impl_->handshake; }
const std::string& WebSocketClient::error() const { return impl_->error; }
bool WebSocketClient::is_open() const { return impl_->open; }

WebSocketFrame WebSocketClient::read(std::chrono::milliseconds patience) {
  auto& impl = *impl_;
  if (impl.inbox.empty()) {
    // A read that is still pending may yet queue its outcome, so the early answer is given only
    // when none is.
    if (!impl.open && !impl.reading) return WebSocketFrame{.kind = WebSocketFrame::Kind::Closed};
    impl.start_read();
    impl.run_until([&] { return !impl.inbox.empty(); }, Clock::now() + patience);
    // A default frame has the kind Timeout. The read started above stays pending, and its frame
    // goes to a later call.
    if (impl.inbox.empty()) return WebSocketFrame{};
  }
  auto frame = std::move(impl.inbox.front());
  impl.inbox.pop_front();
  return frame;
}

bool WebSocketClient::send_text(std::string_view text) {
  auto& impl = *impl_;
  return impl.write([&](auto handler) {
    impl.stream.text(true);
    impl.stream.async_write(net::buffer(text.data(), text.size()), std::move(handler));
  });
}

bool WebSocketClient::send_binary(std::string_view bytes) {
  auto& impl = *impl_;
  return impl.write([&](auto handler) {
    impl.stream.binary(true);
    impl.stream.async_write(net::buffer(bytes.data(), bytes.size()), std::move(handler));
  });
}

bool WebSocketClient::send_ping(std::string_view payload) {
  auto& impl = *impl_;
  return impl.write([&](auto handler) {
    impl.stream.async_ping(ws::ping_data(bsv(payload)), std::move(handler));
  });
}

bool WebSocketClient::send_close(std::optional<std::uint16_t> code, std::string_view reason) {
  auto& impl = *impl_;
  ws::close_reason frame;
  // In a close frame the reason text can only follow a code, so a reason given without a code is
  // not sent.
  if (code) {
    frame.code = *code;
    frame.reason = bsv(reason);
  }
  // The server's answer completes the read, which is started first so that it is kept.
  impl.start_read();
  impl.sent_close = true;
  return impl.write([&](auto handler) { impl.stream.async_close(frame, std::move(handler)); });
}

void WebSocketClient::drop() {
  auto& impl = *impl_;
  beast::error_code ignored;
  impl.stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  impl.stream.next_layer().close(ignored);
  impl.open = false;
  // Lets the pending operations see the end, so that nothing refers to this client afterwards.
  impl.io.restart();
  impl.io.poll();
}

}  // namespace quorvel::testing
