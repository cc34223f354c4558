// The write-back settings of a Jira integration over HTTP through the whole chain: the
// credential sealed for its own integration and never answered, recorded or logged; the
// refusals in the order of their checks with nothing written; switching write-back off giving
// up only the integration's pending jobs; the paused state ended by a new credential and by
// resume; the changed columns each record lists; a server without a key, UI base URL or https
// requirement; and who may call.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/integrations/jira_writeback_fixture.hpp"
#include "support/log_capture.hpp"

namespace quorvel::testing::jira_writeback_test {
namespace {

using jira_writeback_fixture::integration_path;
using jira_writeback_fixture::VariantServer;
using nlohmann::json;
using team_member_fixture::expect_error;
using team_member_fixture::ordered_keys;

// Adds no member to the base fixture; it gives the tests here a suite name of their own, while the
// unqualified helpers they call come from the base or the namespaces around it.
class JiraWritebackTest : public jira_writeback_fixture::JiraWritebackApiTest {};

// Leaves the three texts out, which the server takes as "keep what is stored". Both defaults are
// true, so switches(false) still asks for comments and remote links; tests that expect a single
// changed field rely on the stored switches matching that.
json switches(bool enabled, bool comments = true, bool remote_link = true) {
  return {{"enabled", enabled}, {"comments", comments}, {"remoteLink", remote_link}};
}
// Takes the body by value, so a shared base such as enable in the refusal test stays as it was.
// Keys in more replace those of the same name and the rest survive: with(enable, authKind "x")
// still carries its credential. A null value is kept as an explicit null and does not remove the
// key.
json with(json body, const json& more) {
  body.update(more);
  return body;
}

// Checks length and alphabet without decoding. The '-' and '_' of the URL-safe alphabet fail, and
// so does the colon of a scheme prefix.
bool is_standard_base64(const std::string& text) {
  return !text.empty() && text.size() % 4 == 0 && std::ranges::all_of(text, [](char c) {
    // The cast is needed because std::isalnum is undefined for negative values, which a plain char
    // can hold for bytes above 127.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/' || c == '=';
  });
}

TEST_F(JiraWritebackTest, EnablingSealsTheCredentialForItsIntegrationAndNeverShowsIt) {
  const auto created = create("Payments");
  const std::string id = created["id"];
  const std::string token = "ATATT3xFfGF0-cloud.token_value";
  // Capture has to start before the request, otherwise what the server logs while sealing would be
  // missed.
  LogCapture logs;
  // Each text is sent with blanks around it, so the bare values expected below also prove the
  // trimming.
  auto reply =
      put_writeback(id,
                    with(switches(true, false, true), {{"authKind", " cloud_basic "},
                                                       {"accountEmail", " bot@example.com "},
                                                       {"credential", "  " + token + "\t"}}),
                    team_admin_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Key order is compared on the raw reply text, since a parsed nlohmann::json object sorts its
  // keys and would lose it. The update must answer the same shape as a plain read.
  EXPECT_EQ(ordered_keys(reply.body),
            ordered_keys(app_->request("GET", integration_path(id), *admin_).body));
  EXPECT_EQ(ordered_keys(reply.body, "writeback"),
            (std::vector<std::string>{"enabled", "comments", "remoteLink", "authKind",
                                      "accountEmail", "hasCredential", "pausedReason"}));
  const auto view = reply.json();
  EXPECT_EQ(view["writeback"], (json{{"enabled", true},
                                     {"comments", false},
                                     {"remoteLink", true},
                                     {"authKind", "cloud_basic"},
                                     {"accountEmail", "bot@example.com"},
                                     {"hasCredential", true},
                                     {"pausedReason", nullptr}}));
  // The timestamps are compared as text, which orders them by time only while both share one
  // fixed-width format.
  EXPECT_GT(view["updatedAt"].get<std::string>(), created["updatedAt"].get<std::string>());

  // Sealed without any prefix for this integration: trimmed, it opens under the integration's id
  // and under no other.
  const auto sealed = column(id, "jira_credential_enc");
  EXPECT_TRUE(is_standard_base64(sealed)) << sealed;
  EXPECT_FALSE(sealed.starts_with("aes:"));
  EXPECT_EQ(open_credential(id, *Uuid::parse(id)), token);
  // The team's id is a valid UUID closely tied to the row, so failing to open under it shows the
  // seal is bound to the integration itself.
  EXPECT_EQ(open_credential(id, *team_), std::nullopt);
  // Turning the whole row into text searches each column at once, including ones added later. The
  // underscore in the token is a one-character wildcard to LIKE, which can only widen the match,
  // so a count of 0 still proves the token is absent.
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM jira_integrations AS row WHERE "
                              "row_to_json(row)::text LIKE '%{}%'",
                              token)),
            "0");

