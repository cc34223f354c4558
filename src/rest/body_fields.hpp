// Reading a request record's fields in declaration order, as the strict body decoders do: the
// first type failure ends the reading; a missing required key is remembered (the first in
// declaration order) and reported only when every given value has the right type. A record may
// also arrive as the array of its fields' values (json::record_fields).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace quorvel::rest {

class BodyFields {
 public:
  BodyFields(std::vector<const json::Json*> fields, std::span<const std::string_view> keys)
      : fields_(std::move(fields)), keys_(keys) {}

  template <class T, class Read>
  void required(std::size_t i, T& out, Read&& read) {
    if (failure_) return;
    if (fields_[i] == nullptr) {
      if (!missing_) missing_ = json::missing_field(keys_[i]);
      return;
    }
    store(out, std::forward<Read>(read)(*fields_[i]));
  }

  // Absent and null both leave `out` empty.
  template <class T, class Read>
  void optional(std::size_t i, std::optional<T>& out, Read&& read) {
    if (failure_ || fields_[i] == nullptr || fields_[i]->is_null()) return;
    auto value = std::forward<Read>(read)(*fields_[i]);
    if (!value) {
      failure_ = std::move(value.error());
      return;
    }
    out = std::move(*value);
  }

  // Absent, null and a value kept apart.
  template <class T, class Read>
  void maybe(std::size_t i, json::Maybe<T>& out, Read&& read) {
    if (failure_ || fields_[i] == nullptr) return;
    if (fields_[i]->is_null()) {
      out = json::Maybe<T>::null();
      return;
    }
    auto value = std::forward<Read>(read)(*fields_[i]);
    if (!value) {
      failure_ = std::move(value.error());
      return;
    }
    out = json::Maybe<T>::of(std::move(*value));
  }

  template <class T>
  json::Decoded<T> finish(T record) {
    if (failure_) return std::unexpected(std::move(*failure_));
    if (missing_) return std::unexpected(std::move(*missing_));
    return record;
  }

 private:
  template <class T, class Value>
  void store(T& out, Value value) {
    if (!value) {
      failure_ = std::move(value.error());
      return;
    }
    out = std::move(*value);
  }

  std::vector<const json::Json*> fields_;
  std::span<const std::string_view> keys_;
  std::optional<std::string> failure_;
  std::optional<std::string> missing_;
};

// The fields of `value` as the record `record` (named in messages as "struct <record>").
inline json::Decoded<BodyFields> record_body_fields(const json::Json& value,
                                                    std::string_view record,
                                                    std::span<const std::string_view> keys) {
  auto fields = json::record_fields(value, record, keys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return BodyFields(std::move(*fields), keys);
}

}  // namespace quorvel::rest
