#include "grpc/evaluation_writer.hpp"

#include <utility>

#include "core/log.hpp"

namespace quorvel::rpc {
namespace {

constexpr std::string_view kWriterTarget = "cindral_backend::grpc";

}  // namespace

void evaluation_writer(IngestReceiver receiver,
                       std::unique_ptr<logic::FeatureEvaluationLogic> evaluations) {
  auto logger = log::get(kWriterTarget);
  logger->info("Starting async evaluation writer task");
  while (auto job = receiver.pop()) {
    const std::size_t received = job->events.size();
    WriteAck answer;
    auto stored = evaluations->record_evaluations(std::move(job->events));
    if (stored) {
      logger->debug("Async writer stored {} evaluations (received {})", stored->size(), received);
    } else {
      const std::string text = stored.error().message();
      logger->error("Async writer failed to store {} evaluations: {}", received, text);
      answer = std::unexpected(text);
    }
    if (!job->reply.send(std::move(answer))) {
      logger->debug("Async evaluation write completed after caller stopped waiting");
    }
  }
  logger->warn("Evaluation writer task shutting down");
}

EvaluationWriter::EvaluationWriter(IngestReceiver receiver,
                                   std::unique_ptr<logic::FeatureEvaluationLogic> evaluations)
    : abandon_(receiver.abandon_handle()),
      thread_([receiver = std::move(receiver), evaluations = std::move(evaluations)]() mutable {
        evaluation_writer(std::move(receiver), std::move(evaluations));
      }) {}

EvaluationWriter::~EvaluationWriter() {
  if (thread_.joinable()) stop_now();
}

void EvaluationWriter::drain() {
  if (thread_.joinable()) thread_.join();
}

void EvaluationWriter::stop_now() {
  abandon_();
  if (thread_.joinable()) thread_.join();
}

}  // namespace quorvel::rpc
