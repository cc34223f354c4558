/*
 * Judges HTTP answers against an API document and turns each disagreement into a gtest failure.
 * check_answer looks up the document of the answer's port in a process-wide registry guarded by a
 * mutex, fetching it from the server when none is stored. ApiDocument::problems then matches path,
 * method, status and media type in that order and stops at the first that does not fit. Only after
 * that does SchemaCheck walk a JSON body, going down schema and value together and collecting
 * violations as text. A port is checked only between check_answers_of and forget_answers_of.
 */
#include "support/api_document_check.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <utility>

namespace quorvel::testing {
namespace {

using nlohmann::json;

// Keywords that describe a schema without saying anything of the value.
const std::set<std::string, std::less<>> kAnnotations = {
    "description", "title",    "example",    "examples", "default",
    "deprecated",  "readOnly", "writeOnly",  "$comment", "contentMediaType",
    "contentEncoding"};

// A reference cycle that never reaches a value would recurse for ever.
constexpr int kMaxDepth = 256;

// A whole number written as a float counts as an integer: 3.0 fits, 3.5 does not. An integer also
// fits "number". A type name outside this list fits no value, so a misspelt type in a schema shows
// up as a violation.
bool fits_type(const json& value, std::string_view type) {
  if (type == "null") return value.is_null();
  if (type == "boolean") return value.is_boolean();
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "number") return value.is_number();
  if (type == "integer") {
    if (value.is_number_integer()) return true;
    if (!value.is_number_float()) return false;
    const double number = value.get<double>();
    return std::isfinite(number) && std::floor(number) == number;
  }
  return false;
}

// Schema lengths count characters, not bytes. A UTF-8 continuation byte has the form 10xxxxxx, so
// masking it with 0xC0 gives 0x80 and it is skipped: "é" is the bytes C3 A9, of which only C3
// counts, giving 1.
std::size_t code_points(const std::string& text) {
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// What a format says of a value; empty when it fits or the format says nothing.
std::string format_problem(std::string_view format, const json& value) {
  // Static, so that the patterns are compiled on the first call only; building a std::regex costs
  // far more than matching these short strings.
  static const std::regex uuid("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  // Tests the shape, not the range of the fields: "Z" or an offset is required, a fraction is
  // optional, and a month of 13 would still match.
  static const std::regex date_time(
      "^[0-9]{4}-[0-9]{2}-[0-9]{2}[Tt][0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?([Zz]|[+-][0-9]{2}:[0-9]{2})$");
  // A double holds every 32-bit integer exactly, so nothing is lost at the bounds. A fraction such
  // as 1.5 passes here and is left to "type".
  if (format == "int32" && value.is_number()) {
    const double number = value.get<double>();
    if (number < -2147483648.0 || number > 2147483647.0) return "is outside int32";
  } else if (format == "int64" && value.is_number_float()) {
    // Only a float gets here: 2.0 passes as a whole number, 2.5 is refused.
    if (!fits_type(value, "integer")) return "is not an int64";
  } else if (format == "uuid" && value.is_string()) {
    if (!std::regex_match(value.get<std::string>(), uuid)) return "is not a UUID";
  } else if (format == "date-time" && value.is_string()) {
    if (!std::regex_match(value.get<std::string>(), date_time)) return "is not an RFC 3339 date-time";
  }
  return {};
}

// Holds references only, so the root document and the output list must outlive it. Keywords are
// judged one by one and a failure does not stop the rest, so one pass can report several problems.
class SchemaCheck {
 public:
  SchemaCheck(const json& root, std::vector<std::string>& out) : root_(root), out_(out) {}

  void check(const json& schema, const json& value, const std::string& at, int depth) {
    // Each descent adds one, into a member or an item as well as through a reference, so the limit
    // bounds deep nesting as well as cycles: depth 256 is still judged, 257 is reported.
    if (depth > kMaxDepth) return fail(at, "the schema refers to itself without end");
    // The schema true accepts anything; additionalProperties relies on this when its argument is
    // true.
    if (schema.is_boolean()) {
      if (!schema.get<bool>()) fail(at, "no value is allowed here");
      return;
    }
    if (!schema.is_object()) return fail(at, "the schema is neither an object nor a boolean");
    for (const auto& [keyword, argument] : schema.items()) {
      keyword_check(schema, keyword, argument, value, at, depth);
    }
  }

 private:
  void fail(const std::string& at, std::string_view what) {
    out_.push_back(fmt::format("{}: {}", at.empty() ? "(body)" : at, what));
  }

  // The violations `value` has against `schema`, collected apart from the others.
  std::vector<std::string> apart(const json& schema, const json& value, const std::string& at,
                                 int depth) {
    // A fresh checker with the same root but its own list lets oneOf, anyOf and not try a schema
    // without its misfits landing in `out_`, where they would fail a value that another
    // alternative accepts.
    std::vector<std::string> problems;
    SchemaCheck(root_, problems).check(schema, value, at, depth);
    return problems;
  }

  // Every branch must return once its keyword is dealt with, because falling past the last one
  // reports the keyword as unknown. A keyword meant for one kind of value passes over other kinds,
  // as minLength does for a number; refusing the wrong kind is the work of "type".
  void keyword_check(const json& schema, const std::string& keyword, const json& argument,
                     const json& value, const std::string& at, int depth) {
    if (kAnnotations.contains(keyword)) return;
    if (keyword == "$ref") {
      // "#/components/schemas/Job" leaves the pointer "/components/schemas/Job", and a bare "#"
      // leaves the empty pointer, which is the root itself. Keywords beside $ref are judged too,
      // since check() goes through them all.
      const auto reference = argument.get<std::string>();
      if (!reference.starts_with('#')) return fail(at, "refers outside the document: " + reference);
      const json::json_pointer pointer(reference.substr(1));
      // Tested first because at() throws on a missing path, which would break off the check
      // instead of listing the problem.
      if (!root_.contains(pointer)) return fail(at, "refers to nothing: " + reference);
      return check(root_.at(pointer), value, at, depth + 1);
    }
    if (keyword == "type") {
      // A single name is wrapped in an array so that one search serves both forms: ["string",
      // "null"] accepts null, "string" alone does not.
      const auto types = argument.is_array() ? argument : json::array({argument});
      if (std::ranges::none_of(types, [&](const json& t) { return fits_type(value, t.get<std::string>()); })) {
        fail(at, fmt::format("is {}, not of type {}", value.type_name(), argument.dump()));
      }
      return;
    }
    if (keyword == "enum") {
      // The JSON library compares numbers by value across integers and floats, so a listed 1
      // matches an answered 1.0.
      if (std::ranges::find(argument, value) == argument.end()) {
        fail(at, fmt::format("{} is not one of {}", value.dump(), argument.dump()));
      }
      return;
    }
    if (keyword == "const") {
      if (value != argument) fail(at, fmt::format("{} is not {}", value.dump(), argument.dump()));
      return;
    }
    if (keyword == "properties") {
      if (!value.is_object()) return;
      for (const auto& [name, member] : value.items()) {
        // A member not declared here is left to additionalProperties, and a declared one that is
        // absent to required.
        if (argument.contains(name)) check(argument.at(name), member, at + "/" + name, depth + 1);
      }
      return;
    }
    if (keyword == "required") {
      if (!value.is_object()) return;
      for (const auto& name : argument) {
        // Presence is enough: a member that holds null counts as there, and its own schema decides
        // whether null is allowed.
        if (!value.contains(name.get<std::string>())) {
          fail(at, "lacks the required member " + name.get<std::string>());
        }
      }
      return;
    }
    if (keyword == "additionalProperties") {
      if (!value.is_object()) return;
      // This keyword depends on its sibling "properties" to know which members are left over. Only
      // the one in the same schema object counts, so a member declared inside an allOf branch is
      // still additional here.
      const auto* declared = schema.contains("properties") ? &schema.at("properties") : nullptr;
      for (const auto& [name, member] : value.items()) {
        if (declared != nullptr && declared->contains(name)) continue;
        if (argument.is_boolean() && !argument.get<bool>()) {
          fail(at, "has the undocumented member " + name);
        } else {
          check(argument, member, at + "/" + name, depth + 1);
        }
      }
      return;
    }
    if (keyword == "propertyNames") {
      if (!value.is_object()) return;
      for (const auto& [name, member] : value.items()) {
        // Wrapped as a JSON string, the name can be judged by ordinary keywords such as enum or
        // maxLength.
        check(argument, json(name), at + "/" + name + " (its name)", depth + 1);
      }
      return;
    }
    if (keyword == "items") {
      if (!value.is_array()) return;
      for (std::size_t i = 0; i < value.size(); ++i) {
        check(argument, value[i], fmt::format("{}/{}", at, i), depth + 1);
      }
      return;
    }
    if (keyword == "allOf") {
      for (const auto& member : argument) check(member, value, at, depth + 1);
      return;
    }
    if (keyword == "oneOf" || keyword == "anyOf") {
      // All alternatives are tried even after one fits, because oneOf has to notice a second. Of
      // each misfit only the first problem is kept, to keep the message short.
      std::size_t fitting = 0;
      std::vector<std::string> reasons;
      for (const auto& member : argument) {
        auto problems = apart(member, value, at, depth + 1);
        if (problems.empty()) {
          ++fitting;
        } else {
          reasons.push_back(problems.front());
        }
      }
      if (keyword == "oneOf" && fitting > 1) {
        return fail(at, fmt::format("fits {} members of oneOf, not exactly one", fitting));
      }
      if (fitting == 0) {
        std::string joined;
        for (const auto& reason : reasons) joined += (joined.empty() ? "" : "; ") + reason;
        fail(at, fmt::format("fits no member of {} ({})", keyword, joined));
      }
      return;
    }
    if (keyword == "not") {
      // An empty list means that the inner schema accepts the value, which is the case "not"
      // forbids.
      if (apart(argument, value, at, depth + 1).empty()) fail(at, "fits the schema it must not");
      return;
    }
    if (keyword == "minimum" || keyword == "maximum") {
      if (!value.is_number()) return;
      const double number = value.get<double>();
      const double bound = argument.get<double>();
      // Both bounds are inclusive: with a minimum of 1, the value 1 passes and 0 fails.
      if (keyword == "minimum" ? number < bound : number > bound) {
        fail(at, fmt::format("{} is beyond the {} {}", value.dump(), keyword, argument.dump()));
      }
      return;
    }
    if (keyword == "minLength" || keyword == "maxLength") {
      if (!value.is_string()) return;
      const auto length = code_points(value.get<std::string>());
      const auto bound = argument.get<std::size_t>();
      if (keyword == "minLength" ? length < bound : length > bound) {
        fail(at, fmt::format("has {} characters, beyond the {} {}", length, keyword, bound));
      }
      return;
    }
    if (keyword == "format") {
      const auto problem = format_problem(argument.get<std::string>(), value);
      if (!problem.empty()) fail(at, fmt::format("{} {}", value.dump(), problem));
      return;
    }
    fail(at, "the schema uses the keyword " + keyword + ", which this check cannot judge");
  }

  const json& root_;
  std::vector<std::string>& out_;
};

// Splits at each slash and keeps empty pieces: "/jobs/7" gives "", "jobs" and "7". A trailing
// slash adds an empty last segment, so "/jobs/" and "/jobs" differ in length and never match each
// other. An empty path gives one empty segment.
std::vector<std::string> segments_of(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    out.emplace_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// "{}" encloses no name and is therefore compared as a literal.
bool is_parameter(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

std::string lower(std::string_view text) {
  std::string out(text);
  // Taken as unsigned char because std::tolower is undefined for negative values, which a plain
  // char above 0x7F can be.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// "Application/JSON; charset=utf-8" becomes "application/json". A reply without the header gives
// an empty string, which callers report as no media type.
std::string media_type_of(const HttpReply& reply) {
  const auto type = reply.header("Content-Type").value_or("");
  auto bare = type.substr(0, type.find(';'));
  while (!bare.empty() && bare.back() == ' ') bare.pop_back();
  while (!bare.empty() && bare.front() == ' ') bare.erase(bare.begin());
  return lower(bare);
}

bool is_json_media(std::string_view type) {
  return type == "application/json" || type.ends_with("+json");
}

// The documented media type that an answer's type falls under: itself, "type/*" or "*/*".
const json* documented_media(const json& content, const std::string& type) {
  // The most specific entry wins. The result points into `content`, so it is valid only as long as
  // the document is.
  if (content.contains(type)) return &content.at(type);
  const auto slash = type.find('/');
  if (slash != std::string::npos && content.contains(type.substr(0, slash) + "/*")) {
    return &content.at(type.substr(0, slash) + "/*");
  }
  if (content.contains("*/*")) return &content.at("*/*");
  return nullptr;
}

std::string keys_of(const json& object) {
  std::string out;
  for (const auto& [key, value] : object.items()) out += (out.empty() ? "" : ", ") + key;
  return out;
}

}  // namespace

std::vector<std::string> schema_violations(const json& schema, const json& value,
                                           const json& root) {
  std::vector<std::string> out;
  // The empty starting path stands for the whole value and is printed as "(body)".
  SchemaCheck(root, out).check(schema, value, "", 0);
  return out;
}

ApiDocument::ApiDocument(json document) : document_(std::move(document)) {}

std::optional<std::string> ApiDocument::path_template(std::string_view path) const {
  if (!document_.contains("paths")) return std::nullopt;
  const auto wanted = segments_of(path);
  std::optional<std::string> best;
  std::size_t best_literals = 0;
  for (const auto& [candidate, item] : document_.at("paths").items()) {
    const auto parts = segments_of(candidate);
    if (parts.size() != wanted.size()) continue;
    std::size_t literals = 0;
    bool fits = true;
    for (std::size_t i = 0; i < parts.size() && fits; ++i) {
      if (is_parameter(parts[i])) {
        fits = !wanted[i].empty();
      } else {
        fits = parts[i] == wanted[i];
        ++literals;
      }
    }
    // For the path "/jobs/active", "/jobs/{id}" scores 2 and "/jobs/active" scores 3, the empty
    // segment before the first slash included, so the exact path wins. On equal scores the
    // template met first stays.
    if (fits && (!best || literals > best_literals)) {
      best = candidate;
      best_literals = literals;
    }
  }
  return best;
}

std::optional<std::vector<std::string>> ApiDocument::problems(std::string_view method,
                                                              std::string_view target,
                                                              const HttpReply& reply) const {
  const auto path = target.substr(0, target.find_first_of("?#"));
  const auto template_path = path_template(path);
  if (!template_path) return std::nullopt;
  const auto& item = document_.at("paths").at(*template_path);
  const auto slot = lower(method);
  if (!item.contains(slot)) return std::nullopt;
  const auto& responses = item.at(slot).value("responses", json::object());

  std::vector<std::string> out;
  const auto status = std::to_string(reply.status);
  const json* documented = nullptr;
  // For 404 the keys tried are "404", "4XX" and "default". The first one present decides alone,
  // even if a later one would allow the answer.
  for (const auto& key : {status, status.substr(0, 1) + "XX", std::string("default")}) {
    if (responses.contains(key)) {
      documented = &responses.at(key);
      break;
    }
  }
  if (documented == nullptr) {
    out.push_back(fmt::format("status {} is not documented (documented: {})", status,
                              keys_of(responses)));
    return out;
  }
  // An answer to HEAD carries headers but no body, so its status and media type are checked and
  // its body is not.
  const bool head = slot == "head";
  const auto type = media_type_of(reply);
  if (!documented->contains("content") || documented->at("content").empty()) {
    if (!reply.body.empty() && !head) {
      out.push_back(fmt::format("documented without a body, answered {} bytes of {}",
                                reply.body.size(), type.empty() ? "no media type" : type));
    }
    return out;
  }
  const auto& content = documented->at("content");
  const json* media = documented_media(content, type);
  if (media == nullptr) {
    out.push_back(fmt::format("answered {}, documented {}", type.empty() ? "no media type" : type,
                              keys_of(content)));
    return out;
  }
  if (head || !is_json_media(type) || !media->contains("schema")) return out;
  const auto encoding = lower(reply.header("Content-Encoding").value_or("identity"));
  if (encoding != "identity") return out;  // the bytes on the wire are not the JSON itself
  // With exceptions switched off, bad input comes back as a discarded value, so it can be listed
  // as a problem.
  const auto body = json::parse(reply.body, nullptr, false);
  if (body.is_discarded()) {
    out.push_back(fmt::format("answered {} that is not JSON", type));
    return out;
  }
  for (auto& problem : schema_violations(media->at("schema"), body, document_)) {
    out.push_back(std::move(problem));
  }
  return out;
}

namespace {

// The registry shared by all threads; `mutex` guards every other field. Documents are held through
// shared_ptr to const, so a caller can go on using one after releasing the lock, even if its port
// is forgotten meanwhile.
struct Checked {
  std::mutex mutex;
  std::set<std::uint16_t> ports;
  // Per port its document, or null for a server that serves none.
  std::map<std::uint16_t, std::shared_ptr<const ApiDocument>> documents;
  // The servers of one binary serve the same bytes: they are read once.
  std::string last_bytes;
  std::shared_ptr<const ApiDocument> last_document;
};

// A local static is initialised on first use and thread-safely, so callers depend on no start-up
// order.
Checked& checked() {
  static Checked state;
  return state;
}

// The document of `bytes`, or null when they are not one; the caller holds the mutex.
std::shared_ptr<const ApiDocument> parsed_locked(Checked& state, const std::string& bytes) {
  // The second test matters until a document has been parsed: `last_bytes` is still empty then and
  // would equal an empty input.
  if (bytes == state.last_bytes && state.last_document) return state.last_document;
  auto parsed = json::parse(bytes, nullptr, false);
  // A failed parse is a discarded value, hence not an object. The remembered pair changes only on
  // success, so bytes and document stay matched.
  if (!parsed.is_object() || !parsed.contains("paths")) return nullptr;
  state.last_document = std::make_shared<const ApiDocument>(std::move(parsed));
  state.last_bytes = bytes;
  return state.last_document;
}

// Set while the check fetches a document, whose own answer is not checked.
thread_local bool fetching = false;

std::shared_ptr<const ApiDocument> document_of(std::uint16_t port) {
  auto& state = checked();
  {
    std::lock_guard lock(state.mutex);
    if (!state.ports.contains(port)) return nullptr;
    if (const auto it = state.documents.find(port); it != state.documents.end()) return it->second;
  }
  // The lock is released during the fetch so that other threads do not wait on the network. The
  // client's own answer comes back through check_answer on this thread; without the flag that
  // would ask for the document again and recurse without end.
  fetching = true;
  HttpClient client("127.0.0.1", port);
  auto reply = client.send("GET", "/api/v1/openapi.json");
  fetching = false;
  std::lock_guard lock(state.mutex);
  // A server that serves no document (one already stopping, say) leaves its answers unchecked.
  auto document = reply && reply->status == 200 ? parsed_locked(state, reply->body) : nullptr;
  // Null is stored as well, so a server without a document is not asked again for each answer. If
  // two threads fetched at once, the later result replaces the earlier.
  state.documents.insert_or_assign(port, document);
  return document;
}

}  // namespace

void check_answers_of(std::uint16_t port) {
  auto& state = checked();
  std::lock_guard lock(state.mutex);
  state.ports.insert(port);
  // A server found without a document may since have been replaced by one that serves it.
  if (const auto it = state.documents.find(port); it != state.documents.end() && !it->second) {
    // Dropping the null makes the next answer fetch again; a document already stored is kept.
    state.documents.erase(it);
  }
}

void check_answers_of(std::uint16_t port, const std::string& served) {
  auto& state = checked();
  std::lock_guard lock(state.mutex);
  state.ports.insert(port);
  // If `served` is not a document, null is stored and the port goes unchecked without a fetch.
  state.documents.insert_or_assign(port, parsed_locked(state, served));
}

void forget_answers_of(std::uint16_t port) {
  auto& state = checked();
  std::lock_guard lock(state.mutex);
  // Both entries go, so that a later server given the same port number is not held to the old
  // document.
  state.ports.erase(port);
  state.documents.erase(port);
}

void report_answer(const ApiDocument& document, std::string_view method, std::string_view target,
                   const HttpReply& reply) {
  const auto problems = document.problems(method, target, reply);
  // No such operation and no problems both pass silently.
  if (!problems || problems->empty()) return;
  std::string listed;
  for (const auto& problem : *problems) listed += "\n  " + problem;
  ADD_FAILURE() << "The API document does not allow the answer to " << method << " " << target
                << " (" << reply.status << "):" << listed << "\n  body: " << reply.body.substr(0, 600);
}

void check_answer(std::uint16_t port, std::string_view method, std::string_view target,
                  const HttpReply& reply) {
  if (fetching) return;
  const auto document = document_of(port);
  if (document) report_answer(*document, method, target, reply);
}

}  // namespace quorvel::testing
