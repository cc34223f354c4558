// Reading the keys of one TOML table into a record. Only the configuration readers include
// this header; it is the one place that sees toml++.
//
// Failures are worded the way operators know them from other TOML-configured services
// ("invalid type: string \"x\", expected u32", "invalid value: integer `-1`, expected u32",
// "missing field `grpc_addr`"), prefixed with the key path and followed by the position.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/sections.hpp"

namespace quorvel::config::detail {

// What a value is, for "invalid type" messages: "string \"x\"", "integer `5`", "map", ...
std::string describe(const toml::node& node);

// "{path}: {message} (line L, column C)"; without a path or a known position those parts are
// left out.
std::string located(std::string_view path, std::string_view message, const toml::node& node);

// Reads keys one after the other and keeps the first failure; once a read has failed the
// remaining calls do nothing, so a reader is a straight list of calls followed by finish().
// Absent keys leave the target untouched, which is how defaults survive.
class FieldReader {
 public:
  // `path` names the table in messages ("" for the root, "auth", "cluster.discovery");
  // `record` is what a node that is not a table is reported against ("struct AuthConfig").
  FieldReader(const toml::node& node, std::string_view path, std::string_view record);

  void boolean(std::string_view key, bool& out);
  void u32(std::string_view key, std::uint32_t& out);
  void u64(std::string_view key, std::uint64_t& out);
  void text(std::string_view key, std::string& out);
  void optional_text(std::string_view key, std::optional<std::string>& out);
  // A text that must be present; the first one missing is reported by finish(), after every
  // other failure, as "missing field `{}`".
  void required_text(std::string_view key, std::string& out);

  // A key with a reader of its own, `read(const toml::node&, std::string_view key_path)`
  // returning ReadResult<T>.
  template <class T, class Read>
  void nested(std::string_view key, T& out, Read&& read) {
    const toml::node* node = find(key);
    if (node == nullptr) return;
    auto value = read(*node, key_path(key));
    if (value) {
      out = std::move(*value);
    } else {
      error_ = std::move(value.error());
    }
  }

  template <class T>
  ReadResult<T> finish(T value) && {
    if (auto error = take_error()) return std::unexpected(std::move(*error));
    return value;
  }

 private:
  // The node of `key`, or null when the key is absent or an earlier read failed.
  const toml::node* find(std::string_view key) const;
  std::optional<std::int64_t> integer(std::string_view key, std::uint64_t max,
                                      std::string_view type);
  const std::string* string(std::string_view key);
  void fail(std::string_view key, std::string_view message, const toml::node& node);
  std::string key_path(std::string_view key) const;
  std::optional<std::string> take_error();

  const toml::table* table_ = nullptr;
  std::string path_;
  std::optional<std::string> error_;
  std::vector<std::string> missing_;
};

}  // namespace quorvel::config::detail
