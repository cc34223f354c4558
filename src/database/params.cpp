#include "database/params.hpp"

namespace quorvel::db {

Param array_literal(const std::vector<std::string>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

Param to_param(const std::vector<std::string>& items) { return array_literal(items); }

Param to_param(const std::vector<Uuid>& items) {
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (const auto& id : items) texts.push_back(id.to_string());
  return array_literal(texts);
}

}  // namespace quorvel::db
