// The flag create and update bodies: required keys in declaration order, the array form of a
// record, the object form of an enumeration word, null against absent, and 32-bit numbers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rest/flags/feature_body.hpp"

namespace quorvel::rest::feature_body_test {
namespace {

using json::Json;

// Takes the value without a check, so it is only for texts the strict reader accepts. The
// repeated-key case below calls the reader itself, because it needs the refusal.
Json parse(std::string_view text) { return json::parse_json_strict(text).value(); }

// Goes second in the array-form stage below, after the id that may be null, which is the place of
// the environment id.
constexpr std::string_view kEnv = "123e4567-e89b-42d3-a456-426614174000";

// Holds the five required keys and nothing else. The extra text goes in just before the closing
// brace, so it has to begin with a comma: `, "tags": [1]` gives `"stages": [], "tags": [1]}`. It
// must not repeat one of the five keys, since the strict reader would refuse the text before the
// decoder sees it.
std::string minimal_create(std::string_view extra = "") {
  return std::string(R"({"key": "checkout", "featureType": "SIMPLE", "dependencies": [],)") +
         R"( "relationships": [], "stages": [])" + std::string(extra) + "}";
}

TEST(FeatureCreateBody, DecodesOrNamesTheFirstFailure) {
  struct Case {
    std::string body;
    std::string failure;  // empty: decodes
  };
  // The row with only `featureType` lacks four required keys and names `key`, the one declared
  // first. Null for the optional `variants` and unknown keys of any depth are let through. An
  // array is taken as the record in its positional form, so `[1]` fails on its length and not on
  // its type, while a string fails on its type.
  const std::vector<Case> cases = {
      {minimal_create(), ""},
      {minimal_create(R"(, "variants": null, "unknown": {"deep": [1, {"x": 2}]})"), ""},
      {R"({"key": "checkout", "featureType": "SIMPLE", "dependencies": [], "stages": []})",
       "missing field `relationships`"},
      {R"({"featureType": "SIMPLE"})", "missing field `key`"},
      // A value of the wrong type is reported before a key that is missing.
      {R"({"featureType": "SIMPLE", "stages": 5})",
       "invalid type: integer `5`, expected a sequence"},
      {R"({"key": "checkout", "featureType": "simple", "dependencies": [], "relationships": [], "stages": []})",
       "unknown variant `simple`, expected one of `SIMPLE`, `CONTEXTUAL`"},
      {minimal_create(R"(, "flagKind": "Release")"),
       "unknown variant `Release`, expected one of `release`, `experiment`, `ops`, `permission`, "
       "`config`"},
      {R"({"key": "checkout", "featureType": {"SIMPLE": 1}, "dependencies": [], "relationships": [], "stages": []})",
       "invalid type: integer `1`, expected unit variant"},
      {minimal_create(R"(, "tags": [1])"), "invalid type: integer `1`, expected a string"},
      {"[1]", "invalid length 1, expected struct CreateFeatureRequest with 16 elements"},
      {"\"text\"", R"(invalid type: string "text", expected struct CreateFeatureRequest)"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_create_feature(parse(c.body));
    if (c.failure.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // body that decoded.
      EXPECT_TRUE(decoded.has_value()) << c.body << ": " << decoded.error();
    } else {
      // ASSERT leaves the test here, since the next line may read error() only when decoding
      // failed. The rows after a failing one are then not run.
      ASSERT_FALSE(decoded.has_value()) << c.body;
      EXPECT_EQ(decoded.error(), c.failure) << c.body;
    }
  }
  // The reader, before the decoder, refuses a repeated key.
  auto repeated = json::parse_json_strict(R"({"key": "a", "key": "b"})");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error(), "duplicate field `key`");
}

// Each nested record or word is given in a less usual form, so this one body covers both the array
// and the object readings. The stage text is split around kEnv and joins to `[null, "<kEnv>", 0,
// "first", null]`, the five elements its array form needs.
TEST(FeatureCreateBody, ReadsEveryFieldAndTheObjectFormOfWords) {
  auto body = decode_create_feature(parse(std::string(R"({
      "key": " pay ", "description": "d", "featureType": {"CONTEXTUAL": null}, "enabled": true,
      "lifecycleStage": "DEPRECATED", "owner": "o", "purpose": null, "referenceUrl": "u",
      "expiresAt": "2030-01-01T01:00:00+01:00", "cleanupReason": "c", "tags": ["A"],
      "flagKind": "release", "dependencies": ["x"],
      "relationships": [[0, 1], {"sourceId": 1, "targetId": 2}],
      "stages": [[null, ")") + std::string(kEnv) +
                                          R"(", 0, "first", null]],
      "variants": [{"control": "on", "value": null, "valueType": {"JSON": null}}]})"));
  ASSERT_TRUE(body) << body.error();
  // The decoder keeps the blanks around the key; it does not trim.
  EXPECT_EQ(body->key, " pay ");
  EXPECT_EQ(body->feature_type, db::FeatureType::Contextual);
  EXPECT_EQ(body->lifecycle_stage, db::LifecycleStage::Deprecated);
  EXPECT_EQ(body->purpose, std::nullopt);
  // 01:00 at offset +01:00 is midnight UTC, so the two spellings must give the same instant.
  EXPECT_EQ(body->expires_at, parse_rfc3339("2030-01-01T00:00:00Z").value());
  EXPECT_EQ(body->flag_kind, db::FlagKind::Release);
  ASSERT_EQ(body->relationships.size(), 2u);
  // The first relationship came as `[0, 1]` and the second as an object; both land in one list in
  // the order of the body.
  EXPECT_EQ(body->relationships[1].target_id, 2);
  ASSERT_EQ(body->stages.size(), 1u);
  EXPECT_EQ(body->stages[0].id, std::nullopt);
  EXPECT_EQ(body->stages[0].position, "first");
  ASSERT_TRUE(body->variants);
  // For a variant, null is a value of its own. Leaving the key out is an error, as the end of the
  // next test shows.
  EXPECT_TRUE((*body->variants)[0].value.is_null());
  EXPECT_EQ((*body->variants)[0].value_type, db::VariantValueType::Json);
}

TEST(FeatureBodyElements, RefuseWhatTheirFieldsCannotHold) {
  struct Case {
    std::string body;
    std::string failure;
  };
  // 2147483648 is one above the largest i32, 2147483647, so it is a bad value, while 1.5 is a bad
  // type. A negative index decodes: the decoder checks the width and not the sign. The array form
  // needs all five places, even though the last one may hold null.
  const std::vector<Case> stages = {
      {R"({"environmentId": "e", "orderIndex": 2147483648, "position": "p"})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"environmentId": "e", "orderIndex": 1.5, "position": "p"})",
       "invalid type: floating point `1.5`, expected i32"},
      {R"({"environmentId": "e", "orderIndex": -1, "position": "p"})", ""},
      {R"({"environmentId": null, "orderIndex": 0, "position": "p"})",
       "invalid type: unit value, expected a string"},
      {R"({"orderIndex": 0})", "missing field `environmentId`"},
      {R"([null, "e", 0, "p"])",
       "invalid length 4, expected struct CreateFeatureStageRequest with 5 elements"},
  };
  for (const auto& c : stages) {
    auto decoded = logic::decode_feature_stage(parse(c.body));
    if (c.failure.empty()) {
      EXPECT_TRUE(decoded.has_value()) << c.body;
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.body;
      EXPECT_EQ(decoded.error(), c.failure) << c.body;
    }
  }
  // The key `value` must be there even though null is allowed in it.
  auto no_value = decode_feature_variant(parse(R"({"control": "on", "valueType": "STRING"})"));
  ASSERT_FALSE(no_value);
  EXPECT_EQ(no_value.error(), "missing field `value`");
}

TEST(FeatureUpdateBody, TellsANullFlagKindFromAnAbsentOne) {
  // Left without its closing brace, so that each case can close it or add keys first.
  const std::string base =
      R"({"key": "k", "featureType": "SIMPLE", "dependencies": [], "relationships": [], "stages": [])";
  auto absent = decode_update_feature(parse(base + "}"));
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_TRUE(absent->flag_kind.is_absent());
  // The confirmation may be left out of the body; the field then tests as false.
  EXPECT_FALSE(absent->archive_confirmation);
  auto removed = decode_update_feature(parse(
      base +
      R"(, "flagKind": null, "archiveConfirmation": true, "freezeOverrideReason": "why not"})"));
  ASSERT_TRUE(removed) << removed.error();
  // Null and absent must stay two states here, unlike `purpose` in the create body, where null
  // simply reads as no value.
  EXPECT_TRUE(removed->flag_kind.is_null());
  EXPECT_TRUE(removed->archive_confirmation);
  EXPECT_EQ(removed->freeze_override_reason, "why not");
  // Three required lists are missing, and `dependencies` is declared first.
  auto missing = decode_update_feature(parse(R"({"key": "k", "featureType": "SIMPLE"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `dependencies`");
}

}  // namespace
}  // namespace quorvel::rest::feature_body_test
