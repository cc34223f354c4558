#include "grpc/server.hpp"

#include <arpa/inet.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/status.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/blocking_pool.hpp"
#include "core/inline_attempt.hpp"
#include "core/log.hpp"
#include "core/log_repeats.hpp"
#include "database/delivery/user_flag_assignment.hpp"
#include "database/insight/metrics.hpp"
#include "database/pool.hpp"
#include "grpc/client_info.hpp"
#include "grpc/evaluate.hpp"
#include "grpc/evaluation_writer.hpp"
#include "grpc/lookups.hpp"
#include "grpc/message_codec.hpp"
#include "grpc/push_evaluation_events.hpp"
#include "grpc/push_user_assignments.hpp"
#include "grpc/service.hpp"
#include "grpc/stream_updates.hpp"
#include "grpc/track_metrics.hpp"
#include "logic/delivery/feature_evaluation.hpp"
#include "proto/cindral.grpc.pb.h"

namespace quorvel::rpc {
namespace {

grpc::Status grpc_status_of(const RpcStatus& status) {
  return grpc::Status(static_cast<grpc::StatusCode>(status.code), status.message);
}

// Every method of the service registered raw: requests and answers are grpc::ByteBuffers, which
// the methods decode and encode through message_codec (bounded inflation of gzip requests).
using RawFeatureEvaluationService = cindral::FeatureEvaluation::WithRawCallbackMethod_Evaluate<
    cindral::FeatureEvaluation::WithRawCallbackMethod_GetFeatureByKey<
        cindral::FeatureEvaluation::WithRawCallbackMethod_GetClientInfo<
            cindral::FeatureEvaluation::WithRawCallbackMethod_StreamUpdates<
                cindral::FeatureEvaluation::WithRawCallbackMethod_PushUserAssignments<
                    cindral::FeatureEvaluation::WithRawCallbackMethod_ListUserAssignments<
                        cindral::FeatureEvaluation::WithRawCallbackMethod_PushEvaluationEvents<
                            cindral::FeatureEvaluation::WithRawCallbackMethod_TrackMetrics<
                                cindral::FeatureEvaluation::Service>>>>>>>>;

// --- PushUserAssignments
// One PushUserAssignments call: messages are decoded as they arrive; authentication and the
// storing of a batch run on the blocking pool, and the next message is read only after such a
// step is done. A client that goes away loses what was not yet stored.
class AssignmentPushReactor final : public grpc::ServerReadReactor<grpc::ByteBuffer> {
 public:
  AssignmentPushReactor(grpc::CallbackServerContext* context,
                        std::shared_ptr<const FeatureEvaluationService> service,
                        BlockingPool& blocking, grpc::ByteBuffer* reply)
      : context_(context), service_(std::move(service)), blocking_(blocking), reply_(reply) {
    assignments_ = service_->user_flags;
    push_.emplace(*assignments_, service_->assignment_reauthentication);
    StartRead(&arrived_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      if (context_->IsCancelled()) {
        end(grpc_status_of(assignment_stream_error("the client cancelled the stream")));
        return;
      }
      blocking_.post([this] {
        auto answer = push_->finish();
        if (!answer) return end(grpc_status_of(answer.error()));
        *reply_ = encode_message(*answer);
        end(grpc::Status::OK);
      });
      return;
    }
    cindral::UserFlagAssignment message;
    if (grpc::Status decoded = decode_message(arrived_, message); !decoded.ok()) {
      end(decoded);
      return;
    }
    if (!push_->take(message)) {
      StartRead(&arrived_);
      return;
    }
    blocking_.post([this] {
      if (auto refused = push_->run_due()) return end(grpc_status_of(*refused));
      StartRead(&arrived_);
    });
  }

  void OnDone() override { delete this; }

 private:
  void end(grpc::Status status) {
    // Released before the call ends, so a stop that waits for the calls finds it released.
    service_.reset();
    Finish(std::move(status));
  }

