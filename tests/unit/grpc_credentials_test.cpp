// How the gRPC credential check answers and logs a failed client lookup.
#include <gtest/gtest.h>

#include <string>

#include "grpc/client_credentials.hpp"
#include "support/log_capture.hpp"

namespace quorvel::grpc_credentials_test {
namespace {

using rpc::RpcCode;
using rpc::RpcStatus;

// The caller gets a fixed text for each outcome; the cause of a failure goes to the log alone. The
// capture has to exist before the first call to see its records.
TEST(GrpcClientLookupStatus, MissingClientIsNotFoundAndAnyOtherFailureIsUnavailableAndLogged) {
  const Uuid id = Uuid::v4();
  testing::LogCapture logs;
  EXPECT_EQ(rpc::client_lookup_status(id, ServiceError::not_found(id)),
            (RpcStatus{RpcCode::NotFound, "client not found"}));
  // A missing client is an ordinary answer, so it leaves no record.
  EXPECT_TRUE(logs.records().empty());

  const auto failure = ServiceError::database(
      DatabaseFailure{.message = "connection refused", .sqlstate = "", .constraint = ""});
  EXPECT_EQ(rpc::client_lookup_status(id, failure),
            (RpcStatus{RpcCode::Unavailable, "client lookup unavailable"}));
  // The capture spans both calls, so a count of one also covers the first. ASSERT stops here
  // before records()[0] could read an empty list.
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, spdlog::level::warn);
  EXPECT_EQ(logs.records()[0].target, "cindral_backend::grpc");
  EXPECT_EQ(logs.records()[0].message,
            "gRPC: Could not look up client " + id.to_string() + ": connection refused");
}

}  // namespace
}  // namespace quorvel::grpc_credentials_test
