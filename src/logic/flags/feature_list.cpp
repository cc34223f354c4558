// The flag list pages of FeatureLogic.
#include "logic/flags/feature_list.hpp"

#include <utility>

#include "core/unicode_case.hpp"
#include "database/flags/feature_list.hpp"
#include "database/flags/feature_listing.hpp"
#include "logic/flags/feature.hpp"

namespace quorvel::logic {
namespace {

// The store's filter from the listing's: the lifecycle stage as its stored word, tags and the
// approval status lower-cased (stored tags are compared lower-cased too; request statuses are
// stored in lower case).
db::FeatureFilter flag_list_filter(FeatureListFilters filters, FeaturePageFilters page_filters) {
  db::FeatureFilter filter{
      .search = std::move(filters.name),
      .feature_type = filters.feature_type,
      .include_archived = filters.include_archived,
      .stale = filters.stale,
      .owner = std::move(filters.owner),
      .expired = filters.expired,
      .dependency_status = std::move(filters.dependency_status),
      .flag_kind = page_filters.flag_kind,
      .external_key = std::move(page_filters.external_key),
      .code_refs = page_filters.code_refs,
  };
  if (filters.lifecycle_stage) filter.lifecycle_stage = std::string(db::db_text(*filters.lifecycle_stage));
  // Both sides of the comparison need the same case: a filter of "Beta" becomes "beta" here, and
  // the switch below asks the store to ignore case in the stored tags.
  if (filters.tag) {
    filter.tags = text::unicode_lower(*filters.tag);
    filter.tags_ignore_case = true;
  }
  if (filters.approval_status) filter.approval_status = text::unicode_lower(*filters.approval_status);
  return filter;
}

}  // namespace

// Reads one page of flags, then counts code references for just the flags on that page. If either
// read fails the whole call fails, so a page is not returned with its counts silently left out.
Result<FeatureListPage> FeatureLogic::list_features_page(const Uuid& team_id,
                                                         FeatureListFilters filters,
                                                         FeaturePageFilters page_filters,
                                                         std::int64_t offset,
                                                         std::int64_t limit) const {
  auto page = features_->list_team_features_filtered_page(
      team_id, flag_list_filter(std::move(filters), std::move(page_filters)), offset, limit);
  if (!page) return fail(std::move(page).error());

  // The ids keep the page's order, which the counts below depend on.
  std::vector<Uuid> ids;
  ids.reserve(page->features.size());
  for (const auto& feature : page->features) ids.push_back(feature.id);
  auto counts = db::CodeRefRepository(pool_).count_feature_references(team_id, ids);
  if (!counts) return fail(std::move(counts).error());

  FeatureListPage answer{.total = page->total};
  answer.features.reserve(page->features.size());
  for (const auto& feature : page->features) {
    answer.features.push_back(feature_row_to_response(feature));
  }
  // The count read can succeed and still hold no counts. The answer's list then stays absent,
  // which is different from a list of zeros.
  if (*counts) {
    auto& listed = answer.code_ref_counts.emplace();
    listed.reserve(ids.size());
    // Walking the ids rather than the map gives one count per flag at the flag's own position: for
    // flags A, B and C with counts of 3 for A and 1 for C, the list is 3, 0, 1.
    for (const auto& id : ids) {
      const auto found = (*counts)->find(id);
      listed.push_back(found == (*counts)->end() ? 0 : found->second);
    }
  }
  return answer;
}

// One query serves all the requested flags. A flag for which no row comes back has no entry in
// `stages`, so callers must allow for a missing key.
Result<StagesOfFeatures> FeatureLogic::load_stages_of_features(
    std::span<const Uuid> feature_ids) const {
  auto rows = db::list_stages_with_environments(*pool_, feature_ids);
  if (!rows) return fail(std::move(rows).error());
  StagesOfFeatures answer;
  for (auto& row : *rows) {
    // Stages can share an environment, so it is converted only the first time its id appears; a
    // stage without one adds nothing here.
    if (row.environment && !answer.environments.contains(row.environment->id)) {
      answer.environments.emplace(row.environment->id,
                                  environment_row_to_response(*row.environment));
    }
    // Within each flag the stages keep the order in which the store returned them.
    answer.stages[row.stage.feature_id].push_back(std::move(row.stage));
  }
  return answer;
}

}  // namespace quorvel::logic
