// Input that PostgreSQL cannot store (a NUL character in any text, a text longer than its
// column) is refused where the request is read: 400 `invalid_input` naming the field, and
// nothing written.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "support/test_app.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::input_refusal_test {
namespace {

using nlohmann::json;

// The explicit length keeps the NUL. Built from the literal alone, the string would end at its
// first NUL and be empty, and the cases below would send ordinary text.
const std::string kNul("\0", 1);

// The count is of pieces, not bytes: 101 pieces of a two-byte letter make 202 bytes but 101
// characters, which is what the length cases rely on.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The email is derived from the username, so a name that is not plain ASCII, or is very long,
// needs its email replaced as well.
json new_user(std::string_view username) {
  return {{"username", username},
          {"password", "long-enough-1"},
          {"firstName", "Ada"},
          {"lastName", "Lovelace"},
          {"email", std::string(username) + "@example.com"}};
}

// Takes the body by value, so the caller's copy is untouched. An existing member is replaced and a
// missing one added, as with `mobileNumber`, which `new_user` leaves out. Replacing `username`
// keeps the email built from the old name, so just one field is at fault.
json with(json body, std::string_view key, json value) {
  body[std::string(key)] = std::move(value);
  return body;
}

// Gives each test its own application holding an administrator, a user, a team and a system
// client, so the paths built from their ids name existing records.
class InputRefusalTest : public ::testing::Test {
 protected:
  InputRefusalTest() {
    admin_ = app_.admin_token();
    user_id_ = app_.create_user("grace", "grace-password-1").id.to_string();
    team_id_ =
        created_id(app_.request("POST", "/api/v1/teams", admin_, json{{"name", "Platform"}}), "id");
    // Must follow the team's creation: `clients()` builds its path from `team_id_`.
    client_id_ = created_id(app_.request("POST", clients(), admin_,
                                         json{{"name", "deployer"}, {"expiresAt", in_a_month()}}),
                            "systemClient");
  }

  static std::string in_a_month() {
    return format_rfc3339(now() + std::chrono::hours(24 * 30), Rfc3339Style::Z);
  }

  // Reads the id from either answer shape: "id" means the top level, as for a team, and another
  // name means the object nested under it, as for `systemClient`.
  static std::string created_id(const HttpReply& reply, std::string_view member) {
    EXPECT_EQ(reply.status, 201) << reply.body;
    const auto body = reply.json();
    return member == "id" ? body.value("id", "") : body[std::string(member)].value("id", "");
  }

  std::string clients() const { return "/api/v1/teams/" + team_id_ + "/system-clients"; }

  // Every stored record the refused requests could have touched (the access policy's own
  // decision records aside).
  std::string stored() {
    // Each row becomes JSON text and the texts are joined in sorted order, so the digest does not
    // depend on the order rows are read in, yet changes when a row is added, removed or altered.
    // With no rows at all the aggregate is NULL, which becomes the empty string.
    return app_
        .scalar(
            "SELECT md5(string_agg(r, '|' ORDER BY r)) FROM ("
            "SELECT row_to_json(t)::text AS r FROM users t UNION ALL "
            "SELECT row_to_json(t)::text FROM teams t UNION ALL "
            "SELECT row_to_json(t)::text FROM roles t UNION ALL "
            "SELECT row_to_json(t)::text FROM system_clients t UNION ALL "
            "SELECT row_to_json(t)::text FROM system_client_tokens t UNION ALL "
            "SELECT row_to_json(t)::text FROM jwt_tokens t UNION ALL "
            "SELECT row_to_json(t)::text FROM activity_log t "
            "WHERE activity_type NOT LIKE 'policy_%') s")
        .value_or("");
  }

