// Reading the resource kind and id out of a request path, before any query: which paths name a
// resource at all, which kind each third segment stands for, and how a bad id is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logic/access/authorization.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::resource_path_test {
namespace {

using logic::path_resource;
using logic::PathKind;
using logic::PathResource;

// Feeds literal request paths to path_resource and checks its three results: a kind with an id, a
// success holding an empty optional, and an InvalidInput error. The valid paths carry one fixed
// UUID in its to_string form, so the id read back can be compared with the value the path was
// built from. Expected messages for bad ids are put together from Uuid::parse's own error, so the
// tests pin the prefix and leave the parser's wording free to change.
const Uuid kId = *Uuid::parse("6f1c2b1e-3d4a-4c5b-9e8f-0a1b2c3d4e5f");
// Must stay below kId: objects at namespace scope in one file are initialised in the order they
// are defined.
const std::string kIdText = kId.to_string();

TEST(ResourcePathTest, EachThirdSegmentNamesItsKindAndOnlySegmentThreeIsTheId) {
  const std::vector<std::pair<std::string, PathKind>> cases = {
      {"teams", PathKind::Teams},
      {"features", PathKind::Features},
      {"stages", PathKind::Stages},
      {"approval-requests", PathKind::ApprovalRequests},
      {"pipelines", PathKind::Pipelines},
      {"environments", PathKind::Environments},
      {"contexts", PathKind::Contexts},
      {"clients", PathKind::Clients},
      {"system-clients", PathKind::SystemClients},
      {"system-client-tokens", PathKind::SystemClientTokens},
      {"jira-integrations", PathKind::JiraIntegrations},
  };
  for (const auto& [word, kind] : cases) {
    // Slashes before api and after the id change nothing. The third path carries a second, random
    // UUID further on, so taking the last id instead of the one after the kind would fail.
    for (const std::string& path :
         {"/api/v1/" + word + "/" + kIdText, "api/v1/" + word + "/" + kIdText + "/",
          "//api/v1/" + word + "/" + kIdText + "/tokens/" + Uuid::v4().to_string()}) {
      SCOPED_TRACE(path);
      auto resource = path_resource(path);
      ASSERT_TRUE(resource) << resource.error().debug();
      // Compares an optional with a value, so an empty optional fails the check and is not read.
      EXPECT_EQ(*resource, (PathResource{.kind = kind, .id = kId}));
    }
  }
}

TEST(ResourcePathTest, PathsThatNameNoResourceGiveNothing) {
  // A missing, misspelt or wrongly cased segment is no error but an empty result. The last three
  // paths put a collection word where the id would stand, and that is also "no resource" for
  // features.
  for (const std::string& path : {
           std::string(""),
           std::string("/"),
           std::string("/api/v1"),
           std::string("/api/v1/features"),
           std::string("/api/v1/features/"),
           "/api/v2/features/" + kIdText,
           "/v1/api/features/" + kIdText,
           "/api/v1/metrics/" + kIdText,
           "/api/v1/Features/" + kIdText,
           "/api/v1//" + kIdText,
           std::string("/api/v1/features/pending-approvals"),
           std::string("/api/v1/features/active-kill-switches"),
           std::string("/api/v1/features/rollout-metrics/summary"),
       }) {
    SCOPED_TRACE(path);
    auto resource = path_resource(path);
    ASSERT_TRUE(resource) << resource.error().debug();
    EXPECT_EQ(*resource, std::nullopt);
  }
}

TEST(ResourcePathTest, AnIdThatIsNotAUuidIsInvalidInputNamingTheParsersReason) {
  struct Case {
    std::string path;
    std::string message;
  };
  // Only teams has its own wording, "team id". An empty segment between slashes counts as an empty
  // id and is refused, while the trailing slash of /api/v1/features/ above gives nothing. The %2F
  // stays undecoded, so it is part of the id that fails to parse.
  const std::vector<Case> cases = {
      {"/api/v1/teams/not-a-uuid/system-clients",
       "invalid team id in request path: " + Uuid::parse("not-a-uuid").error()},
      {"/api/v1/clients/not-a-uuid",
       "invalid resource id in request path: " + Uuid::parse("not-a-uuid").error()},
      // The feature collections are words of the features kind only.
      {"/api/v1/stages/pending-approvals",
       "invalid resource id in request path: " + Uuid::parse("pending-approvals").error()},
      {"/api/v1/contexts//rules",
       "invalid resource id in request path: " + Uuid::parse("").error()},
      {"/api/v1/clients/" + kIdText + "%2Fx",
       "invalid resource id in request path: " + Uuid::parse(kIdText + "%2Fx").error()},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    auto resource = path_resource(path);
    ASSERT_FALSE(resource);
    EXPECT_EQ(resource.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(resource.error().text(), message);
  }
}

}  // namespace
}  // namespace quorvel::resource_path_test
