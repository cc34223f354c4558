// The pure parts of the SCIM request frame: which Authorization values carry a token, how
// errors and lists are written, which bodies pass the content check, how service errors are
// told to the client, and what a provider's status keeps of a failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.hpp"
#include "logic/identity/scim/scim_caller.hpp"
#include "logic/identity/scim/scim_error.hpp"
#include "rest/identity/scim/scim_frame.hpp"
#include "rest/identity/scim/scim_response.hpp"
#include "support/log_capture.hpp"

namespace quorvel::testing::scim_frame_test {
namespace {

using logic::ScimError;

// 50 characters in all: the 7 of the prefix and 43 filler letters. The length plays no part in
// extraction, since the bare prefix after "Bearer " is also taken as a token.
const std::string kToken = "qvscim_" + std::string(43, 'A');

// A missing value leaves the header unset, which is not the same as setting it to an empty text:
// the content check passes a request without Content-Type but answers 415 to an empty one.
http::Request with_header(std::string_view name, std::optional<std::string> value) {
  http::Request request;
  request.method = "POST";
  if (value) request.headers.set(name, *value);
  return request;
}

TEST(ScimTokenExtraction, BareAndBearerFormsCarryTheTokenAndNothingElseDoes) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> token;
  };
  // The scheme may be in any letter case but must be followed by a space, so a tab or "Bearers"
  // yields nothing. The prefix after it is matched in lower case. Blanks around the token are
  // trimmed, and a DEL or non-ASCII byte rejects the whole value. The two forms differ on inner
  // spaces: "Bearer qvscim_a b" gives a token, the bare "qvscim_a b" does not.
  const std::vector<Case> cases = {
      {"Bearer " + kToken, kToken},
      {"bearer " + kToken, kToken},
      {"BEARER " + kToken, kToken},
      {"bEaReR " + kToken, kToken},
      {kToken, kToken},
      {"  " + kToken + "\t", kToken},
      {"Bearer  " + kToken, kToken},  // the rest is trimmed
      {"Bearer " + kToken + "  ", kToken},
      {"Bearer qvscim_", "qvscim_"},
      // Inner spaces stay; such a token matches no row.
      {"Bearer qvscim_a b", "qvscim_a b"},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"Bearer\t" + kToken, std::nullopt},
      {"Bearers " + kToken, std::nullopt},
      {"Token " + kToken, std::nullopt},
      {"Bearer " + std::string("QVSCIM_") + std::string(43, 'A'), std::nullopt},
      {"QVSCIM_abc", std::nullopt},
      {"Bearer ", std::nullopt},
      {"Bearer qvscim", std::nullopt},
      {"Bearer other", std::nullopt},
      {"qvscim_a b", std::nullopt},
      {"Bearer " + kToken + "\x7f", std::nullopt},
      {"Bearer " + kToken + "\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("<none>"));
    EXPECT_EQ(rest::extract_scim_token(with_header("Authorization", c.header)), c.token);
  }
}

// Bodies are compared as whole texts, so these cases also fix the compact form and the
// alphabetical key order. An error without a type leaves the scimType key out instead of writing
// null.
TEST(ScimResponses, ErrorsAreScimDocumentsWithTheStatusAsText) {
  auto plain = rest::scim_error_response(ScimError::not_found());
  EXPECT_EQ(plain.status, 404u);
  EXPECT_EQ(plain.headers.get("Content-Type"), "application/scim+json");
  EXPECT_EQ(plain.body,
            R"({"detail":"Resource not found","schemas":["urn:ietf:params:scim:api:messages:2.0:Error"],"status":"404"})");
  EXPECT_FALSE(plain.headers.contains("Retry-After"));
  EXPECT_FALSE(plain.headers.contains("WWW-Authenticate"));

  auto typed = rest::scim_error_response(ScimError::uniqueness("value already in use"));
  EXPECT_EQ(typed.body,
            R"({"detail":"value already in use","schemas":["urn:ietf:params:scim:api:messages:2.0:Error"],"scimType":"uniqueness","status":"409"})");

  // The 2 given to the error becomes the Retry-After value in seconds. The 404 above has no wait
  // to tell, so it must not carry the header.
  auto limited = rest::scim_error_response(ScimError::too_many_requests(2));
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.headers.get("Retry-After"), "2");

  // 1000 is no HTTP status, so the response line falls back to 500 while the body still tells the
  // original number.
  auto odd = rest::scim_error_response(ScimError{1000, std::nullopt, "odd", std::nullopt});
  EXPECT_EQ(odd.status, 500u);
  EXPECT_NE(odd.body.find(R"("status":"1000")"), std::string::npos);
}

// itemsPerPage is the length of the array passed in, while the total and the start index are
// copied unchanged. An empty page with total 7 and start 11 therefore reports 0, 11 and 7.
TEST(ScimResponses, AListCountsItsResourcesAndKeepsTheCallersNumbers) {
  EXPECT_EQ(rest::scim_list_response(json::Json::array(), 7, 11).dump(),
            R"({"Resources":[],"itemsPerPage":0,"schemas":["urn:ietf:params:scim:api:messages:2.0:ListResponse"],"startIndex":11,"totalResults":7})");
  // The braces build an array of two elements, an object and the number 3. The object is written
  // with b first and comes out with a first, because keys are sorted.
  auto two = rest::scim_list_response(json::Json::array({{{"b", 1}, {"a", 2}}, 3}), 2, 1);
  EXPECT_EQ(two["itemsPerPage"], 2);
  EXPECT_EQ(two["Resources"][0].dump(), R"({"a":2,"b":1})");
  auto ok = rest::scim_json_response(201, two);
  EXPECT_EQ(ok.status, 201u);
  EXPECT_EQ(ok.headers.get("Content-Type"), "application/scim+json");
}

