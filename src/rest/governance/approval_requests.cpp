/*
 * Turns HTTP calls into approval actions and listing reads, and answers with JSON text built in a
 * string. Approve, reject and cancel share act_on_request, which reads the input, runs the action
 * and lets answer_after_action gather the votes, policy, risk and reach around the request that
 * came back. The listing checks query, path and access, then hands over to approval_request_page,
 * which gathers the data of the whole page before it writes an item. Both paths end in
 * write_approval_request and keep no state here between calls.
 */
#include "rest/governance/approval_requests.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode_case.hpp"
#include "logic/governance/approval.hpp"
#include "logic/governance/approval_request_reads.hpp"
#include "rest/access/access.hpp"
#include "rest/access/caller.hpp"
#include "rest/governance/approval_request_response.hpp"
#include "rest/json_body.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

// 50 requests unless asked, never more than 200: each comes with its votes, policy and diff.
constexpr std::int64_t kDefaultApprovalPageSize = 50;
constexpr std::int64_t kMaxApprovalPageSize = 200;

// The position in this list is the index used on the decoded fields below, so a new key belongs at
// the end or the index must change with it.
constexpr std::string_view kApprovalActionFields[] = {"comment"};

// The comment of an approve or reject, also sent as a one-element array.
json::Decoded<std::optional<std::string>> decode_approval_action_request(const json::Json& body) {
  auto fields = json::record_fields(body, "ApprovalActionRequest", kApprovalActionFields);
  if (!fields) return std::unexpected(std::move(fields.error()));
  // A null pointer means the key was not sent, which is accepted as no comment. A key that was
  // sent goes through the typed read, which can still refuse it.
  if ((*fields)[0] == nullptr) return std::optional<std::string>();
  return json::read<std::optional<std::string>>(*(*fields)[0]);
}

