// The client of bench/delivery/grpc_evaluate_instructions.sh: Evaluate calls of the gRPC
// benchmarks' one request, one after the other on one connection, in batches the script asks for,
// so that a server under callgrind can be counted over a batch alone (the connection's set-up and
// the warm-up left out). Every answer is compared with the expected bytes.
//
// Usage: grpc_evaluate_calls TARGET CLIENT_ID SECRET ENVIRONMENT_ID ANSWER_FILE
// Reads a count per line from standard input; for each, makes that many calls and then writes
// "done COUNT" on a line of its own. Ends at the end of its input; at the first failed or
// different answer it says so on standard error and exits 1.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "delivery/grpc_evaluate_request.hpp"

namespace {

// One call, waited for: its status, and its answer in `reply`.
grpc::Status call(grpc::GenericStub& stub, const std::string& request, grpc::ByteBuffer& reply) {
  grpc::ClientContext context;
  grpc::Slice slice(request);
  grpc::ByteBuffer buffer(&slice, 1);
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  grpc::Status status;
  stub.UnaryCall(&context, kEvaluateMethod, grpc::StubOptions(), &buffer, &reply,
                 [&](grpc::Status outcome) {
                   std::lock_guard lock(mutex);
                   status = std::move(outcome);
                   finished = true;
                   done.notify_all();
                 });
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return finished; });
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: grpc_evaluate_calls TARGET CLIENT_ID SECRET ENVIRONMENT_ID ANSWER_FILE\n";
    return 2;
  }
  const std::string request = bench_evaluate_request(argv[2], argv[3], argv[4]).SerializeAsString();
  std::ifstream file(argv[5], std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
  if (cindral::EvaluateReply decoded; !decoded.ParseFromString(expected) || !decoded.enabled()) {
    std::cerr << "the expected answer in " << argv[5] << " is not the flag on\n";
    return 1;
  }
  grpc::GenericStub stub(grpc::CreateChannel(argv[1], grpc::InsecureChannelCredentials()));
  long count = 0;
  long made = 0;
  while (std::cin >> count) {
    for (long i = 0; i < count; ++i, ++made) {
      grpc::ByteBuffer reply;
      const grpc::Status status = call(stub, request, reply);
      if (!status.ok() || buffer_bytes(reply) != expected) {
        std::cerr << "call " << made << " did not get the expected answer: " << status.error_code()
                  << " " << status.error_message() << "\n";
        return 1;
      }
    }
    std::cout << "done " << count << std::endl;
  }
  return 0;
}
