// Bodies produced piece by piece while they are sent: chunked under HTTP/1.1, delimited by the
// end of the connection under HTTP/1.0, cut short when the producer fails, and the producer
// dropped (so that it gives back what it holds) however the answer ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/frame_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/eventually.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::streamed_body_test {
namespace {

// Checks how the server sends a response whose body comes from a producer, and when it lets that
// producer go. Each test routes a path to a handler that attaches a Pieces stream, and shares a
// Probe with it: the stream counts its calls there and marks its own destruction. The probe is
// held by the test as well, so it can still be read once the stream is gone. Its fields are atomic
// because the test thread reads them while the server may be using the stream.
struct Probe {
  std::atomic<int> calls{0};
  std::atomic<bool> destroyed{false};
};

// Yields the given pieces, then fails when told to, else ends; `endless` never ends.
class Pieces final : public http::BodyStream {
 public:
  Pieces(std::shared_ptr<Probe> probe, std::vector<std::string> pieces, bool fail = false,
         bool endless = false)
      : probe_(std::move(probe)), pieces_(std::move(pieces)), fail_(fail), endless_(endless) {}
  ~Pieces() override { probe_->destroyed = true; }

  // The order of the checks decides the outcome: `endless_` overrides both the pieces and `fail_`,
  // and a failure comes only after the last piece. With {"alpha"} and `fail`, the first call
  // yields "alpha" and the second "boom". An empty string is still a piece; only nullopt ends the
  // body.
  std::expected<std::optional<std::string>, std::string> next() override {
    ++probe_->calls;
    if (endless_) return std::string(64 * 1024, 'z');
    if (next_ < pieces_.size()) return pieces_[next_++];
    if (fail_) return std::unexpected(std::string("boom"));
    return std::nullopt;
  }

 private:
  std::shared_ptr<Probe> probe_;
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  bool fail_;
  bool endless_;
};

http::Handler streaming(std::shared_ptr<Probe> probe, std::vector<std::string> pieces,
                        bool fail = false, bool endless = false) {
  // Captures by value, since the handler runs after streaming() has returned. Each request gets a
  // fresh Pieces that starts at the first piece, but all of them report to the same probe.
  return [=](http::RequestContext&) -> http::HandlerResult {
    http::Response response;
    response.headers.set("Content-Type", "text/plain");
    response.stream = std::make_shared<Pieces>(probe, pieces, fail, endless);
    return response;
  };
}

TEST(StreamedBody, ChunkedUnderHttp11AndTheConnectionIsKept) {
  auto probe = std::make_shared<Probe>();
  ApiServer server(
      settings_with({route("GET", "/api/v1/s", streaming(probe, {"alpha", "", "beta"})),
                     route("GET", "/api/v1/plain", answer("plain"))}));
  auto client = server.client();
  const auto reply = client.get("/api/v1/s");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "alphabeta");
  EXPECT_EQ(reply.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(reply.header("Content-Length"));
  EXPECT_EQ(reply.header("Content-Type"), "text/plain");
  EXPECT_TRUE(reply.keep_alive);
  // Needs no wait: the closing chunk can only follow the nullopt, so the count is final once the
  // client has the whole reply. The destruction may come later, hence the wait below.
  EXPECT_EQ(probe->calls, 4);  // three pieces, then the end
  EXPECT_TRUE(eventually([&] { return probe->destroyed.load(); }));

  EXPECT_EQ(client.get("/api/v1/plain").body, "plain");
  EXPECT_EQ(client.connects(), 1u);
}

TEST(StreamedBody, EndOfConnectionEndsTheBodyUnderHttp10) {
  auto probe = std::make_shared<Probe>();
  ApiServer server(settings_with({route("GET", "/api/v1/s", streaming(probe, {"alpha", "beta"}))}));
  auto client = server.client();
  // Asks for keep-alive on purpose: with neither a length nor chunks, only closing the connection
  // can mark the end, so the request cannot be granted.
  auto replies = client.raw("GET /api/v1/s HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(replies) << replies.error();
  ASSERT_EQ(replies->size(), 1u);
  const auto& reply = replies->front();
  EXPECT_EQ(reply.body, "alphabeta");
  EXPECT_FALSE(reply.header("Transfer-Encoding"));
  EXPECT_FALSE(reply.keep_alive);
  EXPECT_TRUE(eventually([&] { return probe->destroyed.load(); }));
}

TEST(StreamedBody, FailingProducerCutsTheBodyShort) {
  auto probe = std::make_shared<Probe>();
  ApiServer server(
      settings_with({route("GET", "/api/v1/s", streaming(probe, {"alpha"}, /*fail=*/true))}));
  LogCapture logs;
  auto client = server.client();
  const auto reply = client.send("GET", "/api/v1/s");
  EXPECT_FALSE(reply) << "a cut body was taken for a whole one";
  EXPECT_TRUE(eventually([&] { return probe->destroyed.load(); }));
  EXPECT_TRUE(logs.contains(spdlog::level::err, "A streamed answer ended early: boom"));
  EXPECT_EQ(probe->calls, 2);  // nothing is asked for after the failure
}

TEST(StreamedBody, ClientLeavingDropsTheProducer) {
  auto probe = std::make_shared<Probe>();
  ApiServer server(settings_with(
      {route("GET", "/api/v1/s", streaming(probe, {}, /*fail=*/false, /*endless=*/true))}));
  auto client = server.client();
  ASSERT_TRUE(client.write("GET /api/v1/s HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Makes sure that the body is under way before the client leaves. As this producer never ends by
  // itself, its destruction must come from the disconnect.
  ASSERT_TRUE(eventually([&] { return probe->calls > 2; }));
  client.disconnect();
  EXPECT_TRUE(eventually([&] { return probe->destroyed.load(); }));
}

TEST(StreamedBody, StatusWithoutBodyDropsTheStream) {
  auto probe = std::make_shared<Probe>();
  ApiServer server(settings_with({route("GET", "/api/v1/s", [probe](http::RequestContext&) {
    http::Response response = http::Response::empty(204);
    response.stream = std::make_shared<Pieces>(probe, std::vector<std::string>{"never"});
    return http::HandlerResult(std::move(response));
  })}));
  const auto reply = server.client().get("/api/v1/s");
  EXPECT_EQ(reply.status, 204u);
  EXPECT_EQ(reply.body, "");
  // A 204 has no body, so the producer must be dropped without being asked even once.
  EXPECT_EQ(probe->calls, 0);
  EXPECT_TRUE(eventually([&] { return probe->destroyed.load(); }));
}

}  // namespace
}  // namespace quorvel::testing::streamed_body_test
