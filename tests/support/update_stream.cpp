/*
 * Opens one streaming gRPC call, sends a single subscribe request and collects the server's
 * updates on a reader thread. The reader appends each update under a mutex and signals a condition
 * variable. The waiting calls test their predicate over everything collected so far, so an update
 * that arrived before the wait began still counts. When the reads end, the final status is stored
 * under the same mutex and wakes the waiters too. The queries hand out copies, which stay valid
 * while the reader goes on appending.
 */
#include "support/update_stream.hpp"

#include <sstream>
#include <utility>

#include "wire/feature_update.hpp"

namespace quorvel::testing {

UpdateStream::UpdateStream(const std::shared_ptr<grpc::Channel>& channel, const SdkClient& client) {
  context_.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(10));
  stub_ = cindral::FeatureEvaluation::NewStub(channel);
  stream_ = stub_->StreamUpdates(&context_);
  cindral::StreamRequest request;
  auto* subscribe = request.mutable_subscribe();
  subscribe->set_client_id(client.id);
  subscribe->set_client_secret(client.secret);
  subscribe->set_environment_id(client.environment_id);
  stream_->Write(request);
  reader_ = std::thread([this] { read_to_end(); });
}

UpdateStream::~UpdateStream() {
  // Cancelling makes a blocked Read return false, so the reader goes on to Finish and the join can
  // end; without it the join could last until the call's ten-minute deadline.
  context_.TryCancel();
  reader_.join();
}

bool UpdateStream::wait_for_snapshot() {
  return wait([&] { return index_of(wire::kUpdateSnapshotComplete).has_value(); });
}

bool UpdateStream::wait_for_upsert(const std::string& key, std::chrono::milliseconds limit) {
  return wait([&] { return upserts_locked(key) > 0; }, limit);
}

bool UpdateStream::wait_until(
    const std::function<bool(const std::vector<cindral::FeatureUpdate>&)>& done,
    std::chrono::milliseconds limit) {
  // `done` runs with the mutex held, so it must look only at its argument: calling upserts() or
  // updates() from it would lock the same non-recursive mutex again.
  return wait([&] { return done(updates_); }, limit);
}

bool UpdateStream::wait_for_end() {
  return wait([&] { return status_.has_value(); });
}

std::size_t UpdateStream::upserts(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return upserts_locked(key);
}

std::optional<cindral::FeatureFull> UpdateStream::upserted(const std::string& key) const {
  return first_of(wire::kUpdateUpsert, key);
}

std::optional<cindral::FeatureFull> UpdateStream::in_snapshot(const std::string& key) const {
  return first_of(wire::kUpdateSnapshot, key);
}

std::vector<cindral::FeatureUpdate> UpdateStream::updates() const {
  std::lock_guard lock(mutex_);
  return updates_;
}

std::optional<grpc::Status> UpdateStream::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::string UpdateStream::describe() const {
  std::lock_guard lock(mutex_);
  std::ostringstream text;
  for (const auto& update : updates_) {
    text << update.action() << ":" << update.feature().key() << update.feature_key() << " ";
  }
  if (status_) text << "| ended " << status_->error_code() << " " << status_->error_message();
  return text.str();
}

void UpdateStream::read_to_end() {
  cindral::FeatureUpdate update;
  while (stream_->Read(&update)) {
    std::lock_guard lock(mutex_);
    updates_.push_back(update);
    changed_.notify_all();
  }
  // Called without the lock, as Finish may block until the server has ended the call and the
  // queries would have to wait for it.
  grpc::Status status = stream_->Finish();
  std::lock_guard lock(mutex_);
  status_ = std::move(status);
  changed_.notify_all();
}

bool UpdateStream::wait(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, done);
}

std::optional<std::size_t> UpdateStream::index_of(std::int32_t action) const {
  for (std::size_t i = 0; i < updates_.size(); ++i) {
    if (updates_[i].action() == action) return i;
  }
  return std::nullopt;
}

// The caller must hold the mutex; this lets the wait predicate and upserts() share the count
// without locking twice.
std::size_t UpdateStream::upserts_locked(const std::string& key) const {
  std::size_t count = 0;
  for (const auto& update : updates_) {
    if (update.action() == wire::kUpdateUpsert && update.feature().key() == key) ++count;
  }
  return count;
}

std::optional<cindral::FeatureFull> UpdateStream::first_of(std::int32_t action,
                                                           const std::string& key) const {
  std::lock_guard lock(mutex_);
  for (const auto& update : updates_) {
    if (update.action() == action && update.feature().key() == key) return update.feature();
  }
  return std::nullopt;
}

}  // namespace quorvel::testing
