#include "database/commit_fence.hpp"

#include <cstddef>

namespace quorvel::db {
namespace {

bool sql_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether one word of SQL (a run of identifier characters) is `keyword`, in any case.
bool sql_word_is(std::string_view word, std::string_view keyword) {
  if (word.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if ((word[i] & ~0x20) != keyword[i]) return false;
  }
  return true;
}

}  // namespace

// On the path of every statement (each single one, a transaction's up to its first write):
// one pass over the text, word by word.
bool statement_may_write(std::string_view sql) {
  std::size_t at = 0;
  while (at < sql.size()) {
    if (!sql_identifier_char(sql[at])) {
      ++at;
      continue;
    }
    const std::size_t start = at;
    while (at < sql.size() && sql_identifier_char(sql[at])) ++at;
    const std::string_view word = sql.substr(start, at - start);
    if (sql_word_is(word, "INSERT") || sql_word_is(word, "UPDATE") || sql_word_is(word, "DELETE") ||
        sql_word_is(word, "MERGE")) {
      return true;
    }
  }
  return false;
}

}  // namespace quorvel::db
