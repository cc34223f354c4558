// The context service: the logic-layer interface over the context store. It takes identifiers
// as text, checks keys and values before they reach the store, answers contexts in their
// response form, and sends every flag that a change of a context affects to the update
// streams.
//
// One instance is built at start-up; copies come from rebind(). An instance keeps no state
// besides its stores and its sender, so one serves every thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/flags/feature_repository.hpp"
#include "database/targeting/context.hpp"
#include "logic/delivery/channels.hpp"
#include "logic/targeting/context_response.hpp"

namespace quorvel::logic {

// The flags that a context change affects are loaded and sent this many at a time.
inline constexpr std::size_t kContextBroadcastChunk = 200;

struct NewContext {
  std::string key;                   // stored as given
  std::vector<std::string> entries;  // the values, in any order
};

// Absent parts stay as they are.
struct ContextUpdate {
  std::optional<std::string> key;
  std::optional<std::vector<std::string>> entries;
};

// One page of a team's contexts and the number of all that match, whatever the paging.
struct ContextPageResponse {
  std::vector<ContextResponse> contexts;
  std::int64_t total = 0;
};

class ContextLogic {
 public:
  // `updates` carries the affected flags to the update streams and the cluster peers.
  ContextLogic(std::unique_ptr<db::ContextRepository> contexts,
               std::unique_ptr<db::FeatureRepository> features,
               logic::FeatureUpdates::Sender updates);

  // Reads: ids that are not UUIDs are refused with "Invalid UUID format" before anything is
  // read. Filters, order and paging are the store's; a blank key filter is the caller's to drop.

  // NotFound carrying the id when there is no such context.
  Result<ContextResponse> get_context(std::string_view id) const;
  Result<std::vector<ContextResponse>> list_team_contexts(
      std::string_view team_id, const std::optional<std::string>& key) const;
  // Pages count from 1: an earlier page is InvalidInput.
  Result<ContextPageResponse> list_team_contexts_page(std::string_view team_id,
                                                      const std::optional<std::string>& key,
                                                      std::int32_t page,
                                                      std::int32_t page_size) const;
  Result<ContextPageResponse> list_team_contexts_offset(std::string_view team_id,
                                                        const std::optional<std::string>& key,
                                                        std::int64_t offset,
                                                        std::int64_t limit) const;

  // Writes check the key and the values first (check_context_input); a team id that is not a
  // UUID is "Invalid UUID format", a context id that is not one is refused with the parser's
  // sentence. Each write is one transaction. After its commit, the flags it affects are
  // published (publish_features); the answer never depends on that.

  // A team that does not exist is NotFound; a key the team holds is RecordAlreadyExists.
  Result<ContextResponse> create_context(std::string_view team_id, const NewContext& context) const;
  // NotFound when there is no such context; a key that another context of the team holds is
  // RecordAlreadyExists.
  Result<ContextResponse> update_context(std::string_view id, const ContextUpdate& update) const;
  // NotFound when there is no such context.
  Result<void> delete_context(std::string_view id) const;

  // Sends one update per flag, in the order given, loading the flags 200 at a time and only
  // while the update channel has receivers. Ids of flags that no longer exist are skipped; a
  // chunk that cannot be loaded is logged and skipped. Never fails.
  void publish_features(std::span<const Uuid> feature_ids) const;

  // A copy over copies of both stores, with a sender of its own.
  std::unique_ptr<ContextLogic> rebind() const;

 private:
  std::unique_ptr<db::ContextRepository> contexts_;
  std::unique_ptr<db::FeatureRepository> features_;
  logic::FeatureUpdates::Sender updates_;
};

}  // namespace quorvel::logic