  // Neither the token nor its sealed form is answered, recorded or logged.
  const auto read = app_->request("GET", integration_path(id), *admin_);
  for (const auto& text : {reply.body, read.body, all_activity_text(id)}) {
    EXPECT_EQ(text.find(token), std::string::npos) << text;
    EXPECT_EQ(text.find(sealed), std::string::npos) << text;
  }
  // By now the capture covers the update and the later read alike, so both requests are held to
  // the rule.
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find(token), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find(sealed), std::string::npos) << record.message;
  }

  const auto record = last_record(id);
  EXPECT_EQ(record["description"], "Updated write-back of Jira integration 'Payments'");
  EXPECT_EQ(record["actor_name"], "lead");
  // writeback_remote_link was sent but is not among the changed fields, because a new integration
  // already holds true; comments went from true to false and is listed. The record says
  // has_credential and never carries the value. Array comparison also fixes the order of the
  // names.
  EXPECT_EQ(
      record["metadata"],
      created_record_metadata(view, {{"changed_fields",
                                      {"writeback_enabled", "writeback_comments", "jira_auth_kind",
                                       "jira_account_email", "jira_credential"}},
                                     {"writeback_enabled", true},
                                     {"writeback_comments", false},
                                     {"writeback_remote_link", true},
                                     {"jira_auth_kind", "cloud_basic"},
                                     {"has_credential", true}}));
  // The account e-mail is no part of any record.
  EXPECT_EQ(all_activity_text(id).find("bot@example.com"), std::string::npos);
}

