// The HTTP application: the layers of the chain and the router around one shared application
// state, and the one call start-up makes to serve it.
//
// A request passes, outermost first: the layers in the order given (CORS, which answers
// preflights itself, the access log, then the bootstrap admin guard and the authentication
// guard), then the router. Answers pass back in reverse order. The request's path is made canonical
// before any layer sees it (router.hpp), so that every layer and the router decide on the same
// path; a path without a canonical form is answered 400 by the frame, outside the chain.
//
// A route's admission (route.hpp) is asked when the head is read; its refusal is answered where
// the handler would run, after the guards, and the body is never read.
//
// Bodies are judged where the handler would run, after the guards: a body over the route's
// limit, before or after content decoding, is answered 413 (`PayloadTooLarge`, code
// "payload_too_large"); a Content-Encoding other than gzip, x-gzip, deflate, br, zstd and
// identity is answered 400 `invalid_input` "Unsupported Content-Encoding: <coding>" (there is no
// API error kind for 415), and a body that does not decode is answered 400 as well. The handler
// then sees the decoded body and no Content-Encoding header. A route that takes its body raw
// (Route::takes_raw_body) is spared all of this: it sees the body and its headers as sent, or
// learns that the body passed its limit, and answers both itself.
//
// These refusals of the frame answer in the API error body, with one exception: a path below the
// prefix of a refusal shape (AppSettings::refusal_shapes) belongs to another protocol, which
// answers them in its own shape.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/route.hpp"
#include "http/router.hpp"

namespace quorvel {
class Runtime;
}

namespace quorvel::http {

// Where the chain of a request that no route takes runs (see Route::runs_inline and
// Route::tries_inline).
enum class Placement {
  Inline,
  TriedInline,
};

// A refusal the frame gives before any handler runs.
struct FrameRefusal {
  enum class Kind {
    InvalidPath,          // the path has no canonical form: 400
    BodyTooLarge,         // before or after content decoding: 413
    UnsupportedEncoding,  // a Content-Encoding the frame cannot undo: 400
    UndecodableBody,      // the body is not valid data of its Content-Encoding: 400
  };
  Kind kind;
  // The frame's own answer: a shape keeps its status and its message.
  const ApiError& error;
  // The request's path: canonical, except for InvalidPath, where it is the path as sent.
  std::string_view path;
  // The route the request reached, with its parameters; null for InvalidPath.
  const RouteMatch* match = nullptr;
};

// The answers of the frame's refusals of the requests below `prefix` (matched against the path
// as FrameRefusal::path gives it), in the shape of the protocol served there.
struct RefusalShape {
  std::string prefix;
  std::function<Response(const FrameRefusal&)> answer;
};

struct AppSettings {
  // Outermost first: CORS, the access log, the bootstrap admin guard, the authentication guard.
  std::vector<Middleware> layers;
  // The requests that a layer answers itself before any route is matched (CORS preflights),
  // with where their chain runs; nothing for every other request. Asked on the head, on an I/O
  // thread, so it must never block. Empty: every request is routed.
  std::function<std::optional<Placement>(const Request&)> answered_before_routing;
  // The whole URL space in matching order.
  RouteTable routes;
  // Takes every request that no entry took and that entered no scope (the web UI's file service).
  std::optional<Handler> fallback;
  // The first whose prefix starts the path answers a refusal of the frame; none: the API error.
  std::vector<RefusalShape> refusal_shapes;
};

class App {
 public:
  // What the frame learns from a request head, before the body is read.
  struct Prepared {
    // Why the request's path has no canonical form; the request is then answered 400.
    std::optional<std::string> path_refusal;
    // A layer answers the request before routing (AppSettings::answered_before_routing).
    bool preflight = false;
    RouteMatch match;
    // The most body bytes the request may send, before and after content decoding.
    std::size_t body_limit = kDefaultBodyLimit;
    // The chain runs on the I/O thread: preflights and routes marked inline.
    bool runs_inline = false;
    // The chain is tried on the I/O thread first (handle_without_blocking).
    bool tries_inline = false;
    // Set by the server when the body passed `body_limit` and was not read.
    bool body_too_large = false;
    // The route's admission refused the request on its head; its body is not read, and this
    // is the answer of a request that reaches the router.
    std::optional<ApiError> refusal;
  };

  App(AppSettings settings, Router router, std::shared_ptr<const app::AppState> state);

  // Makes `request.path` canonical (it must hold the raw path), matches the route and asks the
  // route's admission about the head.
  Prepared prepare(Request& request) const;

  // Runs the chain for a prepared request and returns the answer. Never throws: an escaped
  // exception is logged and answered 500 (inside an attempt that must not block, the attempt's
  // own end passes: see handle_without_blocking).
  Response handle(Request& request, Prepared prepared) const;

  // Runs the chain as handle() does, as an attempt that must not block: nothing when something
  // it needs is not in memory; `prepared` is left as it was, for handle() on a thread that may
  // block.
  std::optional<Response> handle_without_blocking(Request& request, const Prepared& prepared) const;

  // handle() and handle_without_blocking() answering into `out`, the server's own answer of the
  // connection, so that the answer is moved once on its way out of the chain rather than once
  // per step. handle_into() leaves `prepared` spent; try_without_blocking() leaves it as it was
  // when it returns false, and `out` may then hold the abandoned attempt's answer, for
  // handle_into() to replace.
  void handle_into(Request& request, Prepared& prepared, Response& out) const;
  bool try_without_blocking(Request& request, Prepared& prepared, Response& out) const;

  const app::AppState& state() const { return *state_; }

 private:
  struct Terminal;
  HandlerResult run_layer(std::size_t index, RequestContext& ctx, Terminal& terminal) const;
  HandlerResult run_router(RequestContext& ctx, Terminal& terminal) const;
  // The answer of a refusal of the frame, in the shape its path asks for.
  Response refused(FrameRefusal::Kind kind, const ApiError& error, std::string_view path,
                   const RouteMatch* match) const;

  std::vector<Middleware> layers_;  // CORS first
  std::function<std::optional<Placement>(const Request&)> answered_before_routing_;
  std::vector<RefusalShape> refusal_shapes_;
  Router router_;
  std::shared_ptr<const app::AppState> state_;
};

// Checks the route table and builds the application.
std::expected<std::shared_ptr<const App>, std::string> build_app(
    AppSettings settings, std::shared_ptr<const app::AppState> state);

enum class StopMode {
  Graceful,   // stop accepting, let requests in progress finish (at most 30 s), then close
  Immediate,  // close every connection at once
};

struct ServerSettings;

// Start-up's last step: binds `http_addr` (every address it resolves to; see HttpServer::bind),
// serves `app` on the runtime's I/O threads and blocking pool until `wait_for_stop` returns, then
// stops the way it asks. The error is the binding error.
std::expected<void, std::string> serve(Runtime& runtime, std::shared_ptr<const App> app,
                                       std::string_view http_addr,
                                       const std::function<StopMode()>& wait_for_stop,
                                       const ServerSettings& settings);

}  // namespace quorvel::http
