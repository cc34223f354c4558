// The route table of the HTTP frame: scopes, single-method routes and multi-method resources,
// matched in registration order, and the one rule that turns a request path into the path every
// layer decides on.
//
// The canonical path. Guards classify a request by its path and the router picks the handler by
// its path; if the two read the path differently, a request can be classified as one thing and
// handled as another ("/%61pi/v1/teams" looking like a public web UI path to a guard while the
// router serves /api/v1/teams). So the server computes the path once, before any layer runs, and
// `Request::path` holds only that form:
//
//   1. The raw path is split at every "/"; each segment is percent-decoded exactly once.
//   2. The request is refused (400) when
//        - the path does not start with "/", or a "%" is not followed by two hex digits;
//        - a segment is empty, except one trailing empty segment ("/docs/" is a path; "//" is not);
//        - a decoded segment is "." or "..";
//        - a decoded segment holds a NUL, another control character, or "\";
//        - the decoded text is not valid UTF-8.
//   3. The canonical path is "/" followed by the decoded segments joined by "/", where a "%" or a
//      "/" inside a segment (sent as "%25" and "%2F") is written back as "%25" and "%2F".
//
// Splitting the canonical path at "/" therefore yields exactly the segments the router matched,
// whatever was encoded, and decoding it once gives the same text as decoding the raw path once.
// Path parameters hand the handler the fully decoded segment ("feature%2Fx" -> "feature/x").
//
// Matching, in registration order: a single-method route matches when its pattern matches the
// whole path and the method is equal (HEAD is not GET); otherwise the request goes on to later
// entries. A multi-method resource matches by pattern alone and answers 405 with `Allow` when it
// has no route for the method. A scope matches by whole leading segments ("/api/v1" takes
// "/api/v1" and "/api/v1/...", not "/api/v1x"); a request that enters a scope is routed only
// among the scope's entries and ends in 404 there. Requests no entry took go to the fallback
// handler when there is one, otherwise 404 with an empty body.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/route.hpp"

namespace quorvel::http {

// The path and query of a request-target in origin form ("/p?q") or absolute form
// ("http://host/p?q"); nothing for the other forms ("*", "host:port").
struct TargetParts {
  std::string_view path;   // "/" when the absolute form has no path
  std::string_view query;  // without "?"
};
std::optional<TargetParts> split_target(std::string_view target);

// The canonical path of a raw request path, or the reason it has none.
std::expected<std::string, std::string> canonical_path(std::string_view raw_path);
// The same in place: a path that is already canonical, what nearly every request sends, is
// left as it is without a copy; on a failure `path` is unchanged.
std::expected<void, std::string> make_path_canonical(std::string& path);

// The text of one segment of a canonical path ("%25" and "%2F" decoded).
std::string decode_canonical_segment(std::string_view segment);

// A path prefix whose requests are routed only among its own routes. `body_limit`, when set,
// replaces the body limit of every route inside it.
struct Scope {
  std::string prefix;  // "/api/v1"
  std::optional<std::size_t> body_limit;
};

// A pattern whose routes form one resource: a request for the pattern with a method the
// resource lacks is answered 405 with `Allow`, instead of going on to later entries.
// `body_limit`, when set, replaces the body limit of its routes (and of its scope).
struct Resource {
  std::string pattern;
  std::optional<std::size_t> body_limit;
};

// The declarative table: the routes in registration order, plus the scopes and hand-built
// resources they fall into. A scope or resource takes its place in the order at its first
// route. Patterns: "/"-separated segments; a literal, "{name}" (one non-empty segment), or, as
// the last segment only, "{name:.*}" (the rest of the path, "/" included, possibly empty).
struct RouteTable {
  std::vector<Scope> scopes;
  std::vector<Resource> resources;
  std::vector<Route> routes;
};

struct RouteMatch {
  enum class Outcome { Handler, MethodNotAllowed, Fallback, NotFound };
  Outcome outcome = Outcome::NotFound;
  const Route* route = nullptr;  // Handler
  std::string_view allow;        // MethodNotAllowed: "GET, POST"
  std::map<std::string, std::string, std::less<>> params;
  // The route's limit for Handler; the default limit otherwise.
  std::size_t body_limit = kDefaultBodyLimit;
};

class Router {
 public:
  // Fails with a sentence when a pattern is malformed, a route lacks a method or handler, or a
  // scope or resource is given twice.
  static std::expected<Router, std::string> build(RouteTable table,
                                                  std::optional<Handler> fallback = {});

  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  ~Router();

  // `path` is a canonical path.
  RouteMatch match(std::string_view method, std::string_view path) const;

  // Answers a match: the handler's answer (a handler's error becomes its error answer), 405
  // with `Allow`, the fallback's answer, or an empty 404.
  HandlerResult dispatch(RouteMatch& match, RequestContext& ctx) const;

 private:
  struct Data;
  explicit Router(std::unique_ptr<Data> data);
  std::unique_ptr<Data> data_;
};

}  // namespace quorvel::http
