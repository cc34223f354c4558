// What an answer or the silence of Jira comes to in the check of the write-back settings: the
// edges of the 2xx range, the caller's name read from the whole body and cleared of the
// credential, and the two kinds of no answer.
#include "logic/integrations/jira/jira_writeback_test_call.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::logic::jira_writeback_test_call_test {
namespace {

JiraOutcome answered(std::uint16_t status, std::string body = "") {
  return JiraAnswer{.status = status, .body_excerpt = body.substr(0, 10), .body_text = body};
}

TEST(JiraWritebackTestResult, EachOutcomeGivesItsResult) {
  const std::vector<std::string> secrets = {"tok-1", "Ym90OnRvay0x"};
  const struct {
    const char* what;
    JiraOutcome outcome;
    JiraWritebackTestResult result;
  } cases[] = {
      {"timeout",
       std::unexpected(JiraTransportError{"timeout"}),
       {false, std::nullopt, "could not reach Jira: timeout"}},
      {"connect",
       std::unexpected(JiraTransportError{"connect"}),
       {false, std::nullopt, "could not reach Jira: connect"}},
      {"199", answered(199, R"({"displayName":"Ada"})"), {false, 199, "Jira returned 199"}},
      {"200 named", answered(200, R"({"displayName":"Ada"})"), {true, 200, "connected as Ada"}},
      {"299 named", answered(299, R"({"displayName":"Ada"})"), {true, 299, "connected as Ada"}},
      {"300", answered(300, R"({"displayName":"Ada"})"), {false, 300, "Jira returned 300"}},
      {"an empty name", answered(200, R"({"displayName":""})"), {true, 200, "connected as "}},
      {"a null name", answered(200, R"({"displayName":null})"), {true, 200, "connected"}},
      {"a nested name only",
       answered(200, R"({"user":{"displayName":"Ada"}})"),
       {true, 200, "connected"}},
      {"a name past the excerpt",
       answered(200, R"({"accountId":"0123456789","displayName":"Bo"})"),
       {true, 200, "connected as Bo"}},
      {"trailing text", answered(200, R"({"displayName":"Ada"} junk)"), {true, 200, "connected"}},
      {"a name holding the credentials",
       answered(200, R"({"displayName":"tok-1 Ym90OnRvay0x"})"),
       {true, 200, "connected as *** ***"}},
      {"an escaped name",
       answered(200, R"({"displayName":"Zo\u00eb \"Z\""})"),
       {true, 200, "connected as Zo\xC3\xAB \"Z\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(jira_writeback_test_result(c.outcome, secrets), c.result);
  }
}

}  // namespace
}  // namespace quorvel::logic::jira_writeback_test_call_test