  grpc::CallbackServerContext* context_;
  std::shared_ptr<const FeatureEvaluationService> service_;
  BlockingPool& blocking_;
  grpc::ByteBuffer* reply_;
  std::shared_ptr<const logic::UserFlagLogic> assignments_;
  std::optional<UserAssignmentPush> push_;
  grpc::ByteBuffer arrived_;
};

// The call handling: each unary method decodes its request, runs its body on the blocking pool
// and finishes the call from there. Every method of the raw service must be overridden here (a
// raw method left alone hands the library a null reactor); paths that name no method are
// answered UNIMPLEMENTED by the library.
class FeatureEvaluationCalls final : public RawFeatureEvaluationService {
 public:
  // `service` is never null.
  FeatureEvaluationCalls(std::shared_ptr<const FeatureEvaluationService> service,
                         BlockingPool& blocking)
      : service_(std::move(service)), blocking_(blocking) {}

  // --- GetClientInfo ---
  grpc::ServerUnaryReactor* GetClientInfo(grpc::CallbackServerContext* context,
                                          const grpc::ByteBuffer* request,
                                          grpc::ByteBuffer* reply) override {
    return run_unary<cindral::GetClientInfoRequest>(
        context, request, reply,
        [](const FeatureEvaluationService& service, const cindral::GetClientInfoRequest& message) {
          return get_client_info(service, message);
        });
  }

  // --- Evaluate ---
  // The request is read where it arrived when it is a plain message of text fields (what SDKs
  // send), else decoded; the answer is one of two messages, encoded once.
  grpc::ServerUnaryReactor* Evaluate(grpc::CallbackServerContext* context,
                                     const grpc::ByteBuffer* request,
                                     grpc::ByteBuffer* reply) override {
    return run_call(
        context, request, reply,
        [](const FeatureEvaluationService& service, const grpc::ByteBuffer& arrived,
           grpc::ByteBuffer& answer) { return answer_evaluate(service, arrived, answer); },
        /*tries_inline=*/true);
  }

  // --- GetFeatureByKey ---
  grpc::ServerUnaryReactor* GetFeatureByKey(grpc::CallbackServerContext* context,
                                            const grpc::ByteBuffer* request,
                                            grpc::ByteBuffer* reply) override {
    return run_unary<cindral::GetFeatureByKeyRequest>(
        context, request, reply,
        [](const FeatureEvaluationService& service,
           const cindral::GetFeatureByKeyRequest& message) {
          return get_feature_by_key(service, message);
        });
  }

  // --- ListUserAssignments ---
  grpc::ServerUnaryReactor* ListUserAssignments(grpc::CallbackServerContext* context,
                                                const grpc::ByteBuffer* request,
                                                grpc::ByteBuffer* reply) override {
    return run_unary<cindral::ListUserFlagAssignmentsRequest>(
        context, request, reply,
        [](const FeatureEvaluationService& service,
           const cindral::ListUserFlagAssignmentsRequest& message) {
          return list_user_assignments(service, message);
        });
  }

  // StreamUpdates
  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* StreamUpdates(
      grpc::CallbackServerContext* context) override {
    return start_stream_updates(context, service_, blocking_);
  }

  // --- PushEvaluationEvents, PushUserAssignments, TrackMetrics ---
  grpc::ServerUnaryReactor* PushEvaluationEvents(grpc::CallbackServerContext* context,
                                                 const grpc::ByteBuffer* request,
                                                 grpc::ByteBuffer* reply) override {
    return run_unary<cindral::PushEvaluationEventsRequest>(
        context, request, reply,
        [](const FeatureEvaluationService& service,
           const cindral::PushEvaluationEventsRequest& message) {
          return push_evaluation_events(service, message);
        });
  }

  grpc::ServerReadReactor<grpc::ByteBuffer>* PushUserAssignments(
      grpc::CallbackServerContext* context, grpc::ByteBuffer* reply) override {
    return new AssignmentPushReactor(context, service_, blocking_, reply);
  }

  grpc::ServerUnaryReactor* TrackMetrics(grpc::CallbackServerContext* context,
                                         const grpc::ByteBuffer* request,
                                         grpc::ByteBuffer* reply) override {
    return run_unary<cindral::TrackMetricRequest>(
        context, request, reply,
        [](const FeatureEvaluationService& service, const cindral::TrackMetricRequest& message) {
          return track_metrics(service, message);
        });
  }

