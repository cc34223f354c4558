// A bare grpc++ fan-out for bench/delivery/grpc_fan_out.sh:
// /cindral.FeatureEvaluation/StreamUpdates registered raw, as the real server registers it. Every
// call gets a SNAPSHOT_COMPLETE once its first message came and then stays open; at each SIGUSR1
// the same bytes (the real server's update, from a file) go to every open call, written by WRITERS
// threads that each take an equal share of the calls, in turn. What it lacks is the real work: the
// credential check, the snapshot, the filters and the change feed.
//
// Usage: bare_grpc_fan_out PORT MESSAGE_FILE WRITERS
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/rpc_service_method.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>
#include <grpcpp/impl/codegen/service_type.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proto/cindral.pb.h"

namespace {

grpc::ByteBuffer buffer_of(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// One call. The reactor's operations start under the mutex; `reactor` is cleared when it is done.
struct Call {
  std::mutex mutex;
  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* reactor = nullptr;
  grpc::ByteBuffer in_flight;
  bool writing = false;
  int waiting = 0;  // fan-outs not written yet
  bool subscribed = false;
};

class Calls {
 public:
  void add(std::shared_ptr<Call> call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::shared_ptr<Call>> all() {
    std::lock_guard lock(mutex_);
    std::erase_if(calls_, [](const std::shared_ptr<Call>& call) {
      std::lock_guard call_lock(call->mutex);
      return call->reactor == nullptr;
    });
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Call>> calls_;
};

class Reactor final : public grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  Reactor(Calls& calls, const grpc::ByteBuffer& snapshot_complete, const grpc::ByteBuffer& update)
      : calls_(calls),
        snapshot_complete_(snapshot_complete),
        update_(update),
        call_(std::make_shared<Call>()) {
    std::lock_guard lock(call_->mutex);
    call_->reactor = this;
    StartRead(&read_);
  }

  void OnReadDone(bool ok) override {
    std::lock_guard lock(call_->mutex);
    if (!ok) return finish();
    if (!call_->subscribed) {
      call_->subscribed = true;
      call_->in_flight = snapshot_complete_;
      call_->writing = true;
      StartWrite(&call_->in_flight);
      calls_.add(call_);
    }
    StartRead(&read_);
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(call_->mutex);
    call_->writing = false;
    if (!ok) return finish();
    if (call_->waiting > 0) write_update(*call_, update_);
  }

  // The client is gone or done: the call must still be finished before it can end. Under the
  // call's lock.
  void finish() {
    if (finished_) return;
    finished_ = true;
    Finish(grpc::Status::OK);
  }

  void OnDone() override {
    {
      std::lock_guard lock(call_->mutex);
      call_->reactor = nullptr;
    }
    delete this;
  }

  // Under the call's lock.
  static void write_update(Call& call, const grpc::ByteBuffer& update) {
    if (call.reactor == nullptr) return;
    if (call.writing) return;
    --call.waiting;
    call.in_flight = update;
    call.writing = true;
    call.reactor->StartWrite(&call.in_flight);
  }

 private:
  Calls& calls_;
  const grpc::ByteBuffer& snapshot_complete_;
  const grpc::ByteBuffer& update_;
  std::shared_ptr<Call> call_;
  grpc::ByteBuffer read_;
  bool finished_ = false;
};

class BareStreamService final : public grpc::Service {
 public:
  BareStreamService(Calls& calls, const grpc::ByteBuffer& snapshot_complete,
                    const grpc::ByteBuffer& update) {
    AddMethod(new grpc::internal::RpcServiceMethod("/cindral.FeatureEvaluation/StreamUpdates",
                                                   grpc::internal::RpcMethod::BIDI_STREAMING,
                                                   nullptr));
    MarkMethodRawCallback(
        0, new grpc::internal::CallbackBidiHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
               [&calls, &snapshot_complete, &update](grpc::CallbackServerContext*) {
                 return new Reactor(calls, snapshot_complete, update);
               }));
  }
};

void fan_out(Calls& calls, const grpc::ByteBuffer& update, std::size_t writers) {
  const std::vector<std::shared_ptr<Call>> all = calls.all();
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (std::size_t i = w; i < all.size(); i += writers) {
        std::lock_guard lock(all[i]->mutex);
        ++all[i]->waiting;
        Reactor::write_update(*all[i], update);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: bare_grpc_fan_out PORT MESSAGE_FILE WRITERS\n";
    return 2;
  }
  std::ifstream file(argv[2], std::ios::binary);
  const std::string message((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
  const auto writers = static_cast<std::size_t>(std::max(1, std::atoi(argv[3])));
  cindral::FeatureUpdate complete;
  complete.set_message_id("00000000-0000-4000-8000-000000000000");
  complete.set_action(5);
  complete.set_server_time_unix_ms(1);
  const grpc::ByteBuffer snapshot_complete = buffer_of(complete.SerializeAsString());
  const grpc::ByteBuffer update = buffer_of(message);

  // Blocked before any thread starts, so every thread leaves them to sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Calls calls;
  BareStreamService service(calls, snapshot_complete, update);
  grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string("127.0.0.1:") + argv[1], grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, INT_MAX);
  auto server = builder.BuildAndStart();
  if (!server) return 1;
  for (;;) {
    int received = 0;
    sigwait(&signals, &received);
    if (received != SIGUSR1) break;
    fan_out(calls, update, writers);
  }
  server->Shutdown(std::chrono::system_clock::now());
  return 0;
}