// The listing's own filter reader, milder than parse_approval_status: empty pieces are passed
// over, and a refused piece is named as the caller wrote it. None when no piece remains.
std::expected<std::optional<std::vector<db::ApprovalRequestStatus>>, ApiError>
listing_status_filter(const QueryParams& query) {
  const auto text = query.text("statuses");
  if (!text) return std::nullopt;
  std::vector<db::ApprovalRequestStatus> statuses;
  // The bound is `<=` so that the piece after a trailing comma is visited too. In "approved," the
  // comma sits at 8, start becomes 9, which equals the size, and the last, empty piece is skipped.
  // Without a further comma the piece runs to the end and start becomes size + 1, which ends the
  // loop.
  for (std::size_t start = 0; start <= text->size();) {
    std::size_t comma = text->find(',', start);
    if (comma == std::string_view::npos) comma = text->size();
    const std::string_view piece = text::trim(text->substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    // Only the lookup uses the lower-case form, so "Approved" and "approved" mean the same while
    // the error below can still quote the original piece. The first unknown word refuses the whole
    // filter.
    auto status = logic::approval_status_of_filter_word(text::unicode_lower(piece));
    if (!status) {
      return std::unexpected(
          ApiError::invalid_input("invalid approval status: " + std::string(piece)));
    }
    statuses.push_back(*status);
  }
  // A text such as "," leaves nothing to filter by. Returning none means no filter was given; an
  // empty list would instead be handed on as a filter with no status in it.
  if (statuses.empty()) return std::nullopt;
  return statuses;
}

// The request as it stands after the action, with what can be read of it. The action is
// stored by now, so a read that fails here must not turn the answer into an error: a client
// would retry an action that already happened and meet a refusal. What cannot be read is
// shown empty (votes) or null (policy), and the failure is logged.
std::string answer_after_action(const logic::ApprovalRequestReads& reads,
                                const db::ApprovalRequest& request) {
  const auto logger = log::get(logic::kApprovalLogTarget);
  std::vector<db::ApprovalVote> votes;
  if (auto listed = reads.list_votes(request.id)) {
    votes = std::move(*listed);
  } else {
    logger->warn("Could not load votes of approval request {}: {}", request.id, listed.error());
  }
  std::optional<db::ApprovalPolicy> policy;
  if (auto loaded = reads.get_policy(request.policy_id)) {
    policy = std::move(*loaded);
  } else {
    logger->warn("Could not load approval policy {}: {}", request.policy_id, loaded.error());
  }
  const std::vector<Uuid> ids = {request.id};
  // The loader takes a list of ids and returns a map, so one request is passed as a list of one.
  // There is no error to check here: an id missing from the map shows as a null `aiRisk`.
  auto risks = reads.load_ai_risk_assessments(ids);
  std::optional<logic::AiRiskSummary> ai_risk;
  if (auto found = risks.find(request.id); found != risks.end()) ai_risk = std::move(found->second);
  std::optional<std::int64_t> reachable;
  // The count is loaded only when the request calls for it. Otherwise, or when the map lacks the
  // request, `reachable` stays empty, and required_approvals_effective treats that as unknown
  // rather than as zero.
  if (logic::needs_reachable_count(request)) {
    auto counts = reads.count_reachable_approvals(std::span(&request, 1));
    if (auto found = counts.find(request.id); found != counts.end()) reachable = found->second;
  }
  std::string body;
  json::Writer out(body);
  write_approval_request(out, request, votes, policy, ai_risk, reachable);
  return body;
}

enum class ApprovalAction { Approve, Reject, Cancel };

// The order of the checks decides which error a caller sees when several things are wrong: body
// first, then the caller's identity, then the path id. The action runs only after these have
// passed, and whether this user may act on this request is not checked here but left to the
// service call.
http::HandlerResult act_on_request(http::RequestContext& context, ApprovalAction action) {
  const auto& app = context.app();
  std::optional<std::string> comment;
  // Cancel carries no comment, so its body is not read at all and cannot cause a refusal.
  if (action != ApprovalAction::Cancel) {
    auto body = read_json_body(context.request(), decode_approval_action_request,
                               /*accept_sequence=*/true);
    if (!body) return std::unexpected(std::move(body.error()));
    comment = std::move(*body);
  }
  auto caller = require_caller(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  auto request_id = path_uuid(context, "id", "invalid request_id");
  if (!request_id) return std::unexpected(std::move(request_id.error()));

  // The lambda lets `acted` be initialised once from whichever call is chosen. Cancel breaks out
  // of the switch to the return below it, so every path returns a value; a new action without its
  // own case would also end up cancelling. The comment is moved in at most one branch.
  Result<db::ApprovalRequest> acted = [&] {
    switch (action) {
      case ApprovalAction::Approve:
        return app.approvals->approve_request(*request_id, caller->user_id, std::move(comment));
      case ApprovalAction::Reject:
        return app.approvals->reject_request(*request_id, caller->user_id, std::move(comment));
      case ApprovalAction::Cancel:
        break;
    }
    return app.approvals->cancel_request(*request_id, caller->user_id);
  }();
  if (!acted) return std::unexpected(ApiError::from(std::move(acted.error())));
  // From here on the answer is 200, whatever the follow-up reads do, because the action has
  // succeeded.
  return http::Response::text(200, answer_after_action(*app.approval_requests, *acted),
                              "application/json");
}

// A route handler receives only the context, so this and the next two functions each fix one
// action for the shared code.
http::HandlerResult approve_request(http::RequestContext& context) {
  return act_on_request(context, ApprovalAction::Approve);
}

http::HandlerResult reject_request(http::RequestContext& context) {
  return act_on_request(context, ApprovalAction::Reject);
}

http::HandlerResult cancel_request(http::RequestContext& context) {
  return act_on_request(context, ApprovalAction::Cancel);
}

// Paging, team id and status filter are parsed before the access check, so a malformed request
// gets its input error even from a caller who would be refused. The team id has to come first in
// any case, since access is checked against that team.
http::HandlerResult list_approval_requests(http::RequestContext& context) {
  const auto& app = context.app();
  auto query = QueryParams::parse(context.request().query);
  if (!query) return std::unexpected(std::move(query.error()));
  auto bounds = page_bounds(*query, kDefaultApprovalPageSize, kMaxApprovalPageSize);
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  auto team_id = path_uuid(context, "team_id", "invalid team_id");
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  auto statuses = listing_status_filter(*query);
  if (!statuses) return std::unexpected(std::move(statuses.error()));
  // This must stay ahead of the page read, which loads the team's requests without asking who
  // wants them.
  if (auto allowed =
          require_authenticated_user(context, logic::ResourceKind::ApprovalRequest, *team_id);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }

  auto page = approval_request_page(*app.approval_requests, *team_id, *statuses, *bounds);
  // Only the underlying error reaches the client; the step that failed is dropped here.
  if (!page) return std::unexpected(ApiError::from(std::move(page.error().error)));
  return http::Response::text(200, std::move(*page), "application/json");
}

}  // namespace

std::expected<std::string, ApprovalPageFailure> approval_request_page(
    const logic::ApprovalRequestReads& reads, const Uuid& team_id,
    const std::optional<std::vector<db::ApprovalRequestStatus>>& statuses,
    const PageBounds& bounds) {
  auto page = reads.list_team_requests(team_id, statuses, bounds.offset, bounds.limit);
  if (!page) {
    return std::unexpected(
        ApprovalPageFailure{ApprovalPageFailure::Step::Requests, std::move(page.error())});
  }

  // Collected once, because both the risk lookup and the vote lookup take the ids of the whole
  // page.
  std::vector<Uuid> ids;
  ids.reserve(page->requests.size());
  for (const auto& request : page->requests) ids.push_back(request.id);
  auto risks = reads.load_ai_risk_assessments(ids);

  // Each policy is asked for once; one that failed to load stays absent for all its requests.
  std::unordered_map<Uuid, std::optional<db::ApprovalPolicy>> policies;
  // Fifty requests under two policies cost two loads. A failed load is stored as an empty entry,
  // so `contains` finds it the next time and neither the load nor the warning is repeated.
  for (const auto& request : page->requests) {
    if (policies.contains(request.policy_id)) continue;
    auto loaded = reads.get_policy(request.policy_id);
    if (!loaded) {
      log::get(logic::kApprovalLogTarget)
          ->warn("Could not load approval policy {}: {}", request.policy_id, loaded.error());
    }
    policies.emplace(request.policy_id,
                     loaded ? std::move(*loaded) : std::optional<db::ApprovalPolicy>());
  }
  auto reachable = reads.count_reachable_approvals(page->requests);
  // The page's votes in one statement rather than one per request.
  auto votes = reads.list_votes_of_requests(ids);
  if (!votes) {
    return std::unexpected(
        ApprovalPageFailure{ApprovalPageFailure::Step::Votes, std::move(votes.error())});
  }

  std::string body;
  json::Writer out(body);
  out.begin_object();
  out.key("items").begin_array();
  // Declared outside the loop so that a request without votes can pass a reference to it, and the
  // choice below copies neither list.
  const std::vector<db::ApprovalVote> no_votes;
  for (const auto& request : page->requests) {
    const auto found_votes = votes->find(request.id);
    const auto found_risk = risks.find(request.id);
    const auto found_count = reachable.find(request.id);
    // The loop above stored an entry for the policy id of each request on the page, so this lookup
    // finds one and does not insert. Risk and count have no such promise and are looked up with
    // find, where a miss becomes an empty optional.
    write_approval_request(
        out, request, found_votes != votes->end() ? found_votes->second : no_votes,
        policies[request.policy_id],
        found_risk != risks.end() ? std::optional(found_risk->second) : std::nullopt,
        found_count != reachable.end() ? std::optional(found_count->second) : std::nullopt);
    // Room for the page as the first item suggests it, instead of growing it by doubling.
    if (&request == &page->requests.front()) {
      // If the body holds 2000 bytes after the first of 50 items, this reserves 2000 * 50 * 5 / 4
      // = 125000 bytes, a quarter more than the plain estimate. It is only a hint: longer items
      // still fit, at the cost of another growth.
      body.reserve(body.size() * page->requests.size() * 5 / 4);
    }
  }
  out.end_array();
  // Written after the array is closed and before the object is, so the page data becomes a sibling
  // of `items`.
  write_page_meta(out, bounds, page->total);
  out.end_object();
  return body;
}

// The names in braces must match those the handlers pass to path_uuid: "team_id" for the listing
// and "id" for the three actions.
std::vector<http::Route> approval_request_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/teams/{team_id}/approval-requests",
       .operation = "list_approval_requests",
       .handler = list_approval_requests},
      {.method = "POST",
       .pattern = "/api/v1/approval-requests/{id}/approve",
       .operation = "approve_request",
       .handler = approve_request},
      {.method = "POST",
       .pattern = "/api/v1/approval-requests/{id}/reject",
       .operation = "reject_request",
       .handler = reject_request},
      {.method = "POST",
       .pattern = "/api/v1/approval-requests/{id}/cancel",
       .operation = "cancel_request",
       .handler = cancel_request},
  };
}

}  // namespace quorvel::rest
