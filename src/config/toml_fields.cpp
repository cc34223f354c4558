/*
 * Fetches typed values from one TOML table and words the failures. The typed reads get their node
 * through find(), which yields nothing once an error is stored, so the first failure survives and
 * later calls leave their targets alone. Missing required keys are collected apart from that
 * error, and take_error() ranks the two when finish() asks for the outcome.
 */
#include "config/toml_fields.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/text.hpp"

namespace quorvel::config::detail {
namespace {

// Floats always show a decimal point, so that 1.0 is not mistaken for an integer.
std::string float_text(double value) {
  std::string text = fmt::format("{}", value);
  // The letters catch exponents, "nan" and "inf", which need no decimal point: "1" becomes "1.0",
  // while "1e+30" and "inf" stay as they are.
  if (text.find_first_of(".eEni") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string describe(const toml::node& node) {
  // Each dereference relies on its case label: a node always yields a value when asked for its own
  // type. A type added to this switch must keep that pairing.
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + text::debug_quote(*node.value<std::string>());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", *node.value<std::int64_t>());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", float_text(*node.value<double>()));
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", *node.value<bool>());
    case toml::node_type::table:
      return "map";
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "datetime";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

std::string located(std::string_view path, std::string_view message, const toml::node& node) {
  std::string out;
  if (!path.empty()) out = fmt::format("{}: ", path);
  out += message;
  const auto& begin = node.source().begin;
  if (begin.line != 0) out += fmt::format(" (line {}, column {})", begin.line, begin.column);
  return out;
}

FieldReader::FieldReader(const toml::node& node, std::string_view path, std::string_view record)
    : path_(path) {
  table_ = node.as_table();
  // A section written as an array of its values is refused rather than read by position:
  // positional values are too easy to misplace when a key is added.
  if (table_ == nullptr) {
    // Storing the error here turns every later read into a no-op, so callers need no check between
    // construction and finish().
    error_ =
        located(path, fmt::format("invalid type: {}, expected {}", describe(node), record), node);
  }
}

// Callers cannot tell an absent key from an earlier failure, and need not: both leave the target
// unchanged. required_text() does need the difference and tests for it itself.
const toml::node* FieldReader::find(std::string_view key) const {
  if (error_ || table_ == nullptr) return nullptr;
  return table_->get(key);
}

std::string FieldReader::key_path(std::string_view key) const {
  // Root keys get no leading dot: "grpc_addr" alone, but "auth.login_per_minute" inside a table.
  return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
}

void FieldReader::fail(std::string_view key, std::string_view message, const toml::node& node) {
  // Overwrites without checking, which keeps the first failure only because callers get here with
  // a node from find(), and that implies no error was stored.
  error_ = located(key_path(key), message, node);
}

std::optional<std::int64_t> FieldReader::integer(std::string_view key, std::uint64_t max,
                                                 std::string_view type) {
  const toml::node* node = find(key);
  if (node == nullptr) return std::nullopt;
  // No conversion takes place: 30.0 is refused as a floating point even though it is a whole
  // number.
  if (!node->is_integer()) {
    fail(key, fmt::format("invalid type: {}, expected {}", describe(*node), type), *node);
    return std::nullopt;
  }
  const std::int64_t value = *node->value<std::int64_t>();
  // The sign must be tested before the cast: -1 would become 18446744073709551615, which is not
  // above the u64 maximum and would pass. TOML integers are signed 64-bit, so a u64 key can reach
  // 9223372036854775807 at most.
  if (value < 0 || static_cast<std::uint64_t>(value) > max) {
    fail(key, fmt::format("invalid value: {}, expected {}", describe(*node), type), *node);
    return std::nullopt;
  }
  return value;
}

// The pointer refers into the TOML tree, so callers copy the text out instead of keeping it.
const std::string* FieldReader::string(std::string_view key) {
  const toml::node* node = find(key);
  if (node == nullptr) return nullptr;
  if (const auto* value = node->as_string()) return &value->get();
  fail(key, fmt::format("invalid type: {}, expected a string", describe(*node)), *node);
  return nullptr;
}

void FieldReader::boolean(std::string_view key, bool& out) {
  const toml::node* node = find(key);
  if (node == nullptr) return;
  if (const auto* value = node->as_boolean()) {
    out = value->get();
  } else {
    fail(key, fmt::format("invalid type: {}, expected a boolean", describe(*node)), *node);
  }
}

void FieldReader::u32(std::string_view key, std::uint32_t& out) {
  if (auto value = integer(key, std::numeric_limits<std::uint32_t>::max(), "u32")) {
    // Cannot lose bits, because integer() has already refused anything above the u32 maximum.
    out = static_cast<std::uint32_t>(*value);
  }
}

void FieldReader::u64(std::string_view key, std::uint64_t& out) {
  if (auto value = integer(key, std::numeric_limits<std::uint64_t>::max(), "u64")) {
    out = static_cast<std::uint64_t>(*value);
  }
}

void FieldReader::text(std::string_view key, std::string& out) {
  if (const auto* value = string(key)) out = *value;
}

void FieldReader::optional_text(std::string_view key, std::optional<std::string>& out) {
  // Assigning makes the optional hold a value even for an empty text, so "present but empty"
  // remains visible to later checks.
  if (const auto* value = string(key)) out = *value;
}

void FieldReader::required_text(std::string_view key, std::string& out) {
  // An absent key is noted without setting the error, so the following reads still run and a wrong
  // type further on is reported in preference to it.
  if (!error_ && table_ != nullptr && !table_->contains(key)) {
    missing_.emplace_back(key);
    return;
  }
  text(key, out);
}

std::optional<std::string> FieldReader::take_error() {
  if (error_) return std::move(error_);
  if (missing_.empty()) return std::nullopt;
  // There is no node to locate, so the message carries the table's path and no position, and only
  // the first missing key is named.
  auto message = fmt::format("missing field `{}`", missing_.front());
  return path_.empty() ? message : fmt::format("{}: {}", path_, message);
}

}  // namespace quorvel::config::detail
