#include "logic/feature_removal_update.hpp"

#include <string>

namespace quorvel::logic {

app::FeatureUpdate removal_update(const Uuid& team_id, std::string_view key) {
  return app::FeatureUpdate{.message_id = Uuid::v4().to_string(),
                            .action = kFeatureRemovalAction,
                            .feature_key = std::string(key),
                            .team_id = team_id.to_string()};
}

void send_feature_removal(const app::FeatureUpdates::Sender& updates, const Uuid& team_id,
                          std::string_view key) {
  // Nobody listening is not a failure: there is nobody holding the key either.
  updates.send(removal_update(team_id, key));
}

}  // namespace quorvel::logic
