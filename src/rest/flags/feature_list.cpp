/*
 * Turns list queries into pages of flags, for one team or across teams. Both paths decode and
 * validate the whole query first, then check access, then read the page, so a malformed query is
 * refused without loading flags. The team list gets its flags together with their code reference
 * counts; the overviews load the stages of the page's flags in a second call and join them by id.
 * Both end in `serialize_features_page`, where the state of `CodeRefCount` decides how the count
 * appears.
 */
#include "rest/flags/feature_list.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "database/flags/feature_vocabulary.hpp"
#include "logic/flags/feature.hpp"
#include "logic/flags/flag_kind_filter.hpp"
#include "logic/integrations/jira/jira_events.hpp"
#include "rest/access/access.hpp"
#include "rest/flags/feature_shared.hpp"

namespace quorvel::rest {
namespace {

// Both bounds apply to the team list and to the overviews alike; a query without a limit gets a
// page of 50.
constexpr std::int64_t kFeatureListDefaultLimit = 50;
constexpr std::int64_t kFeatureListMaxLimit = 200;

// An enumeration given in the query: exactly one of its JSON words, else the query is refused
// as undecodable, in the words the other query refusals use.
template <class Word>
std::expected<std::optional<Word>, ApiError> query_word(
    const QueryParams& query, std::string_view key,
    json::Decoded<Word> (*read)(const json::Json&)) {
  // There are three outcomes: an absent key gives success with no value, a known word gives
  // success with that word, and anything else, the empty text included if it is not a listed word,
  // gives an error.
  const auto raw = query.text(key);
  if (!raw) return std::optional<Word>();
  // The raw text is wrapped as a JSON string so that the reader used for JSON values can be used
  // here, which keeps one list of accepted words for both.
  auto word = read(json::Json(std::string(*raw)));
  if (!word) {
    return std::unexpected(ApiError::invalid_input(
        fmt::format("Failed to deserialize query string: {}: {}", key, word.error())));
  }
  return std::optional<Word>(*word);
}

// The text is copied because the parsed query is local to the decoder, while the decoded filters
// outlive it.
std::optional<std::string> query_text(const QueryParams& query, std::string_view key) {
  const auto raw = query.text(key);
  if (!raw) return std::nullopt;
  return std::string(*raw);
}

// The query of the team's flag list, decoded strictly: a value of the wrong type, an
// enumeration word outside its list or a repeated key refuses the whole query.
struct FeatureListQuery {
  // `flag_kind` and `external_key` stay raw text here, as they have syntax rules of their own that
  // `list_features` applies later; the members of `filters` are ready for use.
  logic::FeatureListFilters filters;
  std::optional<std::string> flag_kind;
  std::optional<std::string> external_key;
  std::optional<bool> code_refs;
  PageBounds bounds;
};

std::expected<FeatureListQuery, ApiError> decode_feature_list_query(std::string_view raw) {
  auto query = QueryParams::parse(raw);
  if (!query) return std::unexpected(std::move(query.error()));
  FeatureListQuery decoded;
  auto& filters = decoded.filters;

  auto feature_type = query_word(*query, "featureType", db::read_feature_type);
  if (!feature_type) return std::unexpected(std::move(feature_type.error()));
  filters.feature_type = *feature_type;
  auto lifecycle_stage = query_word(*query, "lifecycleStage", db::read_lifecycle_stage);
  if (!lifecycle_stage) return std::unexpected(std::move(lifecycle_stage.error()));
  filters.lifecycle_stage = *lifecycle_stage;

  // The three targets share one optional type, so one loop can fill them through pointers. An
  // absent key leaves its target without a value, which stays distinct from `false`: no `stale` is
  // no condition, `stale=false` is a condition.
  for (auto [key, target] : {std::pair{"stale", &filters.stale},
                             std::pair{"expired", &filters.expired},
                             std::pair{"codeRefs", &decoded.code_refs}}) {
    auto value = query->boolean(key);
    if (!value) return std::unexpected(std::move(value.error()));
    *target = *value;
  }
  // Unlike the three above, this one has no "not given" state: leaving it out means the same as
  // `false`, so archived flags must be asked for.
  auto include_archived = query->boolean("includeArchived");
  if (!include_archived) return std::unexpected(std::move(include_archived.error()));
  filters.include_archived = include_archived->value_or(false);

  auto bounds = page_bounds(*query, kFeatureListDefaultLimit, kFeatureListMaxLimit);
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  decoded.bounds = *bounds;

  // Texts are taken as given: not trimmed, an empty one is a search for the empty text.
  filters.name = query_text(*query, "name");
  filters.owner = query_text(*query, "owner");
  filters.tag = query_text(*query, "tag");
  filters.dependency_status = query_text(*query, "dependencyStatus");
  filters.approval_status = query_text(*query, "approvalStatus");
  decoded.flag_kind = query_text(*query, "flagKind");
  decoded.external_key = query_text(*query, "externalKey");
  return decoded;
}

// Surrounding white space is ignored.
std::expected<db::FlagKindFilter, ApiError> list_flag_kind_filter(std::string_view text) {
  auto filter = logic::parse_flag_kind_filter(text::trim(text));
  if (!filter) return std::unexpected(ApiError::invalid_input(std::move(filter.error())));
  return *filter;
}

http::HandlerResult list_features(http::RequestContext& context) {
  const auto& app = context.app();
  auto query = decode_feature_list_query(context.request().query);
  if (!query) return std::unexpected(std::move(query.error()));
  auto team_id = parse_id(context.param("team_id").value_or(""), "team_id");
  if (!team_id) return std::unexpected(std::move(team_id.error()));

  logic::FeaturePageFilters page_filters{.code_refs = query->code_refs};
  // The test is for presence, not for content: an empty `flagKind` counts as given and goes
  // through the parser instead of being dropped.
  if (query->flag_kind) {
    auto kind = list_flag_kind_filter(*query->flag_kind);
    if (!kind) return std::unexpected(std::move(kind.error()));
    page_filters.flag_kind = *kind;
  }
  if (query->external_key) {
    // The validated key replaces the raw text, so the filter holds the form that the validator
    // returns, not necessarily what the client sent.
    auto key = logic::validate_jira_issue_key(*query->external_key);
    if (!key) return std::unexpected(ApiError::from(std::move(key.error())));
    page_filters.external_key = std::move(*key);
  }

  // Nothing is read before the caller is known to be allowed in the team.
  if (auto allowed = require_authenticated_user(context, logic::ResourceKind::Feature, *team_id);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }

  // The filters are moved out of the query here and must not be read afterwards; the bounds are
  // left in place because the answer repeats them.
  auto page = app.features->list_features_page(*team_id, std::move(query->filters),
                                               std::move(page_filters), query->bounds.offset,
                                               query->bounds.limit);
  if (!page) return std::unexpected(ApiError::from(std::move(page.error())));

  std::vector<ListedFeature> items;
  items.reserve(page->features.size());
  for (std::size_t i = 0; i < page->features.size(); ++i) {
    CodeRefCount count = nullptr;
    // The counts run parallel to the flags, so entry `i` of one belongs to entry `i` of the other.
    // Without any counts each flag keeps the null set above and shows `"codeRefCount": null`,
    // which differs from a count of 0.
    if (page->code_ref_counts) count = (*page->code_ref_counts)[i];
    items.push_back(
        ListedFeature{.feature = std::move(page->features[i]), .code_ref_count = count});
  }
  return serialize_features_page(std::move(items), query->bounds, page->total);
}

// --- The cross-team overviews -------------------------------------------------------------------

enum class FeatureOverview { ActiveKillSwitches, PendingApprovals };

// The two overviews differ only in which page they ask for, so both handlers come through here and
// an added check holds for both.
http::HandlerResult list_feature_overview(http::RequestContext& context,
                                          FeatureOverview overview) {
  const auto& app = context.app();
  auto query = QueryParams::parse(context.request().query);
  if (!query) return std::unexpected(std::move(query.error()));
  auto bounds = page_bounds(*query, kFeatureListDefaultLimit, kFeatureListMaxLimit);
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  auto team = query_team_id(*query);
  if (!team) return std::unexpected(std::move(team.error()));
  const std::optional<Uuid> team_id = *team;

  // Without a team only system administrators pass.
  if (auto allowed = require_authenticated_user(context, logic::ResourceKind::Feature, team_id);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }

  // `team_text` is a view into `team_word`, so the string has to live until the page is read. No
  // team is passed as `nullopt` and not as an empty text, which would be a team filter with an
  // empty id.
  const std::string team_word = team_id ? team_id->to_string() : std::string();
  const std::optional<std::string_view> team_text =
      team_id ? std::optional<std::string_view>(team_word) : std::nullopt;
  const auto offset = static_cast<std::uint64_t>(bounds->offset);
  const auto limit = static_cast<std::uint64_t>(bounds->limit);
  auto page = overview == FeatureOverview::ActiveKillSwitches
                  ? app.features->list_active_kill_switches_paged(team_text, offset, limit)
                  : app.features->list_pending_approval_features_paged(team_text, offset, limit);
  if (!page) return std::unexpected(ApiError::from(std::move(page.error())));

  // The flags carry their ids as text, while the stage lookup needs parsed ones. The order is
  // kept, so `ids[i]` belongs to `page->features[i]` in the loop below; a single unreadable id
  // refuses the whole page.
  std::vector<Uuid> ids;
  ids.reserve(page->features.size());
  for (const auto& feature : page->features) {
    auto id = parse_id(feature.id, "feature id");
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(*id);
  }
  // The stages of all flags on the page come from one call, so a page of 200 flags does not take
  // 200 stage reads.
  auto stages = app.features->load_stages_of_features(ids);
  if (!stages) return std::unexpected(ApiError::from(std::move(stages.error())));

  // A flag with no entry in the stage map is laid out from this shared empty list, so it answers
  // an empty stage list instead of failing the page.
  static const std::vector<db::FeatureStageRow> kNoStages;
  std::vector<ListedFeature> items;
  items.reserve(page->features.size());
  for (std::size_t i = 0; i < page->features.size(); ++i) {
    const auto found = stages->stages.find(ids[i]);
    auto layout =
        lay_out_stages(found == stages->stages.end() ? kNoStages : found->second,
                       stages->environments);
    if (!layout) return std::unexpected(std::move(layout.error()));
    auto& feature = page->features[i];
    // Only the stages are taken from the layout; the relationships it also computes are not part
    // of an overview.
    feature.stages = std::move(layout->stages);
    // `code_ref_count` is left at its default, the first alternative of the variant, and that is
    // what keeps the key out of the overviews.
    items.push_back(ListedFeature{.feature = std::move(feature)});
  }
  return serialize_features_page(std::move(items), *bounds, page->total);
}

http::HandlerResult active_kill_switches(http::RequestContext& context) {
  return list_feature_overview(context, FeatureOverview::ActiveKillSwitches);
}

http::HandlerResult pending_approvals(http::RequestContext& context) {
  return list_feature_overview(context, FeatureOverview::PendingApprovals);
}

}  // namespace

http::Response serialize_features_page(std::vector<ListedFeature> items, const PageBounds& bounds,
                                       std::int64_t total) {
  nlohmann::ordered_json documents = nlohmann::ordered_json::array();
  // The JSON type has no reserve of its own, so it is called on the array underneath.
  documents.get_ref<nlohmann::ordered_json::array_t&>().reserve(items.size());
  for (auto& item : items) {
    auto document = logic::to_json(item.feature);
    // A count of 12 is written as 12, a null as `null`, and the empty alternative writes no key at
    // all. The document is an ordered one, so a key added after `to_json` comes last, as the
    // header promises.
    std::visit(
        [&](const auto& count) {
          using Count = std::decay_t<decltype(count)>;
          if constexpr (!std::is_same_v<Count, std::monostate>) document["codeRefCount"] = count;
        },
        item.code_ref_count);
    documents.push_back(std::move(document));
  }
  return http::Response::json(200, page_answer(std::move(documents), bounds, total));
}

std::vector<http::Route> feature_list_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/teams/{team_id}/features",
       .operation = "list_features",
       .handler = list_features},
      {.method = "GET",
       .pattern = "/api/v1/features/active-kill-switches",
       .operation = "active_kill_switches",
       .handler = active_kill_switches},
      {.method = "GET",
       .pattern = "/api/v1/features/pending-approvals",
       .operation = "pending_approvals",
       .handler = pending_approvals},
  };
}

}  // namespace quorvel::rest
