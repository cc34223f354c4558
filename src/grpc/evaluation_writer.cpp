#include "grpc/evaluation_writer.hpp"

#include <malloc.h>

#include <utility>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/log_repeats.hpp"

namespace quorvel::rpc {
namespace {

constexpr std::string_view kWriterTarget = "cindral_backend::grpc";

// After this much has been written, the writer hands the freed memory back to the system once
// it has caught up: the batches were made on many threads, and their allocator arenas would
// otherwise keep the peak of a flood for the life of the process.
constexpr std::size_t kTrimAfterBytes = 64u << 20;

// The failure as the caller's status shows it: a database failure by its kind alone, since its
// text is the database's own (it may quote the statement or the stored values).
std::string writer_failure_for_caller(const logic::FeatureEvaluationError& error) {
  if (error.kind() == logic::FeatureEvaluationError::Kind::Database) {
    return ServiceError::database({}).message();
  }
  return error.message();
}

}  // namespace

void evaluation_writer(IngestReceiver receiver,
                       std::unique_ptr<logic::FeatureEvaluationLogic> evaluations) {
  auto logger = log::get(kWriterTarget);
  logger->info("Starting async evaluation writer task");
  std::size_t written_since_trim = 0;
  while (auto job = receiver.pop()) {
    const std::size_t received = job->events.size();
    written_since_trim += job->bytes;
    WriteAck answer;
    auto stored = evaluations->record_evaluations(std::move(job->events));
    if (stored) {
      logger->debug("Async writer stored {} evaluations (received {})", stored->size(), received);
    } else {
      const std::string text = stored.error().message();
      // An outage fails every batch alike, and its repeats are counted; a batch refused for
      // what it holds is told by its own reason.
      const std::string kind = stored.error().kind() == logic::FeatureEvaluationError::Kind::Database
                                   ? std::string("store failed")
                                   : "store refused: " + text;
      log::log_limited(*logger, spdlog::level::err, kind,
                       "Async writer failed to store {} evaluations: {}", received, text);
      answer = std::unexpected(writer_failure_for_caller(stored.error()));
    }
    if (!job->reply.send(std::move(answer))) {
      logger->debug("Async evaluation write completed after caller stopped waiting");
    }
    job.reset();
    if (written_since_trim >= kTrimAfterBytes && receiver.idle()) {
      ::malloc_trim(0);
      written_since_trim = 0;
    }
  }
  logger->warn("Evaluation writer task shutting down");
}

EvaluationWriter::EvaluationWriter(IngestReceiver receiver,
                                   std::unique_ptr<logic::FeatureEvaluationLogic> evaluations)
    : abandon_(receiver.abandon_handle()) {
  std::promise<void> ended;
  ended_ = ended.get_future();
  thread_ = std::thread([receiver = std::move(receiver), evaluations = std::move(evaluations),
                         ended = std::move(ended)]() mutable {
    evaluation_writer(std::move(receiver), std::move(evaluations));
    ended.set_value();
  });
}

EvaluationWriter::~EvaluationWriter() {
  if (thread_.joinable()) stop_now();
}

void EvaluationWriter::drain() {
  if (thread_.joinable()) thread_.join();
}

void EvaluationWriter::drain_until(std::chrono::steady_clock::time_point deadline) {
  if (!thread_.joinable()) return;
  if (ended_.wait_until(deadline) == std::future_status::timeout) {
    const std::size_t dropped = abandon_();
    log::get(kWriterTarget)
        ->warn("Evaluation writer stopped at the stop deadline; {} queued evaluation jobs were "
               "dropped unwritten (none had been acknowledged)",
               dropped);
  }
  thread_.join();
}

void EvaluationWriter::stop_now() {
  abandon_();
  if (thread_.joinable()) thread_.join();
}

}  // namespace quorvel::rpc