TEST_F(JiraWritebackTest, EachRefusalComesInTheOrderOfTheChecksAndWritesNothing) {
  const std::string id = create_id("Refusals");
  add_jobs(id);
  // Acceptable as it stands, so a case built on it fails for the part it replaces. Cases built on
  // switches(false) show that the format checks run even while write-back stays off.
  const json enable = with(switches(true), {{"authKind", "dc_pat"}, {"credential", "pat-1"}});
  struct Case {
    std::string what;
    json body;
    std::string message;
  };
  // 251 letters plus the four characters of "@x.c" make 255, one over the limit. The '@' is
  // present, so length is the one reason left to refuse it.
  const std::string long_email = std::string(251, 'a') + "@x.c";
  // Several cases carry two faults to pin the order of the checks. Kind "x" with e-mail "nobody"
  // must report the kind; a credential of 1000 letters plus " x" is 1002 characters with an inner
  // space and must report the length. Swapping two checks in the handler changes the message and
  // fails the case.
  const std::vector<Case> cases = {
      {"kind in another case", with(enable, {{"authKind", "Cloud_Basic"}}),
       "authKind must be cloud_basic or dc_pat"},
      {"unknown kind", with(switches(false), {{"authKind", "basic"}}),
       "authKind must be cloud_basic or dc_pat"},
      {"kind before e-mail", with(enable, {{"authKind", "x"}, {"accountEmail", "nobody"}}),
       "authKind must be cloud_basic or dc_pat"},
      {"e-mail without @", with(switches(false), {{"accountEmail", "nobody"}}),
       "accountEmail must contain '@' and be at most 254 characters"},
      {"e-mail of 255", with(switches(false), {{"accountEmail", long_email}}),
       "accountEmail must contain '@' and be at most 254 characters"},
      {"e-mail before credential", with(enable, {{"accountEmail", "x"}, {"credential", " "}}),
       "accountEmail must contain '@' and be at most 254 characters"},
      {"blank credential while on", with(enable, {{"credential", "   "}}),
       "credential cannot be cleared while write-back is enabled"},
      {"credential of 1001", with(switches(false), {{"credential", std::string(1001, 'c')}}),
       "credential must be at most 1000 characters"},
      {"length before characters",
       with(switches(false), {{"credential", std::string(1000, 'c') + " x"}}),
       "credential must be at most 1000 characters"},
      {"space inside", with(switches(false), {{"credential", "pat 1"}}),
       "credential contains invalid characters"},
      {"non-ASCII", with(switches(false), {{"credential", "pât"}}),
       "credential contains invalid characters"},
      {"control character", with(switches(false), {{"credential", "pat\x7f"}}),
       "credential contains invalid characters"},
      {"credential before enabling checks", with(switches(true), {{"credential", "a b"}}),
       "credential contains invalid characters"},
      {"no kind", with(switches(true), {{"credential", "pat-1"}}),
       "authKind is required for write-back"},
      {"no credential", with(switches(true), {{"authKind", "dc_pat"}}),
       "a credential is required for write-back"},
      {"cloud without e-mail", with(enable, {{"authKind", "cloud_basic"}}),
       "accountEmail is required for cloud_basic"},
      {"kind cleared", with(enable, {{"authKind", "  "}}), "authKind is required for write-back"},
  };
  // One snapshot serves the whole loop because no case may write. If one did, the cases after it
  // would fail too, so the first failure reported is the one to look at.
  const auto before = stored_state(id);
  for (const auto& c : cases) {
    expect_error(put_writeback(id, c.body), 400, "invalid_input", c.message);
    EXPECT_EQ(stored_state(id), before) << c.what;
  }
  // A credential of 1000 characters, spaces around it trimmed away, is taken.
  auto longest =
      put_writeback(id, with(enable, {{"credential", " " + std::string(1000, 'c') + " "}}));
  // With its two outer spaces the credential is 1002 characters long, so acceptance shows that the
  // limit counts the trimmed text. It also shows that the refusals before it left the integration
  // usable.
  ASSERT_EQ(longest.status, 200) << longest.body;
  EXPECT_EQ(open_credential(id, *Uuid::parse(id)), std::string(1000, 'c'));
}

// Runs each stored URL against two servers, the usual one and one that allows plain http. The base
// URL is not part of the request; the handler has to judge what the row already holds when
// write-back is switched on.
TEST_F(JiraWritebackTest, TheStoredBaseUrlMustBeASecureSiteBeforeWritebackStarts) {
  const auto body =
      with(switches(true, true, false), {{"authKind", "dc_pat"}, {"credential", "pat-1"}});
  struct Case {
    // Without a value the column stays as creation left it when given no base URL, which is the
    // "required" case.
    std::optional<std::string> stored;
    std::string message;  // empty: accepted
    // The outcome on the server that allows plain http; empty means accepted here as well.
    std::string insecure_message;
  };
  const std::string components =
      "Jira base URL must not contain credentials, a query or a fragment";
  // The http URL is the one case where the two servers differ: allowing http relaxes the scheme
  // and nothing else. A bare "?" or "#" with nothing after it is refused like a full query or
  // fragment, so a check for non-empty parts would not be enough. A port and a path are fine.
  const std::vector<Case> cases = {
      {std::nullopt, "jira base URL is required while write-back is enabled",
       "jira base URL is required while write-back is enabled"},
      {"http://jira.internal:8080", "jira base URL must be an https URL", ""},
      {"https://jira.example.com/?", components, components},
      {"https://jira.example.com#", components, components},
      {"https://bot@jira.example.com", components, components},
      {"https://jira.example.com:8443/jira", "", ""},
  };
  // Shares the database of the main server, which is why integrations created through app_ can be
  // updated through it.
  VariantServer insecure(*app_, jira_writeback_fixture::allow_insecure_http);
  // Numbers the integrations so that names do not repeat: six cases on two servers give "Stored
  // url 1" to "Stored url 12".
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<none>"));
    // Each run gets its own integration, because an accepted update leaves write-back enabled and
    // would spoil the starting state of the next.
    for (const bool allowing : {false, true}) {
      // Written straight into the row: creation would not store some of them.
      const std::string id = create_id(fmt::format("Stored url {}", ++n), std::nullopt);
      if (c.stored) {
        app_->execute(fmt::format(
            "UPDATE jira_integrations SET jira_base_url = '{}' WHERE id = '{}'", *c.stored, id));
      }
      // Taken after the direct UPDATE, so the test's own write is not mistaken for one by the
      // handler.
      const auto before = stored_state(id);
      const auto reply =
          allowing ? insecure.request("PUT", integration_path(id, "/writeback"), *admin_, body)
                   : put_writeback(id, body);
      const auto& message = allowing ? c.insecure_message : c.message;
      if (message.empty()) {
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.json()["writeback"]["enabled"], true);
      } else {
        expect_error(reply, 400, "invalid_input", message);
        EXPECT_EQ(stored_state(id), before);
      }
    }
  }
}