 private:
  // On the blocking pool: `request` decoded as a `Request`, then `body` with the service object
  // and the request; its answer or status finishes the call. The request and answer buffers
  // live until the call is finished.
  template <class Request, class Body>
  grpc::ServerUnaryReactor* run_unary(grpc::CallbackServerContext* context,
                                      const grpc::ByteBuffer* request, grpc::ByteBuffer* reply,
                                      Body body) {
    return run_call(context, request, reply,
                    [body = std::move(body)](const FeatureEvaluationService& service,
                                             const grpc::ByteBuffer& arrived,
                                             grpc::ByteBuffer& answer) mutable {
                      return answer_unary<Request>(service, body, arrived, answer);
                    });
  }

  // On the blocking pool: `answer` with the service object, the request and the reply buffer
  // (which it reads and writes itself); its status finishes the call. A method that
  // `tries_inline` is first tried on the calling thread as an attempt that must not block
  // (core/inline_attempt.hpp) and goes to the pool only when the attempt needs what is not in
  // memory.
  template <class Answer>
  grpc::ServerUnaryReactor* run_call(grpc::CallbackServerContext* context,
                                     const grpc::ByteBuffer* request, grpc::ByteBuffer* reply,
                                     Answer answer, bool tries_inline = false) {
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    if (tries_inline) {
      // No share of the service object is taken for an attempt: this object holds one for as
      // long as the server can call it.
      grpc::Status status;
      if (inline_attempt::run(
              [&] { status = answer_or_internal(*service_, answer, *request, *reply); })) {
        // An OK status made in place costs less than one moved.
        reactor->Finish(status.ok() ? grpc::Status() : std::move(status));
        return reactor;
      }
    }
    std::shared_ptr<const FeatureEvaluationService> service = service_;
    blocking_.post(
        [service = std::move(service), answer = std::move(answer), reactor, request,
         reply]() mutable {
          grpc::Status status = answer_or_internal(*service, answer, *request, *reply);
          // The service object goes before the call ends, so a stop that waits for the calls
          // finds it released.
          service.reset();
          reactor->Finish(std::move(status));
        });
    return reactor;
  }

  template <class Answer>
  static grpc::Status answer_or_internal(const FeatureEvaluationService& service, Answer& answer,
                                         const grpc::ByteBuffer& request, grpc::ByteBuffer& reply) {
    try {
      return answer(service, request, reply);
    } catch (const std::exception& error) {
      log::log_limited(*log::get(kServerTarget), spdlog::level::err, "call failed",
                       "gRPC call failed: {}", error.what());
      return grpc::Status(grpc::StatusCode::INTERNAL, "internal error");
    }
  }

  template <class Request, class Body>
  static grpc::Status answer_unary(const FeatureEvaluationService& service, Body& body,
                                   const grpc::ByteBuffer& request, grpc::ByteBuffer& reply) {
    if (!request.Valid()) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message.");
    }
    Request message;
    if (grpc::Status decoded = decode_message(request, message); !decoded.ok()) return decoded;
    auto answer = body(service, message);
    if (!answer) return grpc_status_of(answer.error());
    reply = encode_message(*answer);
    return grpc::Status::OK;
  }

  static grpc::Status answer_evaluate(const FeatureEvaluationService& service,
                                      const grpc::ByteBuffer& request, grpc::ByteBuffer& reply) {
    if (!request.Valid()) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message.");
    }
    EvaluateCall call;
    std::optional<cindral::EvaluateRequest> decoded;
    // A message that arrived in a few pieces is joined in a buffer of the thread's own, which
    // it keeps for the next one.
    thread_local std::string joined;
    const std::optional<std::string_view> plain =
        plain_message(request, joined, kLargestJoinedRequest);
    if (plain) inline_attempt::charge(plain->size() * kParseWorkPerByte);
    if (!plain || !read_evaluate_call(*plain, call)) {
      decoded.emplace();
      if (grpc::Status status = decode_message(request, *decoded); !status.ok()) return status;
      call = evaluate_call_of(*decoded);
    }
    auto enabled = evaluate_enabled(service, call);
    if (!enabled) return grpc_status_of(enabled.error());
    // Copying a buffer shares its bytes. Never freed: no call may find them gone at exit.
    static const grpc::ByteBuffer& enabled_answer =
        *new grpc::ByteBuffer(encode_message(enabled_reply(true)));
    static const grpc::ByteBuffer& disabled_answer =
        *new grpc::ByteBuffer(encode_message(enabled_reply(false)));
    reply = *enabled ? enabled_answer : disabled_answer;
    return grpc::Status();  // OK, without a copy of the library's own
  }

