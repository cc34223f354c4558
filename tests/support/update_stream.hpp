// One StreamUpdates call of an SDK client, read to its end by a thread of its own, so that a
// test can wait for what arrives with a time limit. Destroying it cancels the call.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proto/cindral.grpc.pb.h"

namespace quorvel::testing {

// The SDK client a stream subscribes as.
struct SdkClient {
  std::string id;
  std::string secret;
  std::string environment_id;
};

class UpdateStream {
 public:
  static constexpr std::chrono::milliseconds kTimeout{60'000};

  UpdateStream(const std::shared_ptr<grpc::Channel>& channel, const SdkClient& client);
  ~UpdateStream();
  UpdateStream(const UpdateStream&) = delete;
  UpdateStream& operator=(const UpdateStream&) = delete;

  // The initial snapshot has been read: every change published from now on reaches the stream.
  bool wait_for_snapshot();
  bool wait_for_upsert(const std::string& key, std::chrono::milliseconds limit = kTimeout);
  // Until `done` holds of what arrived so far.
  bool wait_until(const std::function<bool(const std::vector<cindral::FeatureUpdate>&)>& done,
                  std::chrono::milliseconds limit = kTimeout);
  bool wait_for_end();

  std::size_t upserts(const std::string& key) const;
  // The flag of the first UPSERT of `key`.
  std::optional<cindral::FeatureFull> upserted(const std::string& key) const;
  std::optional<cindral::FeatureFull> in_snapshot(const std::string& key) const;
  std::vector<cindral::FeatureUpdate> updates() const;
  // Present once the call has ended.
  std::optional<grpc::Status> status() const;

  // What arrived, for failure messages: one action and key per update, then the status.
  std::string describe() const;

 private:
  void read_to_end();
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = kTimeout);
  std::optional<std::size_t> index_of(std::int32_t action) const;
  std::size_t upserts_locked(const std::string& key) const;
  std::optional<cindral::FeatureFull> first_of(std::int32_t action, const std::string& key) const;

  grpc::ClientContext context_;
  std::unique_ptr<cindral::FeatureEvaluation::Stub> stub_;
  std::unique_ptr<grpc::ClientReaderWriter<cindral::StreamRequest, cindral::FeatureUpdate>> stream_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<cindral::FeatureUpdate> updates_;
  std::optional<grpc::Status> status_;
  std::thread reader_;
};

}  // namespace quorvel::testing
