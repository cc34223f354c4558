#include "logic/identity/oidc/user_claims.hpp"

namespace quorvel::logic {

const nlohmann::json* lookup_claim_path(const nlohmann::json& value, std::string_view name) {
  if (name.empty() || !value.is_object()) return nullptr;
  if (auto whole = value.find(name); whole != value.end()) return &*whole;
  const nlohmann::json* current = &value;
  while (true) {
    const auto dot = name.find('.');
    const auto segment = name.substr(0, dot);
    if (!current->is_object()) return nullptr;
    const auto member = current->find(segment);
    if (member == current->end()) return nullptr;
    current = &*member;
    if (dot == std::string_view::npos) return current;
    name.remove_prefix(dot + 1);
  }
}

}  // namespace quorvel::logic
