// A bare grpc++ unary server for bench/delivery/grpc_delivery.sh:
// /cindral.FeatureEvaluation/Evaluate registered raw, as the real server registers it, answering
// every call at once with the bytes of a file (the real server's answer). What it lacks is the real
// work: decoding, the credential check, the store and the evaluation.
//
// Usage: bare_grpc_server PORT ANSWER_FILE
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/rpc_service_method.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>
#include <grpcpp/impl/codegen/service_type.h>

#include <climits>
#include <csignal>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

class BareEvaluateService final : public grpc::Service {
 public:
  explicit BareEvaluateService(const std::string& answer) {
    grpc::Slice slice(answer);
    answer_ = grpc::ByteBuffer(&slice, 1);
    AddMethod(new grpc::internal::RpcServiceMethod("/cindral.FeatureEvaluation/Evaluate",
                                                   grpc::internal::RpcMethod::NORMAL_RPC,
                                                   nullptr));
    MarkMethodRawCallback(
        0, new grpc::internal::CallbackUnaryHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
               [this](grpc::CallbackServerContext* context, const grpc::ByteBuffer*,
                      grpc::ByteBuffer* reply) {
                 *reply = answer_;
                 grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
                 reactor->Finish(grpc::Status::OK);
                 return reactor;
               }));
  }

 private:
  grpc::ByteBuffer answer_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: bare_grpc_server PORT ANSWER_FILE\n";
    return 2;
  }
  std::ifstream file(argv[2], std::ios::binary);
  const std::string answer((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  BareEvaluateService service(answer);
  grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string("127.0.0.1:") + argv[1], grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  builder.SetMaxReceiveMessageSize(4 * 1024 * 1024);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, INT_MAX);
  auto server = builder.BuildAndStart();
  if (!server) return 1;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int received = 0;
  sigwait(&signals, &received);
  server->Shutdown();
  return 0;
}
