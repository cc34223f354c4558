/*
 * Turns a request target into a canonical path and finds the handler that answers it. Route
 * patterns, scopes and resources are checked and compiled once by build() into a tree of entries,
 * which matching afterwards only reads. A request goes through split_target(), then
 * make_path_canonical() or canonical_path(), then match() and at last dispatch(). Matching
 * compares path segments as text, so match() must be given the canonical form, and parameters are
 * decoded only once a route is found. The result of match() carries the route's body limit, so a
 * caller knows it before dispatch() runs the handler.
 */
#include "http/router.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <set>

#include "core/text.hpp"

namespace quorvel::http {
namespace {

bool starts_with_scheme(std::string_view target) {
  auto colon = target.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = target[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) {
      return false;
    }
  }
  return true;
}

// Splits a path ("/a/b", "/" for none) into its segments; "/" has none, "/a/" has "a" and "".
template <class F>
void for_each_segment(std::string_view path, F&& visit) {
  // Both "/" and the empty text have no segments. Scanning starts at 1 below, so the path is taken
  // to begin with "/".
  if (path.size() <= 1) return;
  std::size_t start = 1;
  while (true) {
    const auto slash = path.find('/', start);
    // After a trailing "/" `start` equals the size of the path, find() answers npos and substr()
    // gives the empty last segment: "/a/" visits "a" and then "".
    if (slash == std::string_view::npos) {
      visit(path.substr(start));
      return;
    }
    visit(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// The segments are views into `path`, whose text must outlive them.
std::vector<std::string_view> segments_of(std::string_view path) {
  std::vector<std::string_view> out;
  for_each_segment(path, [&](std::string_view segment) { out.push_back(segment); });
  return out;
}

// A Param takes exactly one segment, which must not be empty. A Tail takes all that remain, at
// least one, and that one may be empty.
struct PatternSegment {
  enum class Kind { Literal, Param, Tail };
  Kind kind = Kind::Literal;
  std::string text;  // the literal, or the parameter's name
};

struct Pattern {
  std::string text;
  std::vector<PatternSegment> segments;
};

// Accepts literal segments, "{name}" and, in last place, "{name:.*}". For example
// "/files/{id}/{rest:.*}" becomes the literal "files", the Param "id" and the Tail "rest". The
// pattern "/" has no segments and matches the path "/" alone.
std::expected<Pattern, std::string> compile_pattern(const std::string& text) {
  if (text.empty() || text.front() != '/') {
    return std::unexpected(fmt::format("Route pattern {:?} must start with \"/\"", text));
  }
  Pattern pattern{text, {}};
  std::set<std::string, std::less<>> names;
  auto segments = segments_of(text);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto segment = segments[i];
    // A trailing "/" in a pattern is refused here too, since it yields an empty last segment. The
    // check also makes front() and back() below valid.
    if (segment.empty()) {
      return std::unexpected(fmt::format("Route pattern {:?} has an empty segment", text));
    }
    PatternSegment compiled;
    if (segment.front() == '{') {
      // The shortest parameter is three characters, "{a}"; "{}" is refused, as is a segment with
      // text after the closing brace.
      if (segment.back() != '}' || segment.size() < 3) {
        return std::unexpected(fmt::format("Route pattern {:?} has a malformed parameter", text));
      }
      std::string_view name = segment.substr(1, segment.size() - 2);
      compiled.kind = PatternSegment::Kind::Param;
      if (name.ends_with(":.*")) {
        name.remove_suffix(3);
        if (i + 1 != segments.size()) {
          return std::unexpected(
              fmt::format("Route pattern {:?}: a rest-of-path parameter must come last", text));
        }
        compiled.kind = PatternSegment::Kind::Tail;
      }
      // The name may have become empty only now: "{:.*}" loses its suffix and nothing is left. A
      // ":" that remains means a constraint other than ":.*", as in "{id:x}", and none is
      // supported.
      if (name.empty() || name.find_first_of("{}:/") != std::string_view::npos) {
        return std::unexpected(fmt::format("Route pattern {:?} has a malformed parameter", text));
      }
      // Parameters are stored in a map by name, so a second one of the same name would overwrite
      // the value of the first.
      if (!names.emplace(name).second) {
        return std::unexpected(
            fmt::format("Route pattern {:?} names the parameter {} twice", text, name));
      }
      compiled.text = std::string(name);
    } else {
      // A parameter fills a whole segment, so braces inside a literal, as in "v{n}", are refused.
      // A "%" is refused because literals are compared with the canonical path as they stand,
      // without any decoding.
      if (segment.find_first_of("{}%") != std::string_view::npos) {
        return std::unexpected(fmt::format("Route pattern {:?} has a malformed segment", text));
      }
      compiled.text = std::string(segment);
    }
    pattern.segments.push_back(std::move(compiled));
  }
  return pattern;
}

// Whether `pattern` matches the whole of `segments`; parameters are only read when `params` is
// given, so that the many failed candidates cost no allocation.
std::uint64_t next_router_id() {
  static std::atomic<std::uint64_t> last{0};
  // Relaxed order is enough, since only the uniqueness of the number matters and no other data is
  // published with it. Numbers start at 1, which leaves 0 to mean "no router" in the memory that
  // match() keeps.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// With `params` given, values are written while the comparison still goes on, so a mismatch
// further right would leave some behind. found() therefore passes the map only after a first call
// without it has succeeded.
bool pattern_matches(const Pattern& pattern, const std::vector<std::string_view>& segments,
                     std::map<std::string, std::string, std::less<>>* params) {
  const auto& wanted = pattern.segments;
  const bool has_tail = !wanted.empty() && wanted.back().kind == PatternSegment::Kind::Tail;
  // A tail needs at least one segment of its own: "/files/{rest:.*}" has two, so it matches
  // "/files/" (segments "files" and "") with an empty rest, but not "/files", which has one.
  if (has_tail ? segments.size() < wanted.size() : segments.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const auto& want = wanted[i];
    switch (want.kind) {
      case PatternSegment::Kind::Literal:
        if (segments[i] != want.text) return false;
        break;
      case PatternSegment::Kind::Param:
        // "/users/" has an empty second segment and so does not match "/users/{id}".
        if (segments[i].empty()) return false;
        if (params) params->insert_or_assign(want.text, decode_canonical_segment(segments[i]));
        break;
      case PatternSegment::Kind::Tail:
        if (params) {
          std::string rest;
          // Each segment is decoded on its own and the pieces are joined by "/": for "/files/a/b"
          // the tail holds "a/b".
          for (std::size_t j = i; j < segments.size(); ++j) {
            if (j != i) rest += '/';
            rest += decode_canonical_segment(segments[j]);
          }
          params->insert_or_assign(want.text, std::move(rest));
        }
        break;
    }
  }
  return true;
}

// The literal segments of a scope prefix.
std::expected<std::vector<std::string>, std::string> prefix_segments(const std::string& prefix) {
  auto pattern = compile_pattern(prefix);
  if (!pattern) return std::unexpected(pattern.error());
  std::vector<std::string> out;
  for (const auto& segment : pattern->segments) {
    if (segment.kind != PatternSegment::Kind::Literal) {
      return std::unexpected(fmt::format("Scope prefix {:?} must be literal", prefix));
    }
    out.push_back(segment.text);
  }
  // An empty prefix would lie around every path, and its scope would then decide every request
  // that reached it.
  if (out.empty()) return std::unexpected(std::string("A scope prefix cannot be \"/\""));
  return out;
}

// Whole segments are compared, so "/apix" is not under "/api". The path "/api" itself does count
// as under it, unlike in pattern_inside(), which asks for at least one segment more.
bool under_prefix(const std::vector<std::string_view>& segments,
                  const std::vector<std::string>& prefix) {
  // This must come before std::equal, which reads as many elements of `segments` as `prefix` has.
  if (segments.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), segments.begin());
}

// Whether every path the pattern matches lies strictly inside the scope.
bool pattern_inside(const Pattern& pattern, const std::vector<std::string>& prefix) {
  if (pattern.segments.size() <= prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto& segment = pattern.segments[i];
    // A parameter at the depth of the prefix puts the pattern outside: "/{x}/list" also matches
    // paths that do not start with "/api".
    if (segment.kind != PatternSegment::Kind::Literal || segment.text != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<TargetParts> split_target(std::string_view target) {
  std::string_view rest = target;
  if (rest.empty()) return std::nullopt;
  if (rest.front() != '/') {
    if (!starts_with_scheme(rest)) return std::nullopt;
    rest.remove_prefix(rest.find("://") + 3);
    const auto path_start = rest.find_first_of("/?#");
    if (path_start == 0) return std::nullopt;  // no authority
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  // The fragment must go before the query is looked for, or a "?" inside the fragment would be
  // taken for the start of a query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  TargetParts parts;
  const auto question = rest.find('?');
  parts.path = rest.substr(0, question);
  if (question != std::string_view::npos) parts.query = rest.substr(question + 1);
  if (parts.path.empty()) parts.path = "/";
  return parts;
}

namespace {

// Printable ASCII without "%" and "\" in segments that are neither empty (but for the last)
// nor "." or "..": what nearly every request sends, and its own canonical form, since nothing
// in it is decoded or encoded again.
bool is_plain_segment_end(std::string_view segment, bool last) {
  // An empty segment is allowed only at the end, where it stands for "/" itself or for one
  // trailing "/".
  if (segment.empty()) return last;
  return !(segment[0] == '.' &&
           (segment.size() == 1 || (segment.size() == 2 && segment[1] == '.')));
}

// Per byte of a path: 0 for one that a plain segment may hold, 1 for "/", 2 for any other.
constexpr std::array<std::uint8_t, 256> kPathBytes = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = c < 0x20 || c > 0x7e || c == '%' || c == '\\' ? 2 : 0;
  // Set after the loop, which has given "/" the value 0 like other printable characters.
  table['/'] = 1;
  return table;
}();

// The path must start with "/", which both callers check first; on an empty path substr(1) would
// throw. A false answer does not mean the path is invalid, only that canonical_path() must go
// through it segment by segment.
bool is_plain_canonical(std::string_view raw_path) {
  // One pass over the bytes; a segment is judged only where it ends.
  const char* bytes = raw_path.data();
  std::size_t segment_start = 1;
  for (std::size_t i = 1; i < raw_path.size(); ++i) {
    const auto kind = kPathBytes[static_cast<unsigned char>(bytes[i])];
    if (kind == 0) continue;
    if (kind == 2) return false;
    // In "/a/../b" the segment "a" passes at index 2 and ".." fails at index 5.
    if (!is_plain_segment_end(raw_path.substr(segment_start, i - segment_start), false)) {
      return false;
    }
    segment_start = i + 1;
  }
  return is_plain_segment_end(raw_path.substr(segment_start), true);
}

}  // namespace

// Leaves a plain path as it is, without an allocation. On an error `path` keeps its old text.
std::expected<void, std::string> make_path_canonical(std::string& path) {
  if (!path.empty() && path.front() == '/' && is_plain_canonical(path)) return {};
  auto canonical = canonical_path(path);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  path = std::move(*canonical);
  return {};
}

// Example: "/a%2fb/%41" becomes "/a%2Fb/A". Canonicalizing the result again gives the same text.
// Characters other than "%" and "/" are written out decoded, so a "%3F" stands in the result as a
// bare "?" and the path must not be split at "?" again.
std::expected<std::string, std::string> canonical_path(std::string_view raw_path) {
  if (raw_path.empty() || raw_path.front() != '/') {
    return std::unexpected(std::string("the path must start with \"/\""));
  }
  if (is_plain_canonical(raw_path)) return std::string(raw_path);
  std::string out;
  // The result is never longer than the raw path: a "%" or "/" within a decoded segment took three
  // characters there and takes three again.
  out.reserve(raw_path.size());
  std::string decoded;
  std::string_view raw_rest = raw_path.substr(1);
  while (true) {
    // The split is made on the raw text, before decoding, so that an encoded slash stays inside
    // its segment and does not start a new one.
    const auto slash = raw_rest.find('/');
    const bool last = slash == std::string_view::npos;
    const std::string_view raw_segment = last ? raw_rest : raw_rest.substr(0, slash);

    decoded.clear();
    if (!text::append_percent_decoded(decoded, raw_segment)) {
      return std::unexpected(std::string("a \"%\" is not followed by two hex digits"));
    }

    // Only the last segment may be empty: "/" itself, or a path with one trailing "/".
    if (decoded.empty() && !last) {
      return std::unexpected(std::string("the path has an empty segment"));
    }
    // Tested on the decoded text, so "%2e%2e" is refused just as ".." is.
    if (decoded == "." || decoded == "..") {
      return std::unexpected(std::string("the path has a \".\" or \"..\" segment"));
    }
    for (const char c : decoded) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7f || c == '\\') {
        return std::unexpected(std::string("the path holds a control character or \"\\\""));
      }
    }
    if (!text::is_valid_utf8(decoded)) {
      return std::unexpected(std::string("the path is not valid UTF-8"));
    }

    // A "/" goes before each segment, so an empty last one leaves the trailing "/" in place, and
    // "/a" and "/a/" stay different paths.
    out += '/';
    for (const char c : decoded) {
      if (c == '%') {
        out += "%25";
      } else if (c == '/') {
        out += "%2F";
      } else {
        out += c;
      }
    }
    if (last) break;
    raw_rest = raw_rest.substr(slash + 1);
  }
  return out;
}

// Undoes exactly the two escapes that canonical_path() writes, in a single pass, so that decoded
// text is not decoded again: "%2525" gives "%25". Other text, a lower-case "%2f" included, is
// copied unchanged.
std::string decode_canonical_segment(std::string_view segment) {
  if (segment.find('%') == std::string_view::npos) return std::string(segment);
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size()) {
      const auto code = segment.substr(i + 1, 2);
      if (code == "25") {
        out += '%';
        i += 2;
        continue;
      }
      if (code == "2F") {
        out += '/';
        i += 2;
        continue;
      }
    }
    out += segment[i];
  }
  return out;
}

// What a router owns. It lives on the heap behind a unique_ptr, so moving a Router moves neither
// the routes nor the entries that point to them, and the id goes along with them.
struct Router::Data {
  struct Entry {
    enum class Kind { Single, Resource, Scope };
    Kind kind = Kind::Single;
    Pattern pattern;                   // Single, Resource
    std::vector<const Route*> routes;  // Single: one; Resource: one per method
    std::vector<std::size_t> limits;   // the body limit of each route
    std::string allow;                 // Resource
    std::vector<std::string> prefix;   // Scope
    std::vector<Entry> children;       // Scope
  };

  // Never the same for two routers of one process, whatever their addresses.
  const std::uint64_t id = next_router_id();
  // The entries, and the route each thread remembers in match(), point into this vector. It must
  // not be changed once build() has begun to make entries.
  std::vector<Route> routes;
  std::vector<Entry> entries;
  std::optional<Handler> fallback;

  // Returns true when the request was decided inside `list` (a match, a 405, or a scope's 404).
  bool match_in(const std::vector<Entry>& list, std::string_view method,
                const std::vector<std::string_view>& segments, RouteMatch& out) const {
    // Entries are tried in the order they were added, and the first one that claims the path ends
    // the search. `out` is written only on the ways that return true.
    for (const auto& entry : list) {
      switch (entry.kind) {
        case Entry::Kind::Single:
          // A Single of another method is passed over, so the search goes on and a Single never
          // leads to a 405.
          if (entry.routes.front()->method == method &&
              pattern_matches(entry.pattern, segments, nullptr)) {
            found(entry, 0, segments, out);
            return true;
          }
          break;
        case Entry::Kind::Resource:
          if (pattern_matches(entry.pattern, segments, nullptr)) {
            for (std::size_t i = 0; i < entry.routes.size(); ++i) {
              if (entry.routes[i]->method == method) {
                found(entry, i, segments, out);
                return true;
              }
            }
            // The path belongs to this resource even though the method does not, so later entries
            // are not tried.
            out.outcome = RouteMatch::Outcome::MethodNotAllowed;
            out.allow = entry.allow;
            return true;
          }
          break;
        case Entry::Kind::Scope:
          if (under_prefix(segments, entry.prefix)) {
            // A scope keeps its paths to itself: when no child takes the request the answer is a
            // 404, and neither later entries nor the fallback see it.
            if (!match_in(entry.children, method, segments, out)) {
              out.outcome = RouteMatch::Outcome::NotFound;
            }
            return true;
          }
          break;
      }
    }
    return false;
  }

  static void found(const Entry& entry, std::size_t index,
                    const std::vector<std::string_view>& segments, RouteMatch& out) {
    out.outcome = RouteMatch::Outcome::Handler;
    out.route = entry.routes[index];
    out.body_limit = entry.limits[index];
    // The second match of the same pattern, this time to collect the decoded parameters.
    pattern_matches(entry.pattern, segments, &out.params);
  }
};

// The constructor, moves and destructor are defined here, where Data is a complete type, as
// unique_ptr needs in order to destroy it.
Router::Router(std::unique_ptr<Data> data) : data_(std::move(data)) {}
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;
Router::~Router() = default;

// Checks the scopes and resources first, then places each route in the tree. Any error ends the
// build with its text, and no router is made.
std::expected<Router, std::string> Router::build(RouteTable table,
                                                 std::optional<Handler> fallback) {
  using Entry = Data::Entry;
  auto data = std::make_unique<Data>();
  data->routes = std::move(table.routes);
  // An optional that holds an empty function counts as no fallback; calling it would throw
  // std::bad_function_call.
  if (fallback && !*fallback) fallback.reset();
  data->fallback = std::move(fallback);

  struct ScopeInfo {
    const Scope* scope;
    std::vector<std::string> prefix;
  };
  std::vector<ScopeInfo> scopes;
  std::set<std::string, std::less<>> seen;
  // Each prefix is checked here even if no route lies in it. Such a scope gets no entry, though,
  // and so answers no 404 of its own.
  for (const auto& scope : table.scopes) {
    auto prefix = prefix_segments(scope.prefix);
    if (!prefix) return std::unexpected(prefix.error());
    if (!seen.insert(scope.prefix).second) {
      return std::unexpected(fmt::format("Scope {:?} is given twice", scope.prefix));
    }
    scopes.push_back({&scope, std::move(*prefix)});
  }
  // Outermost first, so that the chain of scopes around a route is found in order.
  std::stable_sort(scopes.begin(), scopes.end(),
                   [](const auto& a, const auto& b) { return a.prefix.size() < b.prefix.size(); });
  // Scopes and resources are counted apart: a resource may have the same text as a scope's prefix.
  seen.clear();
  for (const auto& resource : table.resources) {
    if (!seen.insert(resource.pattern).second) {
      return std::unexpected(fmt::format("Resource {:?} is given twice", resource.pattern));
    }
  }

  for (const auto& route : data->routes) {
    if (route.method.empty() || !route.handler) {
      return std::unexpected(fmt::format("Route {:?} ({}) needs a method and a handler",
                                         route.pattern, route.operation));
    }
    auto pattern = compile_pattern(route.pattern);
    if (!pattern) return std::unexpected(pattern.error());

    // Walk down the scopes the pattern lies in, creating each at its first route.
    std::vector<Entry>* list = &data->entries;
    // The limit of the innermost scope that sets one, replaced by the resource's if it sets one.
    // The route's own limit applies only when neither does.
    std::optional<std::size_t> limit;
    for (const auto& scope : scopes) {
      // Two scopes around one pattern are prefixes of each other, so going through them by length
      // goes from the outer to the inner one.
      if (!pattern_inside(*pattern, scope.prefix)) continue;
      auto it = std::find_if(list->begin(), list->end(), [&](const Entry& e) {
        return e.kind == Entry::Kind::Scope && e.prefix == scope.prefix;
      });
      if (it == list->end()) {
        Entry entry;
        entry.kind = Entry::Kind::Scope;
        entry.prefix = scope.prefix;
        list->push_back(std::move(entry));
        it = std::prev(list->end());
      }
      if (scope.scope->body_limit) limit = scope.scope->body_limit;
      // The pointer stays valid for the rest of this route: from here on entries are added only to
      // this list or deeper, not to the one that holds `it`. The next route starts again from the
      // top.
      list = &it->children;
    }

    // Resources are found by the exact text of the pattern, so "/a/{id}" and "/a/{name}" are two
    // different ones.
    auto resource = std::find_if(table.resources.begin(), table.resources.end(),
                                 [&](const Resource& r) { return r.pattern == route.pattern; });
    if (resource == table.resources.end()) {
      Entry entry;
      entry.kind = Entry::Kind::Single;
      entry.pattern = std::move(*pattern);
      entry.routes.push_back(&route);
      entry.limits.push_back(limit.value_or(route.body_limit));
      list->push_back(std::move(entry));
      continue;
    }
    if (resource->body_limit) limit = resource->body_limit;
    auto it = std::find_if(list->begin(), list->end(), [&](const Entry& e) {
      return e.kind == Entry::Kind::Resource && e.pattern.text == route.pattern;
    });
    if (it == list->end()) {
      Entry entry;
      entry.kind = Entry::Kind::Resource;
      entry.pattern = std::move(*pattern);
      list->push_back(std::move(entry));
      it = std::prev(list->end());
    }
    for (const auto* existing : it->routes) {
      if (existing->method == route.method) {
        return std::unexpected(
            fmt::format("Resource {:?} has two {} routes", route.pattern, route.method));
      }
    }
    it->routes.push_back(&route);
    it->limits.push_back(limit.value_or(route.body_limit));
    // Methods are listed in the order of their routes, for example "GET, POST".
    if (!it->allow.empty()) it->allow += ", ";
    it->allow += route.method;
  }
  return Router(std::move(data));
}

RouteMatch Router::match(std::string_view method, std::string_view path) const {
  // Clients call the same few paths again and again (an SDK one evaluation path): a thread keeps
  // the last route it found for a path without parameters, so a repeat is found without walking
  // the table. The router's id keeps a router that took a freed one's address from its entry.
  struct Last {
    std::uint64_t router = 0;
    std::string method;
    std::string path;
    const Route* route = nullptr;
    std::size_t body_limit = 0;
  };
  thread_local Last last;
  // A thread's memory starts with the id 0, which no router has, so the null route is never handed
  // out.
  if (last.router == data_->id && last.method == method && last.path == path) {
    return RouteMatch{.outcome = RouteMatch::Outcome::Handler,
                      .route = last.route,
                      .allow = {},
                      .params = {},
                      .body_limit = last.body_limit};
  }
  RouteMatch out;
  const auto segments = segments_of(path);
  if (!data_->match_in(data_->entries, method, segments, out) && data_->fallback) {
    out.outcome = RouteMatch::Outcome::Fallback;
  }
  // Only a route without parameters is remembered, because the shortcut above returns empty
  // `params`. A 404, a 405 and the fallback are worked out anew each time.
  if (out.outcome == RouteMatch::Outcome::Handler && out.params.empty()) {
    last.router = data_->id;
    // assign() can reuse the memory the strings already have, so replacing the remembered route
    // often costs no allocation.
    last.method.assign(method);
    last.path.assign(path);
    last.route = out.route;
    last.body_limit = out.body_limit;
  }
  return out;
}

namespace {

// The handler's answer, its error made an answer. One result from the call to the return, so that
// it is built in the caller's place instead of moved there.
HandlerResult answer_of(const Handler& handler, RequestContext& ctx) {
  HandlerResult result = handler(ctx);
  // An ApiError is replaced by its response, so the caller gets an answer in either case. An
  // exception from the handler is not caught here.
  if (!result) result = result.error().to_response();
  return result;
}

}  // namespace

// Uses up `match`, whose parameters are moved into the context, so a match is dispatched once. It
// must come from this same router, as the fallback case relies on what match() found there.
HandlerResult Router::dispatch(RouteMatch& match, RequestContext& ctx) const {
  switch (match.outcome) {
    case RouteMatch::Outcome::Handler:
      // The parameters must be in the context before the handler runs, since it reads them from
      // there.
      ctx.set_params(std::move(match.params));
      return answer_of(match.route->handler, ctx);
    case RouteMatch::Outcome::MethodNotAllowed: {
      auto response = Response::empty(405);
      // HTTP requires a 405 answer to name the allowed methods in Allow.
      response.headers.set("Allow", std::string(match.allow));
      return response;
    }
    case RouteMatch::Outcome::Fallback:
      // The optional is read without a test: match() answers Fallback only when the router has
      // one.
      return answer_of(*data_->fallback, ctx);
    case RouteMatch::Outcome::NotFound:
      break;
  }
  return Response::empty(404);
}

}  // namespace quorvel::http
