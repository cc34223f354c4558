// How the stores turn statement results into their records: failures mapped, decoding failures
// as database errors.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <pqxx/pqxx>

#include "core/error.hpp"
#include "database/error_mapping.hpp"

namespace quorvel::db::row_results {

template <class T, class Decode>
Result<std::vector<T>> all(Result<pqxx::result> outcome, Decode decode) {
  auto rows = mapped(std::move(outcome));
  if (!rows) return std::unexpected(std::move(rows).error());
  return decoded([&] {
    std::vector<T> items;
    items.reserve(rows->size());
    for (const auto& row : *rows) items.push_back(decode(row));
    return items;
  });
}

// The first row, if any.
template <class T, class Decode>
Result<std::optional<T>> first(Result<pqxx::result> outcome, Decode decode) {
  auto rows = mapped(std::move(outcome));
  if (!rows) return std::unexpected(std::move(rows).error());
  return decoded([&] {
    if (rows->empty()) return std::optional<T>();
    return std::optional<T>(decode((*rows)[0]));
  });
}

}  // namespace quorvel::db::row_results
