// The evaluation writer: the one background task that stores the evaluations SDKs report over
// gRPC. It takes the jobs of the ingest queue one at a time, in queue order, stores each job's
// records with one batched call of the evaluation service and answers the job's
// acknowledgement. A failed job is answered with its failure text; the writer goes on with the
// next one.
//
// It runs on a thread of its own, so a slow database holds up neither the gRPC calls nor the
// blocking pool. It ends once the queue is closed and drained (every job still queued when the
// producers went away is written and answered) or once it is told to stop at once, in which
// case only the job in progress is finished.
//
// A failed job's caller learns the kind of failure; what the database said stays in the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "grpc/ingest_queue.hpp"
#include "logic/delivery/feature_evaluation.hpp"

namespace quorvel::rpc {

// The writer task's body: returns when the queue is closed and drained, or abandoned.
void evaluation_writer(IngestReceiver receiver,
                       std::unique_ptr<logic::FeatureEvaluationLogic> evaluations);

class EvaluationWriter {
 public:
  // Starts the writer on its own thread.
  EvaluationWriter(IngestReceiver receiver,
                   std::unique_ptr<logic::FeatureEvaluationLogic> evaluations);
  // Stops at once (as stop_now) unless the writer has ended already.
  ~EvaluationWriter();
  EvaluationWriter(const EvaluationWriter&) = delete;
  EvaluationWriter& operator=(const EvaluationWriter&) = delete;

  // Waits until the writer has ended. Every sender of the queue must be gone, or this waits for
  // ever: then every queued job has been written.
  void drain();
  // As drain, but at `deadline` stops as stop_now does. The jobs dropped then were never
  // acknowledged (an acknowledgement comes only after a job is stored), so a caller that was
  // told its events are stored never loses them; those still waiting see their
  // acknowledgement close. Returns after the deadline by at most the job in progress.
  void drain_until(std::chrono::steady_clock::time_point deadline);
  // Drops the queued jobs (their acknowledgements close unanswered), lets the job in progress
  // finish and waits for the writer to end.
  void stop_now();

 private:
  std::function<std::size_t()> abandon_;
  std::future<void> ended_;
  std::thread thread_;
};

}  // namespace quorvel::rpc
