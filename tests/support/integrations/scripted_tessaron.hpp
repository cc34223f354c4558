// An in-process judgment client for tests that run judgments against a real database: no
// network, answers and errors set by the test, and a gate to hold calls where the test wants
// them held.
//
//   auto tessaron = std::make_shared<ScriptedTessaron>();
//   tessaron->answer("risk", logic::judgment::ChoiceAnswer{.choice = "high", .confidence = 0.9});
//   tessaron->fail_next(logic::judgment::TessaronError{.kind =
//   logic::judgment::TessaronError::Kind::Timeout}); tessaron->hold();                 // calls now
//   wait inside call_tessaron ... tessaron->wait_for_calls(1);      // ... until one has arrived,
//   tessaron->release();              // ... and go on from here.
//
// Every call answers with every scripted answer, asked or not (the service names its answers
// itself, and nothing makes it keep to the questions); a scripted error is used up by one call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logic/judgment/client.hpp"

namespace quorvel::testing {

class ScriptedTessaron : public logic::judgment::TessaronClient {
 public:
  // What one call was given.
  struct Call {
    logic::judgment::Json state;
    logic::judgment::Questions questions;
  };

  explicit ScriptedTessaron(std::string model = "scripted-model") : model_(std::move(model)) {}

  // The answer to the question `name` from now on.
  void answer(const std::string& name, logic::judgment::Answer answer);
  // The usage every later answer reports.
  void usage(logic::judgment::Usage usage);
  // A later call fails with `error`: queued errors go to the next calls in the order given,
  // one per call, and calls after them are answered again.
  void fail_next(logic::judgment::TessaronError error);

  // Closes the gate: calls from now on are recorded, then wait inside call_tessaron.
  void hold();
  // Opens the gate: held calls go on, later calls pass.
  void release();

  // Waits until at least `count` calls have been recorded; false when `limit` passed first.
  bool wait_for_calls(std::size_t count,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::vector<Call> calls() const;
  std::size_t call_count() const;

  logic::judgment::TessaronResult call_tessaron(
      logic::judgment::Json state, logic::judgment::Questions questions) const override;
  std::string model() const override { return model_; }

 private:
  const std::string model_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  logic::judgment::Answers answers_;
  logic::judgment::Usage usage_;
  mutable std::deque<logic::judgment::TessaronError> errors_;
  bool held_ = false;
  mutable std::vector<Call> calls_;
};

}  // namespace quorvel::testing
