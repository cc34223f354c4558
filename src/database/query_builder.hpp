// A statement assembled fragment by fragment: every value is bound to the next `$n`
// placeholder as it is appended, never spliced into the text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "database/params.hpp"

namespace quorvel::db {

struct QueryBuilder {
  std::string sql;
  std::vector<Param> params;

  QueryBuilder& push(std::string_view text) {
    sql += text;
    return *this;
  }

  // Appends "$n" for the value, n being its place among the bound values.
  template <class T>
  QueryBuilder& push_bind(const T& value) {
    params.push_back(to_param(value));
    sql += '$';
    sql += std::to_string(params.size());
    return *this;
  }
};

}  // namespace quorvel::db
