/*
 * Lets administrators read an identity provider's group mappings and replace the whole set in one
 * request. A replacement passes through three forms: the decoded body items, inputs with parsed
 * target ids, and the stored mappings that the transaction hands back. Both handlers answer with
 * those stored mappings in the same JSON shape. Nothing is written until the body, the caller, the
 * provider id and every target id have been accepted.
 */
#include "rest/identity/sso/sso_mappings.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "database/identity/sso/sso_records.hpp"
#include "logic/identity/sso/sso_provider_admin.hpp"
#include "logic/identity/sso/sso_provider_tx.hpp"
#include "rest/access/caller.hpp"
#include "rest/identity/sso/sso_admin.hpp"
#include "rest/json_body.hpp"
#include "rest/own_transaction.hpp"

namespace quorvel::rest {
namespace {

// One item as the body holds it; its target id is read as a UUID only once the caller is known
// to be an administrator.
struct MappingItem {
  std::string group_value;
  std::string target_type;
  std::optional<std::string> target_id;
};

// The object check comes first, then the fields in the order groupValue, targetType, targetId, and
// the first failure ends the decoding. So an item that lacks both groupValue and targetType is
// reported for groupValue alone.
json::Decoded<MappingItem> decode_mapping_item(const json::Json& value) {
  auto object = json::read_object(value, "struct SsoGroupMappingInput");
  if (!object) return std::unexpected(std::move(object.error()));
  auto group_value = json::required<std::string>(value, "groupValue");
  if (!group_value) return std::unexpected(std::move(group_value.error()));
  auto target_type = json::required<std::string>(value, "targetType");
  if (!target_type) return std::unexpected(std::move(target_type.error()));
  auto target_id = json::optional<std::string>(value, "targetId");
  if (!target_id) return std::unexpected(std::move(target_id.error()));
  return MappingItem{std::move(*group_value), std::move(*target_type), std::move(*target_id)};
}

json::Decoded<std::vector<MappingItem>> decode_mappings(const json::Json& body) {
  return json::read_array_of<MappingItem>(body, decode_mapping_item);
}

// A mapping without a target keeps its "targetId" key with an explicit null, so clients find the
// same four keys in every mapping.
nlohmann::ordered_json mapping_json(const db::SsoGroupMapping& mapping) {
  return nlohmann::ordered_json{
      {"id", mapping.id.to_string()},
      {"groupValue", mapping.group_value},
      {"targetType", mapping.target_type},
      {"targetId", mapping.target_id ? nlohmann::ordered_json(mapping.target_id->to_string())
                                     : nlohmann::ordered_json(nullptr)},
  };
}

http::HandlerResult replace_sso_mappings(http::RequestContext& context) {
  const auto& app = context.app();
  // The body is decoded before the caller is checked, so an unreadable body is answered as such
  // whoever sent it.
  auto items = read_json_body(context.request(), decode_mappings, /*accept_sequence=*/true);
  if (!items) return std::unexpected(std::move(items.error()));
  auto admin = require_sso_admin(context);
  if (!admin) return std::unexpected(std::move(admin.error()));
  auto provider_id = Uuid::parse(context.param("id").value_or(""));
  if (!provider_id) return std::unexpected(ApiError::invalid_input("invalid provider id"));
  // Every target id is read before anything else of the items is looked at.
  std::vector<logic::SsoMappingInput> inputs;
  inputs.reserve(items->size());
  // The loop takes items by mutable reference because their strings are moved out below; `items`
  // must not be read after it. One bad target id ends the request here, before a transaction
  // exists, so a list is never stored in part.
  for (auto& item : *items) {
    std::optional<Uuid> target_id;
    if (item.target_id) {
      auto parsed = Uuid::parse(*item.target_id);
      if (!parsed) return std::unexpected(ApiError::invalid_input("invalid targetId"));
      target_id = *parsed;
    }
    // Group value and target type go on exactly as sent. An empty body array leaves `inputs` empty
    // and still goes to the transaction.
    inputs.push_back(logic::SsoMappingInput{.group_value = std::move(item.group_value),
                                            .target_type = std::move(item.target_type),
                                            .target_id = target_id});
  }
  const auto actor = acting_user(*admin);
  auto stored = in_own_transaction(app, [&](db::Tx& tx) {
    return logic::replace_sso_mappings_tx(tx, *app.activities, *provider_id, inputs, actor);
  });
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto answer = nlohmann::ordered_json::array();
  // The answer is built from what the transaction returned, not from the request, so it carries
  // the stored ids.
  for (const auto& mapping : *stored) answer.push_back(mapping_json(mapping));
  return http::Response::json(200, answer);
}

// Reads straight from the pool without a transaction. Its errors are service errors and need
// ApiError::from, while those of in_own_transaction can be returned as they are.
http::HandlerResult list_sso_mappings(http::RequestContext& context) {
  auto admin = require_sso_admin(context);
  if (!admin) return std::unexpected(std::move(admin.error()));
  auto provider_id = Uuid::parse(context.param("id").value_or(""));
  if (!provider_id) return std::unexpected(ApiError::invalid_input("invalid provider id"));
  auto mappings = logic::list_sso_mappings(context.app().pool, *provider_id);
  if (!mappings) return std::unexpected(ApiError::from(std::move(mappings.error())));
  auto answer = nlohmann::ordered_json::array();
  for (const auto& mapping : *mappings) answer.push_back(mapping_json(mapping));
  return http::Response::json(200, answer);
}

}  // namespace

std::vector<http::Route> sso_mapping_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/sso/providers/{id}/mappings",
       .operation = "list_sso_mappings",
       .handler = list_sso_mappings},
      {.method = "PUT",
       .pattern = "/api/v1/sso/providers/{id}/mappings",
       .operation = "replace_sso_mappings",
       .handler = replace_sso_mappings},
  };
}

}  // namespace quorvel::rest
