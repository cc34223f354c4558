#include "database/array_literal.hpp"

#include <cstddef>
#include <utility>

namespace quorvel::db {

namespace {

// One element, quoted, with a backslash before each quote and backslash in it; copied in runs
// between those characters, as the lists of a bulk write run to megabytes. (A search for either
// character with find_first_of looks each byte up in the pair with a call of its own.)
void append_array_element(std::string& out, std::string_view item) {
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < item.size(); ++i) {
    if (item[i] != '"' && item[i] != '\\') continue;
    out.append(item, run, i - run);
    out += '\\';
    // The character itself starts the next run.
    run = i;
  }
  out.append(item, run);
  out += '"';
}

}  // namespace

void ArrayLiteral::separate() {
  if (text_.size() > 1) text_ += ',';
}

void ArrayLiteral::add(std::string_view item) {
  separate();
  append_array_element(text_, item);
}

void ArrayLiteral::add_null() {
  separate();
  text_ += "NULL";
}

std::optional<std::string> ArrayLiteral::finish() && {
  text_ += '}';
  return std::move(text_);
}

}  // namespace quorvel::db