  // The largest Evaluate request joined for reading in place when it arrives in pieces; a
  // larger one is decoded.
  static constexpr std::size_t kLargestJoinedRequest = 16 * 1024;

  static cindral::EvaluateReply enabled_reply(bool enabled) {
    cindral::EvaluateReply reply;
    reply.set_enabled(enabled);
    return reply;
  }

  // Set once and never changed while the server can call this object: the server is
  // destroyed before it (GrpcServer::Impl::shut_down), so no call ever sees the service go.
  const std::shared_ptr<const FeatureEvaluationService> service_;
  BlockingPool& blocking_;
};

std::string os_error_text(int error) {
  return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

// The cause the gRPC library keeps to itself when it cannot bind: the same bind tried on a
// socket of our own (SO_REUSEADDR, as the listener uses). Nothing when the bind works.
std::optional<std::string> bind_failure(const config::SocketAddress& address) {
  const bool v4 = address.address.is_v4();
  const int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error_text(errno);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int bound;
  const auto bytes = address.address.bytes();
  if (v4) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(address.port);
    std::memcpy(&in.sin_addr, bytes.data(), 4);
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in);
  } else {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(address.port);
    std::memcpy(&in6.sin6_addr, bytes.data(), 16);
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
  }
  const int error = errno;
  ::close(fd);
  if (bound != 0) return os_error_text(error);
  return std::nullopt;
}

}  // namespace

