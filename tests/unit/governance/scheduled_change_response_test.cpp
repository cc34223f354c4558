// A scheduled change as the endpoints answer it: all nineteen keys in their order whatever is
// absent, ids in lower-case hyphenated form, times in UTC with as many fraction digits as the
// stored microseconds need, and the payload as stored.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "rest/governance/scheduled_change_body.hpp"

namespace quorvel::rest::scheduled_change_response_test {
namespace {

// The parse result is dereferenced unchecked, so callers must pass well-formed RFC 3339 text.
Timestamp at(std::string_view text) { return *parse_rfc3339(text); }

// Eight fields are left out of the initializer: stage, environment, requested status, requester,
// execution and cancellation times, and both messages. The first test expects exactly those as
// null, so giving one a value here breaks it. The id is spelt in braces and upper case and the due
// time carries an offset, so neither can pass through as written.
db::ScheduledFeatureChange pending_change() {
  return db::ScheduledFeatureChange{
      .id = *Uuid::parse("{6F9619FF-8B86-D011-B42D-00C04FC964FF}"),
      .team_id = *Uuid::parse("11111111-1111-4111-8111-111111111111"),
      .feature_id = *Uuid::parse("22222222-2222-4222-8222-222222222222"),
      .action = "ENABLE_FEATURE",
      .payload = nlohmann::json::object(),
      .reason = "Launch day",
      .scheduled_at = at("2030-01-02T04:04:05+01:00"),
      .timezone = "Europe/Berlin",
      .status = "PENDING",
      .created_at = at("2029-12-31T23:59:59.250Z"),
      .updated_at = at("2029-12-31T23:59:59.000001Z"),
  };
}

TEST(ScheduledChangeResponse, EveryKeyInOrderWithAbsentValuesAsNull) {
  const auto answer = scheduled_change_json(pending_change());
  // Keys are gathered in iteration order and compared as a vector, so order counts as well as
  // presence. A plain nlohmann::json iterates alphabetically and would put "action" first; the
  // answer has to keep insertion order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "teamId", "featureId", "stageId", "environmentId",
                                            "action", "requestedStatus", "payload", "reason",
                                            "scheduledAt", "timezone", "status", "requestedBy",
                                            "createdAt", "updatedAt", "executedAt", "cancelledAt",
                                            "resultMessage", "failureMessage"}));
  EXPECT_EQ(answer["id"], "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  // The answer is const, and operator[] on a const object requires the key to exist, so these
  // lookups lean on the key list checked above.
  for (const char* key : {"stageId", "environmentId", "requestedStatus", "requestedBy",
                          "executedAt", "cancelledAt", "resultMessage", "failureMessage"}) {
    EXPECT_TRUE(answer[key].is_null()) << key;
  }
  EXPECT_EQ(answer["payload"], nlohmann::ordered_json::object());
  // 04:04:05 at +01:00 is 03:04:05 in UTC, and with no microseconds stored the fraction is dropped
  // altogether.
  EXPECT_EQ(answer["scheduledAt"], "2030-01-02T03:04:05Z");
  // 250000 microseconds need three digits; the single microsecond of updatedAt below needs all
  // six.
  EXPECT_EQ(answer["createdAt"], "2029-12-31T23:59:59.250Z");
  EXPECT_EQ(answer["updatedAt"], "2029-12-31T23:59:59.000001Z");
}

TEST(ScheduledChangeResponse, PresentValuesAndPayloadsOfAnyShapeAsStored) {
  auto change = pending_change();
  change.stage_id = *Uuid::parse("33333333-3333-4333-8333-333333333333");
  change.environment_id = *Uuid::parse("44444444-4444-4444-8444-444444444444");
  change.requested_by = *Uuid::parse("55555555-5555-4555-8555-555555555555");
  change.action = "STAGE_CHANGE";
  change.requested_status = "DEPLOYED";
  change.status = "CANCELLED";
  change.cancelled_at = at("2030-01-01T00:00:00.5Z");
  change.result_message = "Cancelled by user";
  // An array, a bare number and a nested object: the payload need not be an object, and a null
  // inside the array has to survive.
  for (const auto& payload : {nlohmann::json::array({1, "two", nullptr}), nlohmann::json(42),
                              nlohmann::json{{"b", 1}, {"a", {{"nested", true}}}}}) {
    change.payload = payload;
    const auto answer = scheduled_change_json(change);
    // Converted back to plain json, objects compare by content, so the order in which "b" and "a"
    // come out does not matter here.
    EXPECT_EQ(nlohmann::json(answer["payload"]), payload);
    EXPECT_EQ(answer["stageId"], "33333333-3333-4333-8333-333333333333");
    EXPECT_EQ(answer["environmentId"], "44444444-4444-4444-8444-444444444444");
    EXPECT_EQ(answer["requestedBy"], "55555555-5555-4555-8555-555555555555");
    EXPECT_EQ(answer["requestedStatus"], "DEPLOYED");
    // Half a second was given as ".5" but is written with three digits, not one.
    EXPECT_EQ(answer["cancelledAt"], "2030-01-01T00:00:00.500Z");
    // Cancelling fills cancelledAt alone; the execution time was never set and stays null.
    EXPECT_TRUE(answer["executedAt"].is_null());
    EXPECT_EQ(answer["resultMessage"], "Cancelled by user");
  }
}

}  // namespace
}  // namespace quorvel::rest::scheduled_change_response_test
