#include "logic/targeting/context.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "logic/delivery/feature_full_reads.hpp"
#include "logic/targeting/context_tx.hpp"  // check_context_input
#include "wire/feature_update.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kContextLogicLogTarget = "cindral_backend::logic::context";

// The reads and the creation answer one fixed sentence for a malformed id.
Result<Uuid> parse_context_service_uuid(std::string_view text) {
  auto id = Uuid::parse(text);
  if (!id) return fail(ServiceError::invalid_input("Invalid UUID format"));
  return *id;
}

// The change and the deletion tell the caller what is wrong with the text.
Result<Uuid> parse_context_service_id(std::string_view text) {
  auto id = Uuid::parse(text);
  if (!id) return fail(ServiceError::invalid_input(std::move(id).error()));
  return *id;
}

ContextPageResponse context_page_response(db::ContextPage page) {
  return ContextPageResponse{.contexts = to_context_responses(std::move(page.contexts)),
                             .total = page.total};
}

}  // namespace

ContextLogic::ContextLogic(std::unique_ptr<db::ContextRepository> contexts,
                           std::unique_ptr<db::FeatureRepository> features,
                           logic::FeatureUpdates::Sender updates)
    : contexts_(std::move(contexts)),
      features_(std::move(features)),
      updates_(std::move(updates)) {}

Result<ContextResponse> ContextLogic::get_context(std::string_view id) const {
  auto context_id = parse_context_service_uuid(id);
  if (!context_id) return fail(std::move(context_id).error());
  auto context = contexts_->get_context_by_id(*context_id);
  if (!context) return fail(std::move(context).error());
  return to_context_response(std::move(*context));
}

Result<std::vector<ContextResponse>> ContextLogic::list_team_contexts(
    std::string_view team_id, const std::optional<std::string>& key) const {
  auto team = parse_context_service_uuid(team_id);
  if (!team) return fail(std::move(team).error());
  auto contexts = contexts_->get_contexts(*team, key);
  if (!contexts) return fail(std::move(contexts).error());
  return to_context_responses(std::move(*contexts));
}

Result<ContextPageResponse> ContextLogic::list_team_contexts_page(
    std::string_view team_id, const std::optional<std::string>& key, std::int32_t page,
    std::int32_t page_size) const {
  auto team = parse_context_service_uuid(team_id);
  if (!team) return fail(std::move(team).error());
  auto found = contexts_->get_contexts_paginated(*team, key, page, page_size);
  if (!found) return fail(std::move(found).error());
  return context_page_response(std::move(*found));
}

Result<ContextPageResponse> ContextLogic::list_team_contexts_offset(
    std::string_view team_id, const std::optional<std::string>& key, std::int64_t offset,
    std::int64_t limit) const {
  auto team = parse_context_service_uuid(team_id);
  if (!team) return fail(std::move(team).error());
  auto found = contexts_->get_contexts_with_offset(*team, key, offset, limit);
  if (!found) return fail(std::move(found).error());
  return context_page_response(std::move(*found));
}

Result<ContextResponse> ContextLogic::create_context(std::string_view team_id,
                                                     const NewContext& context) const {
  if (auto valid = check_context_input(context.key, context.entries); !valid) {
    return fail(std::move(valid).error());
  }
  auto team = parse_context_service_uuid(team_id);
  if (!team) return fail(std::move(team).error());
  auto creation = contexts_->create_context(*team, context.key, context.entries);
  if (!creation) return fail(std::move(creation).error());
  publish_features(creation->affected_features);
  return to_context_response(std::move(creation->created));
}

Result<ContextResponse> ContextLogic::update_context(std::string_view id,
                                                     const ContextUpdate& update) const {
  if (auto valid = check_context_input(update.key, update.entries); !valid) {
    return fail(std::move(valid).error());
  }
  auto context_id = parse_context_service_id(id);
  if (!context_id) return fail(std::move(context_id).error());
  auto revision = contexts_->update_context(*context_id, update.key, update.entries);
  if (!revision) return fail(std::move(revision).error());
  publish_features(revision->affected_features);
  return to_context_response(std::move(revision->after));
}

Result<void> ContextLogic::delete_context(std::string_view id) const {
  auto context_id = parse_context_service_id(id);
  if (!context_id) return fail(std::move(context_id).error());
  auto removal = contexts_->delete_context(*context_id);
  if (!removal) return fail(std::move(removal).error());
  publish_features(removal->affected_features);
  return {};
}

void ContextLogic::publish_features(std::span<const Uuid> feature_ids) const {
  for (std::size_t start = 0; start < feature_ids.size(); start += kContextBroadcastChunk) {
    // With nobody listening nothing is loaded: later subscribers load the flags themselves.
    if (updates_.receiver_count() == 0) return;
    const auto chunk =
        feature_ids.subspan(start, std::min(kContextBroadcastChunk, feature_ids.size() - start));
    auto loaded = features_->list_features_by_ids(chunk);
    if (!loaded) {
      log::get(kContextLogicLogTarget)
          ->warn("Failed to load features for context update broadcast: {}", loaded.error());
      continue;
    }
    // The store answers in no defined order; each flag goes out once, in the order of the ids.
    std::unordered_map<Uuid, db::Feature> by_id;
    for (auto& feature : *loaded) by_id.insert_or_assign(feature.id, std::move(feature));
    std::vector<db::Feature> ordered;
    ordered.reserve(by_id.size());
    for (const Uuid& id : chunk) {
      auto found = by_id.find(id);
      if (found == by_id.end()) continue;
      ordered.push_back(std::move(found->second));
      by_id.erase(found);
    }
    // Mapped together, so the chunk costs a fixed number of reads whatever its size.
    auto mapped = build_snapshot_features(*features_, std::move(ordered));
    if (!mapped) {
      log::get(kContextLogicLogTarget)
          ->warn("Failed to map features for context update broadcast: {}", mapped.error());
      continue;
    }
    for (cindral::FeatureFull& full : *mapped) updates_.send(wire::upsert_update(std::move(full)));
  }
}

std::unique_ptr<ContextLogic> ContextLogic::rebind() const {
  return std::make_unique<ContextLogic>(contexts_->rebind(), features_->clone_boxed(), updates_);
}

}  // namespace quorvel::logic