TEST_F(JiraWritebackTest, RemoteLinksNeedTheUiBaseUrl) {
  // Differs from the main server in this one setting, so the refusal below can be put down to it.
  VariantServer no_ui(*app_, [](app::AppState& state) { state.jira_ui_base_url = {}; });
  const std::string id = create_id("No UI");
  const auto body =
      with(switches(true, true, true), {{"authKind", "dc_pat"}, {"credential", "pat-1"}});
  const auto before = stored_state(id);
  expect_error(no_ui.request("PUT", integration_path(id, "/writeback"), *admin_, body), 400,
               "invalid_input", "ui base URL is not configured");
  EXPECT_EQ(stored_state(id), before);
  // Without remote links, or while write-back stays off, nothing needs it.
  auto comments_only = no_ui.request("PUT", integration_path(id, "/writeback"), *admin_,
                                     with(body, {{"remoteLink", false}}));
  // The same body was refused a moment ago; turning remoteLink off is enough to enable write-back
  // on this server.
  EXPECT_EQ(comments_only.status, 200) << comments_only.body;
  auto off = no_ui.request("PUT", integration_path(id, "/writeback"), *admin_,
                           with(body, {{"enabled", false}}));
  EXPECT_EQ(off.status, 200) << off.body;
  // The wish for remote links is stored even though this server could not serve it; the UI base
  // URL matters only once enabled is true as well.
  EXPECT_EQ(off.json()["writeback"]["remoteLink"], true);
}

// The neighbour gets the same set of jobs, so an update that forgot to filter by integration would
// show up in its list.
TEST_F(JiraWritebackTest, SwitchingOffGivesUpOnlyThePendingJobsOfTheIntegration) {
  const std::string id = create_id("Switched off");
  const std::string neighbour = create_id("Neighbour");
  enable_writeback(id);
  add_jobs(id);
  add_jobs(neighbour);
  const auto sealed = column(id, "jira_credential_enc");

  // The three texts left out: the stored ones stay, and no check of enabling runs.
  auto reply = put_writeback(id, switches(false));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["writeback"], (json{{"enabled", false},
                                             {"comments", true},
                                             {"remoteLink", true},
                                             {"authKind", "cloud_basic"},
                                             {"accountEmail", "bot@example.com"},
                                             {"hasCredential", true},
                                             {"pausedReason", nullptr}}));
  // Compares the sealed text itself; hasCredential would only tell that some credential is stored.
  EXPECT_EQ(column(id, "jira_credential_enc"), sealed);
  // The pending job turns dead and its earlier text "timeout", still visible on the neighbour
  // below, is replaced by the reason. The job that was already dead keeps "gone", and the sent one
  // is untouched.
  EXPECT_EQ(jobs(id), "dead=dead/gone pending=dead/write-back disabled sent=sent/-");
  EXPECT_EQ(jobs(neighbour), "dead=dead/gone pending=pending/timeout sent=sent/-");
  // Braces around a single string build a one-element array in nlohmann::json, so this compares
  // with ["writeback_enabled"] and not with a plain string.
  EXPECT_EQ(last_record(id)["metadata"]["changed_fields"], json{"writeback_enabled"});
  EXPECT_EQ(last_record(id)["metadata"]["writeback_enabled"], false);

  // Off again: a job queued meanwhile is not touched; on again: the dead stay dead.
  add_pending_job(id, "later");
  // Giving up jobs hangs on the change from on to off, not on the value sent. Write-back is
  // already off here, so "later" stays pending.
  ASSERT_EQ(put_writeback(id, switches(false)).status, 200);
  EXPECT_EQ(jobs(id),
            "dead=dead/gone later=pending/- pending=dead/write-back disabled sent=sent/-");
  // The switches alone suffice to enable again because kind, e-mail and credential are still
  // stored from before.
  ASSERT_EQ(put_writeback(id, switches(true)).status, 200);
  EXPECT_EQ(jobs(id),
            "dead=dead/gone later=pending/- pending=dead/write-back disabled sent=sent/-");
}