  TestApp app_;
  std::string admin_;
  std::string user_id_;
  std::string team_id_;
  std::string client_id_;
};

// Each case spoils one field of a request, so the field named in the refusal can be checked. One
// digest, taken before the first case and compared after the last, covers them all.
TEST_F(InputRefusalTest, TextsTheDatabaseCannotHoldAreRefusedNamingTheField) {
  struct Case {
    std::string method;
    std::string target;
    std::optional<json> body;
    std::string field;  // named in the message
    // False for the logins, which are sent without a token.
    bool signed_in = true;
  };
  const std::string user = "/api/v1/users/" + user_id_;
  const std::string tokens = "/api/v1/system-clients/" + client_id_ + "/tokens";
  // The long email has 244 + 12 = 256 characters, one more than the 255 accepted in the next test.
  // The mobile number has 6 + 30 + 4 = 40, and its spaces are inside, where trimming cannot
  // shorten it. `scopes[1]` counts from zero: the second scope holds the NUL.
  const std::vector<Case> cases = {
      // A NUL character in a JSON string.
      {"POST", "/api/v1/auth/login", json{{"username", "admin" + kNul}, {"password", "x"}},
       "username", false},
      {"POST", "/api/v1/auth/login", json{{"username", "nobody"}, {"password", "pass" + kNul}},
       "password", false},
      {"POST", "/api/v1/admins", with(new_user("root"), "firstName", "Ro" + kNul + "ot"),
       "firstName"},
      {"POST", "/api/v1/users", with(new_user("ann"), "username", "ann" + kNul), "username"},
      {"POST", "/api/v1/users", with(new_user("ann"), "email", "ann" + kNul + "@example.com"),
       "email"},
      {"PATCH", user, json{{"lastName", kNul}}, "lastName"},
      {"POST", "/api/v1/teams", json{{"name", "Pay" + kNul + "ments"}}, "name"},
      {"PATCH", "/api/v1/teams/" + team_id_, json{{"description", kNul}}, "description"},
      {"POST", "/api/v1/roles", json{{"name", "Ops" + kNul}, {"description", "ops"}}, "name"},
      {"POST", clients(), json{{"name", "ci" + kNul}, {"expiresAt", in_a_month()}}, "name"},
      {"PATCH", "/api/v1/system-clients/" + client_id_, json{{"description", kNul}}, "description"},
      {"POST", tokens, json{{"name", "t" + kNul}, {"expiresAt", in_a_month()}}, "name"},
      {"POST", tokens, json{{"scopes", json::array({"evaluate", "flag" + kNul})}}, "scopes[1]"},
      // A NUL character in a query value.
      {"GET", "/api/v1/users?name=a%00b", std::nullopt, "name"},
      {"GET", clients() + "?name=%00", std::nullopt, "name"},
      {"GET", "/api/v1/audit/events?entityType=user%00", std::nullopt, "entityType"},
      {"GET", "/api/v1/audit/export?entityId=%00&format=csv", std::nullopt, "entityId"},
      {"GET", "/api/v1/audit/export?types=user_created,%00", std::nullopt, "types"},
      // Texts longer than their columns, counted in characters after trimming.
      {"POST", "/api/v1/users", with(new_user("ann"), "username", repeat("a", 101)), "username"},
      {"POST", "/api/v1/admins", with(new_user("root"), "firstName", repeat("é", 101)),
       "firstName"},
      {"POST", "/api/v1/users", with(new_user("ann"), "lastName", repeat("l", 101)), "lastName"},
      {"POST", "/api/v1/users", with(new_user("ann"), "email", repeat("e", 244) + "@example.com"),
       "email"},
      {"POST", "/api/v1/users",
       with(new_user("ann"), "mobileNumber", "+1 555" + repeat(" ", 30) + "0100"), "mobileNumber"},
      {"PATCH", user, json{{"firstName", repeat("f", 101)}}, "firstName"},
      {"PATCH", user, json{{"lastName", repeat("ł", 101)}}, "lastName"},
  };

  const std::string before = stored();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " (" + c.field + ")");
    const auto reply =
        app_.request(c.method, c.target,
                     c.signed_in ? std::optional<std::string_view>(admin_) : std::nullopt, c.body);
    // Stops the test at the first wrong status, before the body is read as a refusal.
    ASSERT_EQ(reply.status, 400) << reply.body;
    const auto body = reply.json();
    EXPECT_EQ(body["error"], "invalid_input");
    EXPECT_NE(body.value("message", "").find(c.field), std::string::npos) << reply.body;
  }
  EXPECT_EQ(stored(), before);
}

// The accepting side of the limits above: one character more in these fields is refused there.
TEST_F(InputRefusalTest, TextsThatFillTheirColumnsExactlyAreStored) {
  // 100 two-byte characters: 200 bytes, within varchar(100).
  auto body = new_user(repeat("é", 100));
  body["firstName"] = repeat("f", 100);
  // Sent as 104 characters but 100 once trimmed, so it fits; the answer must show the trimmed
  // text.
  body["lastName"] = "  " + repeat("l", 100) + "  ";
  // 243 + 12 = 255 characters. It also replaces the address `new_user` made from the accented
  // username.
  body["email"] = repeat("e", 243) + "@example.com";
  const auto created = app_.request("POST", "/api/v1/users", admin_, body);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.json()["lastName"], repeat("l", 100));

  // The update path counts characters too: 100 letters, 200 bytes.
  const auto updated = app_.request("PATCH", "/api/v1/users/" + user_id_, admin_,
                                    json{{"firstName", repeat("ñ", 100)}});
  EXPECT_EQ(updated.status, 200) << updated.body;
}

// The first login has the right password for an existing user apart from the NUL, the second a
// name that was never created. Comparing whole bodies ensures the refusal does not reveal which
// names exist.
TEST_F(InputRefusalTest, ALoginWithANulCharacterReadsTheSameForKnownAndUnknownNames) {
  const auto known =
      app_.request("POST", "/api/v1/auth/login", std::nullopt,
                   json{{"username", "grace"}, {"password", "grace-password-1" + kNul}});
  const auto unknown =
      app_.request("POST", "/api/v1/auth/login", std::nullopt,
                   json{{"username", "nobody"}, {"password", "grace-password-1" + kNul}});
  EXPECT_EQ(known.status, 400);
  EXPECT_EQ(known.body, unknown.body);
}

}  // namespace
}  // namespace quorvel::testing::input_refusal_test
