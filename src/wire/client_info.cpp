/*
 * Copies an SDK client's record into its protobuf reply field by field, with ids and the client
 * type turned into text.
 */
#include "wire/client_info.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace quorvel::wire {

cindral::ClientInfoReply to_client_info(const db::SdkClient& client) {
  cindral::ClientInfoReply reply;
  reply.set_id(client.id.to_string());
  reply.set_team_id(client.team_id.to_string());
  reply.set_name(client.name);
  reply.set_description(client.description.value_or(""));
  reply.set_enabled(client.enabled);
  reply.set_client_type(std::string(db::client_type_word(client.client_type)));
  if (client.web_origins) {
    // The record is const, so a copy is sorted, and its strings can then be moved into the reply.
    std::vector<std::string> origins = *client.web_origins;
    std::sort(origins.begin(), origins.end());
    for (auto& origin : origins) reply.add_web_origins(std::move(origin));
  }
  reply.set_environment_id(client.environment_id.to_string());
  return reply;
}

}  // namespace quorvel::wire