bool is_loopback(const config::IpAddress& address) {
  if (auto mapped = address.to_ipv4_mapped()) return is_loopback(*mapped);
  const auto bytes = address.bytes();
  if (address.is_v4()) return bytes[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

struct GrpcServer::Impl {
  std::shared_ptr<const FeatureEvaluationService> service;
  std::unique_ptr<EvaluationWriter> writer;
  // Declared before the server, which refers to it and so must go first.
  std::unique_ptr<FeatureEvaluationCalls> calls;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  bool stopped = false;

  // Ends the calls, then lets go of the service object, which closes the ingest queue. The
  // call handling holds its share until the server, which calls it, is gone: once Shutdown has
  // returned no call is in progress, and the server and then the handling are destroyed.
  void shut_down(std::chrono::system_clock::time_point deadline) {
    // Update streams never end by themselves; ending them first lets a graceful stop finish
    // as soon as the short calls are done.
    if (service && service->update_fan_out) service->update_fan_out->close();
    if (server) server->Shutdown(deadline);
    server.reset();
    calls.reset();
    service.reset();
  }
};

GrpcServer::GrpcServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GrpcServer::~GrpcServer() {
  if (!impl_->stopped) stop_now();
}

int GrpcServer::port() const { return impl_->port; }

void GrpcServer::stop_gracefully(std::chrono::steady_clock::duration limit) {
  if (impl_->stopped) return;
  impl_->stopped = true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The queue is written while the calls finish, and the writer ends when the last call has
  // let go of the queue and it is empty. What still waits at the deadline is dropped: those
  // jobs were never acknowledged, and the calls that wait for them are let go at once instead
  // of after their own waits, so the library's shutdown is not held up by them.
  std::thread writer_drain([this, deadline] { impl_->writer->drain_until(deadline); });
  impl_->shut_down(std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(limit));
  writer_drain.join();
}

void GrpcServer::stop_now() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->shut_down(std::chrono::system_clock::now());
  impl_->writer->stop_now();
}

std::unique_ptr<GrpcServer> serve_grpc(BlockingPool& blocking, GrpcServerInputs inputs) {
  auto logger = log::get(kServerTarget);
  const std::string address_text = inputs.listen_address.to_string();

  auto impl = std::make_unique<GrpcServer::Impl>();
  auto [ingest, receiver] = make_ingest_queue(kIngestQueueCapacity, inputs.ingest_queue_max_bytes);
  impl->writer =
      std::make_unique<EvaluationWriter>(std::move(receiver), std::move(inputs.writer_evaluations));
  auto service = std::make_shared<FeatureEvaluationService>(FeatureEvaluationService{
      .pool = inputs.pool,
      .features = std::make_shared<const db::FeatureRepository>(inputs.pool),
      .clients = inputs.clients
                     ? inputs.clients
                     : std::make_shared<const logic::SdkClientCache>(inputs.pool, nullptr),
      .evaluation_snapshots = std::move(inputs.evaluation_snapshots),
      .evaluations = std::move(inputs.call_evaluations),
      .updates = std::move(inputs.updates),
      .revocations = std::move(inputs.revocations),
      .ingest = std::move(ingest),
      .edge_nodes = std::make_shared<const db::EdgeNodeRepository>(inputs.pool),
      .edge_relays = std::make_shared<const db::EdgeRelayRepository>(inputs.pool),
      // --- PushEvaluationEvents, PushUserAssignments, TrackMetrics
      .user_flags = std::make_shared<const logic::UserFlagLogic>(
          std::make_unique<db::ClientRepository>(inputs.pool),
          std::make_unique<db::UserFlagAssignmentRepository>(inputs.pool)),
      .metrics = std::make_shared<const logic::MetricLogic>(
          std::make_unique<db::MetricsRepository>(inputs.pool),
          std::make_unique<db::ClientRepository>(inputs.pool), std::move(inputs.metric_quota)),
  });
  service->node_recorder = std::make_shared<NodeRecorder>(
      service->edge_nodes, service->edge_relays, service->clients,
      NodeRecorder::Options{
          .spawn = [&blocking](std::function<void()> task) { blocking.post(std::move(task)); }});
  service->update_fan_out =
      std::make_shared<UpdateFanOut>(service->updates, blocking, 0, inputs.resyncs);
  service->stream_timings = inputs.stream_timings;
  impl->service = service;
  impl->calls = std::make_unique<FeatureEvaluationCalls>(std::move(service), blocking);

  auto fail = [&](const std::string& cause) -> std::unique_ptr<GrpcServer> {
    logger->error("gRPC server error: transport error: {}", cause);
    impl->stopped = true;
    impl->shut_down(std::chrono::system_clock::now());
    impl->writer->drain();
    return nullptr;
  };

  std::shared_ptr<grpc::ServerCredentials> credentials;
  if (inputs.tls) {
    grpc::SslServerCredentialsOptions options(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    options.pem_key_cert_pairs.push_back({inputs.tls->key_pem, inputs.tls->cert_pem});
    credentials = grpc::SslServerCredentials(options);
    if (!credentials) return fail("the TLS certificate or key was refused");
  } else {
    credentials = grpc::InsecureServerCredentials();
    if (!is_loopback(inputs.listen_address.address)) {
      logger->warn(
          "gRPC listener on {} serves cleartext: SDK API keys and flag data cross the network "
          "unencrypted. Set grpc_tls_cert_file and grpc_tls_key_file, or listen on a loopback "
          "address behind a TLS-terminating proxy",
          address_text);
    }
  }

  if (auto cause = bind_failure(inputs.listen_address)) {
    return fail(fmt::format("cannot listen on {}: {}", address_text, *cause));
  }

  grpc::ServerBuilder builder;
  builder.AddListeningPort(address_text, credentials, &impl->port);
  builder.RegisterService(impl->calls.get());
  // The frame's length is checked by the library; what a gzip frame inflates to is checked by
  // the methods themselves, which alone see compressed messages as they arrived.
  builder.SetMaxReceiveMessageSize(kMaxRequestMessageBytes);
  builder.AddChannelArgument(GRPC_ARG_ENABLE_PER_MESSAGE_DECOMPRESSION, 0);
  builder.SetMaxSendMessageSize(-1);
  // Requests may come gzip-compressed or not at all; answers are never compressed.
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  // The port is ours alone: a second listener on it is an error, not a shared port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // No keep-alive pings of our own.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, INT_MAX);
  impl->server = builder.BuildAndStart();
  if (!impl->server || impl->port == 0) {
    return fail(fmt::format("cannot serve on {}", address_text));
  }
  config::SocketAddress bound = inputs.listen_address;
  bound.port = static_cast<std::uint16_t>(impl->port);
  logger->info("gRPC server listening on {}", bound.to_string());
  return std::unique_ptr<GrpcServer>(new GrpcServer(std::move(impl)));
}

}  // namespace quorvel::rpc
