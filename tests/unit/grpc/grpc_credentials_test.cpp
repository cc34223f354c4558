// How the gRPC credential check answers and logs a failed client lookup.
#include <gtest/gtest.h>

#include <string>

#include "grpc/client_credentials.hpp"
#include "support/log_capture.hpp"

namespace quorvel::grpc_credentials_test {
namespace {

using rpc::RpcCode;
using rpc::RpcStatus;

TEST(GrpcClientLookupStatus, MissingClientIsNotFoundAndAnyOtherFailureIsUnavailableAndLogged) {
  const Uuid id = Uuid::v4();
  // The capture gathers records over the whole test, so the order of the checks matters: the
  // silent case comes first, and the single record counted later must belong to the database
  // failure.
  testing::LogCapture logs;
  EXPECT_EQ(rpc::client_lookup_status(id, ServiceError::not_found(id)),
            (RpcStatus{RpcCode::NotFound, "client not found"}));
  EXPECT_TRUE(logs.records().empty());

  // The cause goes into the log message but not into the status, which carries a fixed text.
  const auto failure = ServiceError::database(
      DatabaseFailure{.message = "connection refused", .sqlstate = "", .constraint = ""});
  EXPECT_EQ(rpc::client_lookup_status(id, failure),
            (RpcStatus{RpcCode::Unavailable, "client lookup unavailable"}));
  // ASSERT, because the lines below index the first record.
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, spdlog::level::warn);
  EXPECT_EQ(logs.records()[0].target, "cindral_backend::grpc");
  EXPECT_EQ(logs.records()[0].message,
            "gRPC: Could not look up client " + id.to_string() + ": connection refused");
}

TEST(GrpcUserFlagAuthStatus, EachAnswerOfTheUserFlagServiceBecomesItsStatus) {
  using logic::UserFlagError;
  const Uuid team = Uuid::v4();
  testing::LogCapture logs;
  // On success the id passes through unchanged.
  EXPECT_EQ(rpc::user_flag_auth_status(team).value(), team);
  // Refusals keep their own text, except the missing client: its answer is built from an id, and
  // the status does not repeat it.
  const struct {
    UserFlagError answer;
    RpcStatus expected;
  } cases[] = {
      {UserFlagError::invalid_argument("client_id must be a UUID"),
       {RpcCode::InvalidArgument, "client_id must be a UUID"}},
      {UserFlagError::client_not_found(team), {RpcCode::NotFound, "client not found"}},
      {UserFlagError::unauthenticated("invalid client_secret"),
       {RpcCode::Unauthenticated, "invalid client_secret"}},
      {UserFlagError::permission_denied("client is disabled"),
       {RpcCode::PermissionDenied, "client is disabled"}},
  };
  // Each refusal is wrapped in std::unexpected, the error side of the same argument that carried
  // the team id above.
  for (const auto& [answer, expected] : cases) {
    EXPECT_EQ(rpc::user_flag_auth_status(std::unexpected(answer)).error(), expected)
        << expected.message;
  }
  // Refusals are the caller's doing and leave no log record. This has to be checked before the
  // failed lookup below, which adds one.
  EXPECT_TRUE(logs.records().empty());

  // A failed lookup: the caller learns nothing of the cause, the log does.
  const auto failure = ServiceError::database(
      DatabaseFailure{.message = "connection refused", .sqlstate = "", .constraint = ""});
  EXPECT_EQ(rpc::user_flag_auth_status(std::unexpected(UserFlagError::service(failure))).error(),
            (RpcStatus{RpcCode::Unavailable, "client lookup unavailable"}));
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, spdlog::level::warn);
  // This function is given only the error, so its message names no client, unlike that of
  // client_lookup_status.
  EXPECT_EQ(logs.records()[0].message, "gRPC: Could not authenticate client: connection refused");
}

}  // namespace
}  // namespace quorvel::grpc_credentials_test