TEST(ScimBodyCheck, TheMediaTypeAndTheJsonSyntaxAreChecked) {
  const std::string unsupported = "Content-Type must be application/scim+json or application/json";
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    unsigned status;  // 0: passes
  };
  // Parameters after the semicolon, letter case and outer blanks do not matter, but the rest must
  // match in full, so json-patch+json fails although it starts alike. Any JSON value passes, even
  // 5, which leaves the shape of the body to its later parser. A repeated key counts as bad
  // syntax.
  const std::vector<Case> cases = {
      {"application/scim+json", "{}", 0},
      {"APPLICATION/SCIM+JSON; charset=utf-8", "{}", 0},
      {"  application/json ", "[]", 0},
      {std::nullopt, R"({"a":1})", 0},
      {"application/json", "5", 0},
      {"application/json-patch+json", "{}", 415},
      {"text/plain", "{}", 415},
      {"", "{}", 415},
      {"application/json\x01", "{}", 415},
      {"application/json", "", 400},
      {"application/json", "{", 400},
      {"application/json", R"({"a":1,"a":2})", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type.value_or("<none>") + " " + c.body);
    auto request = with_header("Content-Type", c.content_type);
    request.body = c.body;
    auto checked = rest::check_scim_content_type(request);
    if (c.status == 0) {
      EXPECT_TRUE(checked.has_value());
      continue;
    }
    // Must stop the test here, because the lines below read the error of the result.
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().status, c.status);
    if (c.status == 415) {
      EXPECT_EQ(checked.error().detail, unsupported);
      EXPECT_FALSE(checked.error().scim_type.has_value());
    } else {
      EXPECT_EQ(checked.error(), ScimError::bad_request("invalidSyntax", "body is not valid JSON"));
    }
  }
}

TEST(ScimErrorMapping, RefusalsAreToldAndEverythingElseIsLoggedAsAServerFailure) {
  // Has to exist before the first mapping, or the records counted below would miss it.
  LogCapture logs;
  const Uuid id = Uuid::v4();
  EXPECT_EQ(logic::map_scim_service_error(ServiceError::not_found(id)), ScimError::not_found());
  EXPECT_EQ(logic::map_scim_service_error(ServiceError::already_exists("email")),
            ScimError::uniqueness("value already in use"));
  // 23505 is PostgreSQL's unique violation. A duplicate found by the database thus reads the same
  // to the client as one found by the service.
  EXPECT_EQ(logic::map_scim_service_error(
                ServiceError::database({.message = "duplicate key", .sqlstate = "23505"})),
            ScimError::uniqueness("value already in use"));
  EXPECT_EQ(logic::map_scim_service_error(ServiceError(ErrorKind::LastAdminRequired)),
            (ScimError{409, std::nullopt, "last enabled admin", std::nullopt}));
  EXPECT_EQ(logic::map_scim_service_error(ServiceError(ErrorKind::EnforceSsoRequiresLocalAdmin)),
            (ScimError{409, std::nullopt,
                       "Enforcing SSO requires at least one enabled administrator who was not "
                       "granted admin by SSO and has a password",
                       std::nullopt}));
  // Checked before the failing calls below, so it proves that the five refusals above wrote no
  // record.
  EXPECT_TRUE(logs.records().empty());

  // 08006 is a PostgreSQL connection failure. Its message goes to the log, and the client sees
  // just the general internal error.
  auto failed = logic::map_scim_service_error(
      ServiceError::database({.message = "connection reset by peer", .sqlstate = "08006"}));
  EXPECT_EQ(failed, ScimError::internal());
  EXPECT_EQ(logic::map_scim_service_error(ServiceError::invalid_input("odd")),
            ScimError::internal());
  const auto records = logs.records();
  // One record for the lost connection and one for the invalid input, which is also treated as a
  // server failure here.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "cindral_backend::logic::scim");
  EXPECT_EQ(records[0].level, spdlog::level::err);
  EXPECT_TRUE(records[0].message.starts_with("SCIM request failed: "));
  EXPECT_NE(records[0].message.find("connection reset by peer"), std::string::npos);
}

TEST(ScimProviderErrorText, FailuresOfTheProviderAreKeptCutToFiveHundredCharacters) {
  EXPECT_EQ(logic::scim_provider_error_text(ScimError::uniqueness("value already in use")),
            "409 uniqueness: value already in use");
  EXPECT_EQ(logic::scim_provider_error_text(ScimError::not_found()), "404: Resource not found");
  EXPECT_EQ(logic::scim_provider_error_text(ScimError::internal()), "500: Internal server error");
  // These give no text at all, so they leave nothing to keep in the provider's status.
  for (const auto& unrecorded :
       {ScimError::unauthorized(), ScimError::too_many_requests(1),
        ScimError{302, std::nullopt, "moved", std::nullopt}}) {
    EXPECT_FALSE(logic::scim_provider_error_text(unrecorded).has_value()) << unrecorded.status;
  }
  // "400 invalidValue: " is 18 characters; the rest of the 500 are two-byte letters, never split.
  std::string detail;
  for (int i = 0; i < 600; ++i) detail += "é";
  const auto cut = logic::scim_provider_error_text(ScimError::bad_request("invalidValue", detail));
  ASSERT_TRUE(cut.has_value());
  // 500 less the 18 of the prefix leaves 482 letters, which are 964 bytes. Cutting by bytes would
  // keep fewer letters.
  EXPECT_EQ(*cut, "400 invalidValue: " + detail.substr(0, 2 * 482));
}

}  // namespace
}  // namespace quorvel::testing::scim_frame_test
