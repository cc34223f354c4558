// The query extraction of the REST handlers: the query string read as url-encoded pairs ("+" is
// a space, "%XX" a byte), with typed readers. A query that cannot be read (a key given twice,
// a bad escape, text that is not UTF-8 or that holds a NUL character, a value of the wrong type)
// is answered 400
// `invalid_input` before the handler acts on it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "rest/error.hpp"

namespace quorvel::rest {

// The paging of list endpoints: `offset` (default 0; a negative one counts as 0) and `limit`
// (default 50, bounded to 1..200), as the answer's `meta` reports them.
struct ListPaging {
  static constexpr std::int64_t kDefaultLimit = 50;
  static constexpr std::int64_t kMaxLimit = 200;

  std::int64_t offset = 0;
  std::int64_t limit = kDefaultLimit;
};

class QueryParams {
 public:
  static std::expected<QueryParams, ApiError> parse(std::string_view query);

  std::optional<std::string_view> text(std::string_view key) const;
  // A filter text: trimmed of white space; nothing when absent or blank.
  std::optional<std::string> filter(std::string_view key) const;
  // A decimal integer ("-" allowed) within 64 bits.
  std::expected<std::optional<std::int64_t>, ApiError> int64(std::string_view key) const;
  // `limit` and `offset`, bounded; a value that is not a 64-bit integer is refused.
  std::expected<ListPaging, ApiError> list_paging() const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// {"offset", "limit", "total"}: the `meta` member of a list answer.
nlohmann::ordered_json page_meta(const ListPaging& paging, std::int64_t total);

// {"items": items, "meta": page_meta(paging, total)}, without a copy of the items.
nlohmann::ordered_json page_answer(nlohmann::ordered_json items, const ListPaging& paging,
                                   std::int64_t total);

}  // namespace quorvel::rest
