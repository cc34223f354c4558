/*
 * Implements the read side of the feature service, plus the recording of stage changes and the
 * naming of actors. Requests arrive as text ids and unsigned paging numbers; helpers turn them
 * into typed, range-checked values, the repository is asked, and its rows are mapped to response
 * objects. Errors travel as Result values, and the first failing step ends the call, so the
 * repository is not reached with an id that did not parse. Stage changes differ in that they
 * write: the status and its activity entry share one transaction.
 */
#include "logic/flags/feature.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>
#include "core/text.hpp"

namespace quorvel::logic {
namespace {

// Used for a single feature's id, while the text below it serves the optional team filter; the two
// give different messages for the same kind of mistake.
constexpr std::string_view kInvalidFeatureId = "Invalid ID";
constexpr std::string_view kInvalidUuidFormat = "Invalid UUID format";

// Team ids of the team listings: the parser's own sentence tells the caller what is wrong.
Result<Uuid> parse_listing_team_id(std::string_view text) {
  auto id = Uuid::parse(text);
  if (!id) return fail(ServiceError::invalid_input(id.error()));
  return *id;
}

// Replaces the parser's own error with the caller's fixed message, unlike parse_listing_team_id,
// which passes the parser's text on.
Result<Uuid> parse_feature_uuid(std::string_view text, std::string_view message) {
  auto id = Uuid::parse(text);
  if (!id) return fail(ServiceError::invalid_input(std::string(message)));
  return *id;
}

// Absent means every team.
Result<std::optional<Uuid>> parse_optional_team_id(std::optional<std::string_view> text) {
  // Success with an empty optional, which is not the same as a failed Result. Text that is present
  // goes to the parser, even if it is empty.
  if (!text) return std::optional<Uuid>();
  auto id = parse_feature_uuid(*text, kInvalidUuidFormat);
  if (!id) return fail(std::move(id).error());
  return std::optional<Uuid>(*id);
}

// Paging values arrive unsigned; the store counts in signed 64 (offsets) and 32 (page numbers)
// bits, and a value beyond them is the caller's mistake, not a wrap into a negative one.
Result<std::int64_t> signed_paging_value(std::uint64_t value, std::string_view what) {
  // The limit is cast to unsigned so that both sides compare in the same type. 9223372036854775807
  // passes and the next higher value is refused; zero passes.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail(ServiceError::invalid_input(fmt::format("{} is too large", what)));
  return static_cast<std::int64_t>(value);
}

// The 32-bit counterpart of signed_paging_value: 2147483647 passes, 2147483648 is refused. Zero is
// let through, so no smallest page number is enforced here.
Result<std::int32_t> signed_page_value(std::uint32_t value, std::string_view what) {
  if (value > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
    return fail(ServiceError::invalid_input(fmt::format("{} is too large", what)));
  return static_cast<std::int32_t>(value);
}

// An absent value stays absent instead of getting a default, which leaves that choice to the
// repository call that receives it.
Result<std::optional<std::int32_t>> optional_page_value(std::optional<std::uint32_t> value,
                                                        std::string_view what) {
  if (!value) return std::optional<std::int32_t>();
  auto narrowed = signed_page_value(*value, what);
  if (!narrowed) return fail(std::move(narrowed).error());
  return std::optional<std::int32_t>(*narrowed);
}

// The checked arguments shared by the two page-numbered dashboard listings, pending approvals and
// active kill switches. An empty team selects every team; an empty page or per_page means that the
// caller gave none.
struct DashboardPages {
  std::optional<Uuid> team;
  std::optional<std::int32_t> page;
  std::optional<std::int32_t> per_page;
};

// Checks run in the order team, page number, page size, and the first failure is the one reported.
// A request with a bad team id and an oversized page hears only about the team id.
Result<DashboardPages> dashboard_pages(std::optional<std::string_view> team_id,
                                       std::optional<std::uint32_t> page,
                                       std::optional<std::uint32_t> per_page) {
  auto team = parse_optional_team_id(team_id);
  if (!team) return fail(std::move(team).error());
  auto page_number = optional_page_value(page, "Page number");
  if (!page_number) return fail(std::move(page_number).error());
  auto page_size = optional_page_value(per_page, "Page size");
  if (!page_size) return fail(std::move(page_size).error());
  return DashboardPages{.team = *team, .page = *page_number, .per_page = *page_size};
}

// A checked offset and limit in the signed type the repository takes. When it comes from
// offset_window, neither value is negative.
struct OffsetWindow {
  std::int64_t offset = 0;
  std::int64_t limit = 0;
};

// The offset is checked first, so it is the one named when both values are too large.
Result<OffsetWindow> offset_window(std::uint64_t offset, std::uint64_t limit) {
  auto first = signed_paging_value(offset, "Offset");
  if (!first) return fail(std::move(first).error());
  auto count = signed_paging_value(limit, "Limit");
  if (!count) return fail(std::move(count).error());
  return OffsetWindow{.offset = *first, .limit = *count};
}

// The repository filter holds the stage as its database text, not as the enum. No stage stays no
// stage, so an unset filter is not turned into a word.
std::optional<std::string> lifecycle_word(const std::optional<db::LifecycleStage>& stage) {
  if (!stage) return std::nullopt;
  return std::string(db::db_text(*stage));
}

// Takes the filters by value so that their strings and tags can be moved out. The fields
// flag_kind, external_key and code_refs are not set here; list_team_features_filtered_page adds
// them afterwards. A new field of FeatureListFilters has no effect on the listings until it is
// mapped here.
db::FeatureFilter feature_filter_from(FeatureListFilters filters) {
  return db::FeatureFilter{
      .search = std::move(filters.name),
      .feature_type = filters.feature_type,
      .lifecycle_stage = lifecycle_word(filters.lifecycle_stage),
      .include_archived = filters.include_archived,
      .stale = filters.stale,
      .owner = std::move(filters.owner),
      .expired = filters.expired,
      .tags = std::move(filters.tag),
      .dependency_status = std::move(filters.dependency_status),
      .approval_status = std::move(filters.approval_status),
  };
}

std::vector<FeatureResponse> feature_responses(const std::vector<db::Feature>& features) {
  std::vector<FeatureResponse> responses;
  responses.reserve(features.size());
  for (const auto& feature : features) responses.push_back(feature_row_to_response(feature));
  return responses;
}

// Lets a listing pass its repository result straight in: an error goes through unchanged, and rows
// go to the overload above, which keeps their order.
Result<std::vector<FeatureResponse>> feature_responses(Result<std::vector<db::Feature>> read) {
  if (!read) return fail(std::move(read).error());
  return feature_responses(*read);
}

// The total is taken over from the repository and not counted from the rows, since a page may hold
// fewer rows than match.
Result<FeaturePageResponse> feature_page_response(Result<db::FeaturePage> read) {
  if (!read) return fail(std::move(read).error());
  return FeaturePageResponse{.features = feature_responses(read->features), .total = read->total};
}

std::optional<std::string> optional_uuid_text(const std::optional<Uuid>& id) {
  if (!id) return std::nullopt;
  return id->to_string();
}

// Counts of the dashboard are small; one beyond 32 bits is pinned rather than wrapped.
std::int32_t dashboard_count(std::int64_t count) {
  // A count of 3000000000 becomes 2147483647. The check below does the same at the negative end.
  if (count > std::numeric_limits<std::int32_t>::max())
    return std::numeric_limits<std::int32_t>::max();
  if (count < std::numeric_limits<std::int32_t>::min())
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(count);
}

}  // namespace

// Ordered JSON keeps the keys in the order they are assigned here, so moving a line changes the
// order in the output.
nlohmann::ordered_json to_json(const RolloutMetricsResponse& metrics) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["averageTimeInPipeline"] = metrics.average_time_in_pipeline;
  out["approvalRate"] = metrics.approval_rate;
  out["featuresDeployedThisWeek"] = metrics.features_deployed_this_week;
  out["featuresDeployedLastWeek"] = metrics.features_deployed_last_week;
  out["deploymentChange"] = metrics.deployment_change;
  out["bottleneckStage"] = metrics.bottleneck_stage;
  out["bottleneckDuration"] = metrics.bottleneck_duration;
  out["totalPendingApprovals"] = metrics.total_pending_approvals;
  return out;
}

// Derives the dashboard's percentages from raw counts. Each division is guarded against a zero
// divisor, in which case the response keeps its default value. The percentages use the full
// counts; only the counts that are reported are pinned to 32 bits.
RolloutMetricsResponse rollout_metrics_response(const db::RolloutMetrics& metrics) {
  RolloutMetricsResponse response;
  const std::int64_t decided = metrics.deployed + metrics.rejected;
  // Three deployed and one rejected give 3 / 4 * 100 = 75. The casts come before the division, as
  // integer division would give 0.
  if (decided > 0)
    response.approval_rate =
        static_cast<double>(metrics.deployed) / static_cast<double>(decided) * 100.0;
  // Six deployments after four give (6 - 4) / 4 * 100 = 50, and three after four give -25. With
  // none last week there is no base to divide by, so any deployment this week counts as 100, and
  // none in both weeks leaves the default.
  if (metrics.last_week > 0)
    response.deployment_change = static_cast<double>(metrics.this_week - metrics.last_week) /
                                 static_cast<double>(metrics.last_week) * 100.0;
  else if (metrics.this_week > 0)
    response.deployment_change = 100.0;
  // Without an environment name the stage reads None, and without a waiting time the duration is
  // 0, so the response always holds a value for both.
  response.bottleneck_stage = metrics.environment_name.value_or("None");
  response.bottleneck_duration = metrics.avg_wait_hours.value_or(0.0);
  response.features_deployed_this_week = dashboard_count(metrics.this_week);
  response.features_deployed_last_week = dashboard_count(metrics.last_week);
  response.total_pending_approvals = dashboard_count(metrics.pending);
  return response;
}

// Maps one stored row to its response form: ids become text, the stored lifecycle word becomes a
// stage value, and staleness is worked out on each call from the row instead of being read from
// it. The dependencies list holds the ids of the flags this one depends on, not their keys.
FeatureResponse feature_row_to_response(const db::Feature& feature) {
  // Computed before the response is built because two of its fields need it. In the braced
  // initializer below, is_stale is evaluated ahead of stale_reasons, which moves the vector away;
  // the order of the two must stay so, or the flag would be read from a moved-from vector.
  auto stale_reasons = compute_stale_reasons(stale_reason_input(feature));
  std::vector<std::string> dependencies;
  dependencies.reserve(feature.dependencies.size());
  for (const auto& edge : feature.dependencies)
    dependencies.push_back(edge.depends_on_id.to_string());
  return FeatureResponse{
      .id = feature.id.to_string(),
      .key = feature.key,
      .description = feature.description,
      .feature_type = feature.feature_type,
      .enabled = feature.active,
      .created_at = feature.created_at,
      .kill_switch_enabled = feature.kill_switch_enabled,
      .kill_switch_activated_at = feature.kill_switch_activated_at,
      .rollback_scheduled_at = feature.rollback_scheduled_at,
      .emergency_override_reason = feature.emergency_override_reason,
      .emergency_override_expires_at = feature.emergency_override_expires_at,
      .emergency_override_actor_id = optional_uuid_text(feature.emergency_override_actor_id),
      .emergency_override_applied_at = feature.emergency_override_applied_at,
      .lifecycle_stage = db::lifecycle_stage_from_stored(feature.lifecycle_stage),
      .owner = feature.owner,
      .purpose = feature.purpose,
      .reference_url = feature.reference_url,
      .expires_at = feature.expires_at,
      .cleanup_reason = feature.cleanup_reason,
      .tags = feature.tags,
      .archived_at = feature.archived_at,
      .deprecated_at = feature.deprecated_at,
      .deprecation_notice = feature.deprecation_notice,
      .last_evaluated_at = feature.last_evaluated_at,
      .evaluation_count_7d = feature.evaluation_count_7d,
      .evaluation_count_30d = feature.evaluation_count_30d,
      .evaluation_count_90d = feature.evaluation_count_90d,
      .is_stale = !stale_reasons.empty(),
      .stale_reasons = std::move(stale_reasons),
      .dependencies = std::move(dependencies),
      .team_id = feature.team_id.to_string(),
      .flag_kind = feature.flag_kind,
      .flag_kind_source = feature.flag_kind_source,
      .flag_kind_confidence = feature.flag_kind_confidence,
  };
}

// Repositories and services passed as unique pointers belong to this object alone, while the
// judgment service and the pool are shared with other holders. Because of the unique pointers, a
// second instance has to be made through rebind.
FeatureLogic::FeatureLogic(std::unique_ptr<db::FeatureRepository> features,
                           std::unique_ptr<EnvironmentLogic> environments,
                           db::ActivityLogRepository activities, db::UserRepository users,
                           std::unique_ptr<StageApprovals> approvals, NotificationSender notify,
                           std::shared_ptr<const judgment::JudgmentService> judgments,
                           logic::FeatureUpdates::Sender updates, std::shared_ptr<db::Pool> pool)
    : features_(std::move(features)),
      environments_(std::move(environments)),
      activities_(std::move(activities)),
      users_(std::move(users)),
      approvals_(std::move(approvals)),
      notify_(std::move(notify)),
      judgments_(std::move(judgments)),
      updates_(std::move(updates)),
      pool_(std::move(pool)) {}

// The id is checked before the repository is asked, so malformed text ends as invalid input, and
// an error of the lookup itself is passed on as it is.
Result<FeatureResponse> FeatureLogic::get_feature(std::string_view id) const {
  auto feature_id = parse_feature_uuid(id, kInvalidFeatureId);
  if (!feature_id) return fail(std::move(feature_id).error());
  auto feature = features_->get_feature(*feature_id);
  if (!feature) return fail(std::move(feature).error());
  return feature_row_to_response(*feature);
}

// Asks for archived features explicitly, so this listing includes them; callers of the filtered
// variant decide that for themselves.
Result<std::vector<FeatureResponse>> FeatureLogic::list_team_features(
    std::string_view team_id, std::optional<std::string> name,
    std::optional<db::FeatureType> feature_type) const {
  return list_team_features_filtered(team_id, FeatureListFilters{.name = std::move(name),
                                                                 .feature_type = feature_type,
                                                                 .include_archived = true});
}

// More than one feature may come back, hence a list. The key is handed down as given, and the
// matching is left to the repository.
Result<std::vector<FeatureResponse>> FeatureLogic::find_features_by_key(
    std::string_view team_id, std::string_view key) const {
  auto team = parse_listing_team_id(team_id);
  if (!team) return fail(std::move(team).error());
  return feature_responses(features_->find_features_by_key_ignoring_case(*team, key));
}

// The shared path of the unpaged listings: list_team_features ends here too, so a change to the
// filter mapping reaches both.
Result<std::vector<FeatureResponse>> FeatureLogic::list_team_features_filtered(
    std::string_view team_id, FeatureListFilters filters) const {
  auto team = parse_listing_team_id(team_id);
  if (!team) return fail(std::move(team).error());
  return feature_responses(
      features_->list_team_features_filtered(*team, feature_filter_from(std::move(filters))));
}

// Page number and size go down as given once they fit 32 bits. A page of 0 is not refused here,
// and the offset is not computed here either.
Result<FeaturePageResponse> FeatureLogic::list_team_features_by_page(
    std::string_view team_id, std::optional<std::string> name,
    std::optional<db::FeatureType> feature_type, std::uint32_t page, std::uint32_t per_page) const {
  auto team = parse_listing_team_id(team_id);
  if (!team) return fail(std::move(team).error());
  auto page_number = signed_page_value(page, "Page number");
  if (!page_number) return fail(std::move(page_number).error());
  auto page_size = signed_page_value(per_page, "Page size");
  if (!page_size) return fail(std::move(page_size).error());
  return feature_page_response(features_->list_team_features_by_page(
      *team, std::move(name), feature_type, *page_number, *page_size));
}

// Equals the filtered page with only name and type set, archived features included and no page
// filters, so both share the same checks and the same query.
Result<FeaturePageResponse> FeatureLogic::list_team_features_with_offset(
    std::string_view team_id, std::optional<std::string> name,
    std::optional<db::FeatureType> feature_type, std::uint64_t offset, std::uint64_t limit) const {
  return list_team_features_filtered_page(
      team_id,
      FeatureListFilters{
          .name = std::move(name), .feature_type = feature_type, .include_archived = true},
      FeaturePageFilters{}, offset, limit);
}

Result<FeaturePageResponse> FeatureLogic::list_team_features_filtered_page(
    std::string_view team_id, FeatureListFilters filters, FeaturePageFilters page_filters,
    std::uint64_t offset, std::uint64_t limit) const {
  auto team = parse_listing_team_id(team_id);
  if (!team) return fail(std::move(team).error());
  auto window = offset_window(offset, limit);
  if (!window) return fail(std::move(window).error());
  // The general filters are mapped first and the page-only ones laid on top, as the mapping builds
  // a fresh filter and would lose values set earlier.
  auto filter = feature_filter_from(std::move(filters));
  filter.flag_kind = page_filters.flag_kind;
  filter.external_key = std::move(page_filters.external_key);
  filter.code_refs = page_filters.code_refs;
  return feature_page_response(features_->list_team_features_filtered_page(
      *team, std::move(filter), window->offset, window->limit));
}

// Takes a limit but no offset, so a caller cannot ask for a later page. The limit is still
// range-checked like that of the other listings.
Result<FeaturePageResponse> FeatureLogic::search_team_features_page(
    std::string_view team_id, const FeatureSearchFilters& filters, std::uint64_t limit) const {
  auto team = parse_listing_team_id(team_id);
  if (!team) return fail(std::move(team).error());
  auto count = signed_paging_value(limit, "Limit");
  if (!count) return fail(std::move(count).error());
  // Built by hand, since the search filters are a different type from the listing filters and are
  // copied, not moved, from a const reference. Fields not named here, such as search and
  // include_archived, keep the defaults of FeatureFilter.
  db::FeatureFilter filter{
      .feature_type = filters.feature_type,
      .lifecycle_stage = lifecycle_word(filters.lifecycle_stage),
      .stale = filters.stale,
      .owner = filters.owner,
      .expired = filters.expired,
      .tags = filters.tag,
      .dependency_status = filters.dependency_status,
      .approval_status = filters.approval_status,
      .flag_kind = filters.flag_kind,
  };
  return feature_page_response(
      features_->search_team_features_page(*team, std::move(filter), *count));
}

// Like the owner and growth reads below, this takes typed values and hands them straight on. The
// limit is already signed and is not checked here, so a negative one would reach the repository.
Result<std::vector<std::string>> FeatureLogic::list_popular_tags(
    const Uuid& team_id, const std::vector<std::string>& excluded, std::int64_t limit) const {
  return features_->list_popular_tags(team_id, excluded, limit);
}

Result<std::vector<std::string>> FeatureLogic::list_popular_owners(const Uuid& team_id,
                                                                   std::int64_t limit) const {
  return features_->list_popular_owners(team_id, limit);
}

// The interval word and the order of from and to are not checked here; both go to the repository
// as given.
Result<std::vector<db::FeatureGrowthRow>> FeatureLogic::feature_growth_series(
    Timestamp from, Timestamp to, std::string_view interval,
    const std::optional<Uuid>& team_id) const {
  return features_->feature_growth_series(from, to, interval, team_id);
}

// Without a team the count covers every team; a team id that does not parse is an error and does
// not widen the count.
Result<std::int64_t> FeatureLogic::count_features(std::optional<std::string_view> team_id) const {
  auto team = parse_optional_team_id(team_id);
  if (!team) return fail(std::move(team).error());
  return features_->count_features(*team);
}

// Reads the raw counts for one team or for all and leaves the arithmetic to
// rollout_metrics_response, which needs no repository.
Result<RolloutMetricsResponse> FeatureLogic::rollout_metrics(
    std::optional<std::string_view> team_id) const {
  auto team = parse_optional_team_id(team_id);
  if (!team) return fail(std::move(team).error());
  auto metrics = features_->rollout_metrics(*team);
  if (!metrics) return fail(std::move(metrics).error());
  return rollout_metrics_response(*metrics);
}

// Page-numbered form, where the page and its size may be absent; the paged form below takes an
// offset and a limit, both required.
Result<FeaturePageResponse> FeatureLogic::list_pending_approval_features(
    std::optional<std::string_view> team_id, std::optional<std::uint32_t> page,
    std::optional<std::uint32_t> per_page) const {
  auto pages = dashboard_pages(team_id, page, per_page);
  if (!pages) return fail(std::move(pages).error());
  return feature_page_response(
      features_->list_pending_approval_features(pages->team, pages->page, pages->per_page));
}

// Offset and limit are checked against 64 bits here, while the page-numbered form above checks
// against 32 bits.
Result<FeaturePageResponse> FeatureLogic::list_pending_approval_features_paged(
    std::optional<std::string_view> team_id, std::uint64_t offset, std::uint64_t limit) const {
  auto team = parse_optional_team_id(team_id);
  if (!team) return fail(std::move(team).error());
  auto window = offset_window(offset, limit);
  if (!window) return fail(std::move(window).error());
  return feature_page_response(
      features_->list_pending_approval_features_paged(*team, window->offset, window->limit));
}

// Checks its arguments through the same helper as the pending approvals, so both dashboard
// listings give the same messages for the same mistakes.
Result<FeaturePageResponse> FeatureLogic::list_active_kill_switches(
    std::optional<std::string_view> team_id, std::optional<std::uint32_t> page,
    std::optional<std::uint32_t> per_page) const {
  auto pages = dashboard_pages(team_id, page, per_page);
  if (!pages) return fail(std::move(pages).error());
  return feature_page_response(
      features_->list_active_kill_switches(pages->team, pages->page, pages->per_page));
}

// Same argument checks as list_pending_approval_features_paged; only the repository call differs.
Result<FeaturePageResponse> FeatureLogic::list_active_kill_switches_paged(
    std::optional<std::string_view> team_id, std::uint64_t offset, std::uint64_t limit) const {
  auto team = parse_optional_team_id(team_id);
  if (!team) return fail(std::move(team).error());
  auto window = offset_window(offset, limit);
  if (!window) return fail(std::move(window).error());
  return feature_page_response(
      features_->list_active_kill_switches_paged(*team, window->offset, window->limit));
}

// Makes a second, independent service object. The parts held by unique pointers cannot be copied
// and are cloned or rebound through their own methods; the rest is passed as copies, which for the
// pool means both objects draw on the same one. A new constructor parameter must be added here as
// well.
std::unique_ptr<FeatureLogic> FeatureLogic::rebind() const {
  // Copied in the order of the fields.
  return std::make_unique<FeatureLogic>(features_->clone_boxed(), environments_->rebind(),
                                        activities_, users_, approvals_->rebind_stage_approvals(), notify_,
                                        judgments_, updates_, pool_);
}

// Tries the sources in turn: the given name, then the user's first and last name, then the
// username. The first that is not blank after trimming wins, and without one the result is empty.
// The user is read only when the given name is no help.
std::optional<std::string> resolve_actor_display_name(const std::optional<std::string>& name,
                                                      const std::optional<Uuid>& user_id,
                                                      const FeatureLogic& service) {
  // A name of nothing but blanks counts as absent and falls through to the user lookup.
  if (name) {
    const auto trimmed = text::trim(*name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (!user_id) return std::nullopt;
  // Any failure, a missing user included, only means that no name is known.
  auto user = service.user_repository().get_by_id(*user_id);
  // The error is dropped on purpose, so a caller cannot tell a failed read from an unknown user.
  if (!user) return std::nullopt;
  const std::string full_name =
      fmt::format("{} {}", text::trim(user->first_name), text::trim(user->last_name));
  // The outer trim removes the joining space when one part is blank: first name Ada with an empty
  // last name gives "Ada " and then "Ada". With both blank only the space is left, which trims to
  // nothing and leads on to the username.
  const auto display = text::trim(full_name);
  if (!display.empty()) return std::string(display);
  const auto username = text::trim(user->username);
  if (!username.empty()) return std::string(username);
  return std::nullopt;
}

// Writes the status and its activity entry within the caller's transaction and returns the id of
// the entry. It neither begins nor commits: the caller must not commit after a failure, or a
// status change could be kept without its entry.
Result<Uuid> record_stage_change_in(db::Tx& tx, const db::ActivityLogRepository& activities,
                                    StageStatusWrite write, std::string_view status,
                                    const Uuid& stage_id, const Uuid& requester_id,
                                    db::NewActivity activity) {
  // Only a request passes the current time along. Any other value of write takes the approval
  // path, so a new StageStatusWrite value needs its own branch here.
  auto changed = write == StageStatusWrite::Requested
                     ? db::mark_stage_requested_in(tx, stage_id, status, requester_id, now())
                     : db::mark_stage_approved_in(tx, stage_id, status, requester_id);
  if (!changed) return fail(std::move(changed).error());
  // The write itself succeeded but reported false, which is answered as an unknown stage.
  // Returning here keeps an activity from being logged for it.
  if (!*changed) return fail(ServiceError::not_found(stage_id));
  auto stored = activities.log_activity_in(tx, std::move(activity));
  if (!stored) return fail(std::move(stored).error());
  return stored->id;
}

// The standalone form, which runs record_stage_change_in in a transaction of its own. Code that
// already has a transaction open should call the other one, so that its writes commit together
// with these.
Result<Uuid> record_stage_change(const FeatureLogic& service, StageStatusWrite write,
                                 std::string_view status, const Uuid& stage_id,
                                 const Uuid& requester_id, db::NewActivity activity) {
  auto tx = service.pool()->begin();
  if (!tx) return fail(std::move(tx).error());
  auto recorded = record_stage_change_in(*tx, service.activity_log(), write, status, stage_id,
                                         requester_id, std::move(activity));
  // Returns the error before the commit is reached, so neither write is committed by this
  // function.
  if (!recorded) return recorded;
  // The id is handed out only after the commit has succeeded; a failed commit returns its error in
  // place of the id already obtained.
  if (auto committed = tx->commit(); !committed) return fail(std::move(committed).error());
  return recorded;
}

}  // namespace quorvel::logic