TEST_F(JiraWritebackTest, RepeatingTheStoredSettingsChangesNothingButIsRecorded) {
  const std::string id = create_id("Repeated");
  const auto enabled = enable_writeback(id);
  const auto earlier = activities(id).size();
  // The credential is left out, so the stored one stays; kind and e-mail are sent with their
  // stored values to show that a field counts as changed by comparison, not by being present.
  auto reply = put_writeback(
      id, with(switches(true), {{"authKind", "cloud_basic"}, {"accountEmail", "bot@example.com"}}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["writeback"], enabled["writeback"]);
  const auto records = activities(id);
  // Asserted rather than expected, since the next line reads the last element.
  ASSERT_EQ(records.size(), earlier + 1);
  EXPECT_EQ(records.back()["metadata"]["changed_fields"], json::array());
}

TEST_F(JiraWritebackTest, BlankTextsClearAndTrimmedTextsAreStored) {
  const std::string id = create_id("Cleared");
  enable_writeback(id);
  // Has to come first: a blank credential is refused while write-back is enabled.
  ASSERT_EQ(put_writeback(id, switches(false)).status, 200);

  // Off: a blank credential, kind and e-mail clear their columns.
  auto cleared = put_writeback(
      id, with(switches(false), {{"credential", "   "}, {"authKind", ""}, {"accountEmail", " "}}));
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(cleared.json()["writeback"]["hasCredential"], false);
  EXPECT_EQ(cleared.json()["writeback"]["authKind"], nullptr);
  EXPECT_EQ(cleared.json()["writeback"]["accountEmail"], nullptr);
  EXPECT_EQ(column(id, "jira_credential_enc"), "<null>");
  // Three names and no writeback_enabled, because write-back was already off before this request.
  EXPECT_EQ(last_record(id)["metadata"]["changed_fields"],
            (json{"jira_auth_kind", "jira_account_email", "jira_credential"}));
  EXPECT_EQ(last_record(id)["metadata"]["has_credential"], false);

  // Data Center needs no e-mail; the kind is stored without its spaces.
  auto data_center = put_writeback(
      id, with(switches(true, true, false), {{"authKind", " dc_pat "}, {"credential", "pat-2"}}));
  // Clearing removed all three texts, so this request must bring kind and credential again; no
  // e-mail is stored or sent, which dc_pat accepts.
  ASSERT_EQ(data_center.status, 200) << data_center.body;
  EXPECT_EQ(data_center.json()["writeback"]["authKind"], "dc_pat");
  EXPECT_EQ(column(id, "jira_auth_kind"), "dc_pat");

  // Cloud takes the stored e-mail when none is sent; an e-mail of a lone "@" is one.
  ASSERT_EQ(put_writeback(id, with(switches(false), {{"accountEmail", "@"}})).status, 200);
  // Sends neither e-mail nor credential: the "@" comes from the request just before and the
  // credential is the "pat-2" stored for dc_pat. Changing the kind therefore does not drop the
  // credential.
  auto cloud = put_writeback(id, with(switches(true), {{"authKind", "cloud_basic"}}));
  ASSERT_EQ(cloud.status, 200) << cloud.body;
  EXPECT_EQ(cloud.json()["writeback"]["accountEmail"], "@");
  // Null keeps what is stored.
  auto nulls = put_writeback(
      id, with(switches(true),
               {{"authKind", nullptr}, {"accountEmail", nullptr}, {"credential", nullptr}}));
  ASSERT_EQ(nulls.status, 200) << nulls.body;
  // An explicit null must behave like a missing key, unlike a blank text, which clears. Treating
  // null as blank would fail here, as a credential cannot be cleared while enabled.
  EXPECT_EQ(nulls.json()["writeback"], cloud.json()["writeback"]);
  EXPECT_EQ(last_record(id)["metadata"]["changed_fields"], json::array());
}

TEST_F(JiraWritebackTest, ANewCredentialOrAResumeEndsAPause) {
  const std::string id = create_id("Paused");
  enable_writeback(id);
  // Writes the reason straight into the row, because no settings request sets one. It is called
  // twice, since the new credential ends the first pause before resume is tried.
  const auto pause = [&] {
    app_->execute(
        fmt::format("UPDATE jira_integrations SET writeback_paused_reason = 'Jira answered 401' "
                    "WHERE id = '{}'",
                    id));
  };
  pause();
  // Switching off, or saving without a credential, keeps the pause.
  auto kept = put_writeback(id, switches(false));
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.json()["writeback"]["pausedReason"], "Jira answered 401");
  // Turning write-back off and on again must not count as a repair; the reason is read from the
  // row to show that it survived both saves.
  ASSERT_EQ(put_writeback(id, switches(true)).status, 200);
  EXPECT_EQ(column(id, "writeback_paused_reason"), "Jira answered 401");

  auto renewed = put_writeback(id, with(switches(true), {{"credential", "cloud-token-2"}}));
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_EQ(renewed.json()["writeback"]["pausedReason"], nullptr);
  EXPECT_EQ(open_credential(id, *Uuid::parse(id)), "cloud-token-2");
  // Ending the pause is listed as a change of its own beside the credential. The switches, kind
  // and e-mail match the stored ones and do not appear.
  EXPECT_EQ(last_record(id)["metadata"]["changed_fields"],
            (json{"jira_credential", "writeback_paused_reason"}));

  pause();
  // Read after the pause was written, so a later time can only come from the resume.
  const auto before = column(id, "updated_at");
  auto resumed = resume(id, team_admin_);
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(resumed.json()["writeback"]["pausedReason"], nullptr);
  EXPECT_EQ(resumed.json()["writeback"]["enabled"], true);
  EXPECT_GT(column(id, "updated_at"), before);
  auto record = last_record(id);
  EXPECT_EQ(record["description"], "Resumed write-back of Jira integration 'Paused'");
  EXPECT_EQ(record["actor_name"], "lead");
  EXPECT_EQ(record["metadata"]["changed_fields"], json{"writeback_paused_reason"});
  EXPECT_EQ(record["metadata"]["has_credential"], true);

  // Resuming what is not paused, even with write-back off, is answered and recorded the same.
  ASSERT_EQ(put_writeback(id, switches(false)).status, 200);
  const auto earlier = activities(id).size();
  // Goes around the resume helper to send a body, which the endpoint has to ignore.
  auto again = app_->request("POST", integration_path(id, "/writeback/resume"), *admin_,
                             json{{"ignored", true}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["writeback"]["enabled"], false);
  ASSERT_EQ(activities(id).size(), earlier + 1);
  // Resume names this field even when there was nothing to clear, whereas a settings update that
  // changes nothing records an empty list.
  EXPECT_EQ(last_record(id)["metadata"]["changed_fields"], json{"writeback_paused_reason"});
}

TEST_F(JiraWritebackTest, WithoutAKeyOnlyANewCredentialIsRefusedAndBeforeAnyRead) {
  // Leaves the server without a key to seal with; the rest of its state is that of the main
  // server.
  VariantServer keyless(*app_, [](app::AppState& state) { state.encryption_key = nullptr; });
  const std::string id = create_id("Keyless");
  const auto body = with(switches(false), {{"credential", "pat-1"}});
  const auto before = stored_state(id);
  // The second id is well formed but belongs to no integration. Getting the missing-key error for
  // it instead of a 404 shows that the key is checked before the integration is looked up.
  for (const auto& target : {id, Uuid::v4().to_string()}) {
    SCOPED_TRACE(target);
    expect_error(keyless.request("PUT", integration_path(target, "/writeback"), *admin_, body), 400,
                 "encryption_key_missing",
                 "QUORVEL_ENCRYPTION_KEY must be set to store this secret");
  }
  EXPECT_EQ(stored_state(id), before);
  // Keeping or clearing a credential needs no key, nor does resuming.
  EXPECT_EQ(
      keyless.request("PUT", integration_path(id, "/writeback"), *admin_, switches(false)).status,
      200);
  // The blank credential is trimmed to nothing and clears the column, so there is nothing to seal.
  // A check that merely asked whether the field was sent would refuse this.
  EXPECT_EQ(keyless
                .request("PUT", integration_path(id, "/writeback"), *admin_,
                         with(switches(false), {{"credential", " "}}))
                .status,
            200);
  EXPECT_EQ(keyless.request("POST", integration_path(id, "/writeback/resume"), *admin_).status,
            200);
}

TEST_F(JiraWritebackTest, BadIdsUnknownIntegrationsBadBodiesAndStrangersAreRefused) {
  const std::string id = create_id("Guarded");
  add_jobs(id);
  const std::string unknown = Uuid::v4().to_string();
  const auto before = stored_state(id);
  const auto body = switches(false);

  // "abc" is no UUID and fails as bad input, while a well-formed id without an integration gives a
  // 404; both endpoints must make this distinction.
  expect_error(put_writeback("abc", body), 400, "invalid_input", "invalid integration id");
  expect_error(resume("abc"), 400, "invalid_input", "invalid integration id");
  expect_error(put_writeback(unknown, body), 404, "not_found",
               "Jira integration " + unknown + " not found");
  expect_error(resume(unknown), 404, "not_found", "Jira integration " + unknown + " not found");
  // These callers are signed in but lack the right, hence 403; the requests without any token
  // below get 401.
  for (const auto* token : {member_, outsider_}) {
    EXPECT_EQ(put_writeback(id, body, token).status, 403);
    EXPECT_EQ(resume(id, token).status, 403);
  }
  EXPECT_EQ(app_->request("PUT", integration_path(id, "/writeback"), std::nullopt, body).status,
            401);
  EXPECT_EQ(app_->request("POST", integration_path(id, "/writeback/resume")).status, 401);

  struct Bad {
    json body;
    std::string reason;
  };
  // Each reason is a fragment of the expected message, so wording around it may change. A missing
  // switch is an error and gets no default, and values are not converted: "yes" is no boolean and
  // 42 no string.
  const std::vector<Bad> bad = {
      {{{"comments", true}, {"remoteLink", true}}, "missing field `enabled`"},
      {{{"enabled", "yes"}, {"comments", true}, {"remoteLink", true}},
       "invalid type: string \"yes\", expected a boolean"},
      {with(body, {{"credential", 42}}), "invalid type: integer `42`, expected a string"},
      // Only the object form: an array of the values is no settings body.
      {json::array({true, true, true, "dc_pat", nullptr, "pat-1"}), "expected a JSON object"},
  };
  for (const auto& b : bad) {
    auto reply = put_writeback(id, b.body);
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_NE(reply.json()["message"].get<std::string>().find(b.reason), std::string::npos)
        << reply.body;
  }
  // A repeated key is refused too.
  auto repeated = app_->client().request(
      "PUT", integration_path(id, "/writeback"),
      {{"Authorization", "Bearer " + *admin_}, {"Content-Type", "application/json"}},
      R"({"enabled":false,"enabled":true,"comments":true,"remoteLink":true})");
  EXPECT_EQ(repeated.status, 400) << repeated.body;
  EXPECT_NE(repeated.body.find("duplicate field `enabled`"), std::string::npos) << repeated.body;
  // Compared with the snapshot from the start, so this one check covers the refused requests of
  // the whole test.
  EXPECT_EQ(stored_state(id), before);
}

}  // namespace
}  // namespace quorvel::testing::jira_writeback_test
