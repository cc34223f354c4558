/*
 * Takes a request from its head to its answer in two stages. The first, run on the head, fixes the
 * path, finds the route and records what was decided; the second walks the layers recursively down
 * to the router, using that record. Refusals found early are only stored, so that the layers can
 * still act before they are answered, except for a path without a canonical form, which skips the
 * chain. A run can also be attempted without blocking and repeated if it has to be abandoned. The
 * remaining code assembles the application from its settings and serves it until told to stop.
 */
#include "http/app.hpp"

#include <fmt/format.h>

#include <exception>

#include "core/inline_attempt.hpp"
#include "core/log.hpp"
#include "http/content_coding.hpp"
#include "http/error.hpp"
#include "http/server.hpp"

namespace quorvel::http {
namespace {

// The static local makes the lookup happen once, at first use, which C++ guarantees to be
// thread-safe.
spdlog::logger& frame_logger() {
  static const auto logger = log::get(kFrameLogTarget);
  return *logger;
}

ApiError payload_too_large(std::size_t limit) {
  return ApiError::with_message(
      ApiErrorKind::PayloadTooLarge,
      fmt::format("Request body is larger than the limit of {} bytes", limit));
}

}  // namespace

// Carries the prepared request past the layers to run_router, since a layer's own signature has
// only the context and the continuation.
struct App::Terminal {
  Prepared* prepared;
};

// Takes neither routes nor fallback from the settings: build_app has already moved them into the
// router. The layers must not be empty functions, because run_layer calls them unchecked.
App::App(AppSettings settings, Router router, std::shared_ptr<const app::AppState> state)
    : layers_(std::move(settings.layers)),
      answered_before_routing_(std::move(settings.answered_before_routing)),
      refusal_shapes_(std::move(settings.refusal_shapes)),
      router_(std::move(router)),
      state_(std::move(state)) {}

App::Prepared App::prepare(Request& request) const {
  Prepared prepared;
  if (auto canonical = make_path_canonical(request.path); !canonical) {
    prepared.path_refusal = std::move(canonical.error());
    // The answer needs neither a body nor a route, so no body bytes are allowed and the I/O thread
    // can give it.
    prepared.body_limit = 0;
    prepared.runs_inline = true;
    return prepared;
  }
  if (answered_before_routing_) {
    // Returning here leaves the match at its default and asks no admission; the layers still run,
    // and one of them is expected to answer.
    if (const auto placement = answered_before_routing_(request)) {
      prepared.preflight = true;
      prepared.runs_inline = *placement == Placement::Inline;
      prepared.tries_inline = *placement == Placement::TriedInline;
      return prepared;
    }
  }
  prepared.match = router_.match(request.method, request.path);
  prepared.body_limit = prepared.match.body_limit;
  // The route pointer is dereferenced only past this check; other outcomes keep both inline flags
  // false.
  if (prepared.match.outcome != RouteMatch::Outcome::Handler) return prepared;
  const Route& route = *prepared.match.route;
  prepared.runs_inline = route.runs_inline;
  prepared.tries_inline = route.tries_inline;
  if (route.admission) {
    if (auto admitted = route.admission(request, *state_); !admitted) {
      prepared.refusal = std::move(admitted.error());
    }
  }
  return prepared;
}

// Takes its own copy of the prepared state because handle_into uses it up.
Response App::handle(Request& request, Prepared prepared) const {
  Response out;
  handle_into(request, prepared, out);
  return out;
}

void App::handle_into(Request& request, Prepared& prepared, Response& out) const {
  if (prepared.path_refusal) {
    // The path has no canonical form: request.path still holds it as sent.
    out = refused(FrameRefusal::Kind::InvalidPath,
                  ApiError::invalid_input(
                      fmt::format("Invalid request path: {}", *prepared.path_refusal)),
                  request.path, nullptr);
    return;
  }
  // The order of the handlers matters: WouldBlock has to be caught before the catch-all, which
  // would turn an abandoned attempt into a logged 500. It must also not derive from
  // std::exception, or the first handler would take it.
  try {
    RequestContext ctx(request, *state_);
    Terminal terminal{&prepared};
    auto result = run_layer(0, ctx, terminal);
    if (result) {
      out = std::move(*result);
    } else {
      // An error returned by the chain is an ordinary answer: it is converted without being logged
      // here.
      out = result.error().to_response();
    }
    return;
  } catch (const std::exception& error) {
    frame_logger().error("Request {} {} failed: {}", request.method, request.path, error.what());
  } catch (const inline_attempt::WouldBlock&) {
    throw;  // the attempt's end, not a failure: the request runs again on the blocking pool
  } catch (...) {
    frame_logger().error("Request {} {} failed with an unknown exception", request.method,
                         request.path);
  }
  out = ApiError::internal().to_response();
}

std::optional<Response> App::handle_without_blocking(Request& request,
                                                     const Prepared& prepared) const {
  // Works on a copy, since even a successful run moves the path parameters out and the caller's
  // state is const.
  Prepared attempt = prepared;
  Response out;
  if (!try_without_blocking(request, attempt, out)) return std::nullopt;
  return out;
}

bool App::try_without_blocking(Request& request, Prepared& prepared, Response& out) const {
  // Routing moves the path parameters out, which a second run needs again: a copy is kept (of
  // nothing, for the routes without parameters that are tried here).
  auto params = prepared.match.params;
  const bool done = inline_attempt::run([&] { handle_into(request, prepared, out); });
  // Only the parameters need putting back; the stored refusals are read without being moved.
  if (!done) prepared.match.params = std::move(params);
  return done;
}

// Each level runs one layer and gives it a continuation for the next index. With two layers, index
// 0 continues at 1, and 1 continues at 2, which equals the size and reaches the router. A layer
// that does not call its continuation ends the request there with its own result.
HandlerResult App::run_layer(std::size_t index, RequestContext& ctx, Terminal& terminal) const {
  if (index == layers_.size()) return run_router(ctx, terminal);
  // The continuation captures one reference, which std::function stores without allocating.
  struct Step {
    const App* app;
    std::size_t index;
    Terminal* terminal;
  } step{this, index + 1, &terminal};
  // Refers to locals of this call, so a layer must call it before returning and must not store it
  // for later.
  const Next next = [&step](RequestContext& inner) {
    return step.app->run_layer(step.index, inner, *step.terminal);
  };
  return layers_[index](ctx, next);
}

HandlerResult App::run_router(RequestContext& ctx, Terminal& terminal) const {
  auto& prepared = *terminal.prepared;
  if (prepared.match.outcome == RouteMatch::Outcome::Handler) {
    // The head and the body are judged only for a request a handler would see, after the
    // guards.
    if (prepared.refusal) return prepared.refusal->to_response();
    auto& request = ctx.request();
    // Has to precede the size check and the decoding, which would otherwise answer for the handler
    // or change the body it wants as sent.
    if (prepared.match.route->takes_raw_body) {
      request.body_over_limit = prepared.body_too_large;
      return router_.dispatch(prepared.match, ctx);
    }
    // The match still holds its parameters here, because dispatch has not run yet; a refusal shape
    // may read them.
    const auto refuse = [&](FrameRefusal::Kind kind, const ApiError& error) {
      return refused(kind, error, request.path, &prepared.match);
    };
    // Checked before decoding because a body over the limit was not read, so there is nothing
    // complete to decode.
    if (prepared.body_too_large) {
      return refuse(FrameRefusal::Kind::BodyTooLarge, payload_too_large(prepared.body_limit));
    }
    const auto encodings = request.headers.get_all("Content-Encoding");
    if (!encodings.empty()) {
      // The same limit applies again to the decoded size: with a limit of 1000 bytes, a 200-byte
      // body that expands to 5000 is answered 413.
      auto decoded = decode_body(request.body, encodings, prepared.body_limit);
      if (!decoded) {
        const auto& failure = decoded.error();
        switch (failure.kind) {
          case BodyDecodeFailure::Kind::TooLarge:
            return refuse(FrameRefusal::Kind::BodyTooLarge,
                          payload_too_large(prepared.body_limit));
          case BodyDecodeFailure::Kind::Unsupported:
            return refuse(FrameRefusal::Kind::UnsupportedEncoding,
                          ApiError::invalid_input(
                              fmt::format("Unsupported Content-Encoding: {}", failure.coding)));
          case BodyDecodeFailure::Kind::Corrupt:
            return refuse(FrameRefusal::Kind::UndecodableBody,
                          ApiError::invalid_input(fmt::format(
                              "The request body is not valid {} data", failure.coding)));
        }
      }
      // The handler sees the body as sent before encoding.
      request.headers.remove("Content-Encoding");
    }
  }
  return router_.dispatch(prepared.match, ctx);
}

// The first matching prefix wins, so a longer one must be listed before a shorter one that covers
// it. The comparison is plain text: "/v1" also matches "/v10". The FrameRefusal only refers to its
// error, path and match, so a shape must not keep it after answering.
Response App::refused(FrameRefusal::Kind kind, const ApiError& error, std::string_view path,
                      const RouteMatch* match) const {
  for (const auto& shape : refusal_shapes_) {
    if (path.starts_with(shape.prefix)) {
      return shape.answer({.kind = kind, .error = error, .path = path, .match = match});
    }
  }
  return error.to_response();
}

// A null state is refused here because App dereferences it without checking.
std::expected<std::shared_ptr<const App>, std::string> build_app(
    AppSettings settings, std::shared_ptr<const app::AppState> state) {
  if (!state) return std::unexpected(std::string("The application state is missing"));
  auto router = Router::build(std::move(settings.routes), std::move(settings.fallback));
  if (!router) return std::unexpected(std::move(router.error()));

  std::vector<Middleware> layers;
  layers.reserve(settings.layers.size());
  for (auto& layer : settings.layers) {
    // Empty entries, such as a layer left unset, are dropped; calling an empty std::function would
    // throw on every request that reached it. The order of the rest is kept.
    if (layer) layers.push_back(std::move(layer));
  }
  settings.layers = std::move(layers);
  return std::make_shared<const App>(std::move(settings), std::move(*router), std::move(state));
}

std::expected<void, std::string> serve(Runtime& runtime, std::shared_ptr<const App> app,
                                       std::string_view http_addr,
                                       const std::function<StopMode()>& wait_for_stop,
                                       const ServerSettings& settings) {
  HttpServer server(runtime, std::move(app), settings);
  if (auto bound = server.bind(http_addr); !bound) return bound;
  server.start();
  auto& logger = frame_logger();
  for (const auto& address : server.local_addresses()) {
    logger.info("HTTP server listening on {}", address);
  }
  // The argument is evaluated first, so the calling thread waits here while the server runs, and
  // stop receives the mode that the wait returned.
  server.stop(wait_for_stop());
  return {};
}

}  // namespace quorvel::http
