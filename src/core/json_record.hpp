// Reading a record (a JSON object, or the array of its fields' values in declaration order)
// field by field, the way the request decoders of flags and rollout templates report faults:
// the first value of a wrong type ends the reading; a missing required key is remembered (the
// first in declaration order) and reported only when every given value has the right type.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace quorvel::json {

class RecordReader {
 public:
  RecordReader(std::vector<const Json*> fields, std::span<const std::string_view> keys)
      : fields_(std::move(fields)), keys_(keys) {}

  template <class T, class Read>
  void required(std::size_t i, T& out, Read&& read) {
    if (failure_) return;
    if (fields_[i] == nullptr) {
      if (!missing_) missing_ = missing_field(keys_[i]);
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
  void maybe(std::size_t i, Maybe<T>& out, Read&& read) {
    if (failure_ || fields_[i] == nullptr) return;
    if (fields_[i]->is_null()) {
      out = Maybe<T>::null();
      return;
    }
    auto value = std::forward<Read>(read)(*fields_[i]);
    if (!value) {
      failure_ = std::move(value.error());
      return;
    }
    out = Maybe<T>::of(std::move(*value));
  }

  template <class T>
  Decoded<T> finish(T record) {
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

  std::vector<const Json*> fields_;
  std::span<const std::string_view> keys_;
  std::optional<std::string> failure_;
  std::optional<std::string> missing_;
};

// The reader of `value` as the record named `record` (messages say "struct <record>") with
// the fields `keys`; `keys` must outlive the reader. Keys not listed are skipped.
inline Decoded<RecordReader> read_record(const Json& value, std::string_view record,
                                         std::span<const std::string_view> keys) {
  auto fields = record_fields(value, record, keys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return RecordReader(std::move(*fields), keys);
}

// An array whose elements `read_element` decodes, as one reader for RecordReader's fields.
template <class T, class ReadElement>
auto array_reader(ReadElement read_element) {
  return [read_element](const Json& value) { return read_array_of<T>(value, read_element); };
}

}  // namespace quorvel::json
