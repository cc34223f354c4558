// The README's "Quick start" run as a new user runs it: its shell blocks, in order, in one bash
// at the repository root, against a freshly started server binary on an empty database. Each
// block must print exactly the text block that follows it in the README (nothing, when none
// follows), so a change of the API that breaks a step, or an answer that changes, fails here.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/source_dir.hpp"
#include "support/process.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::quick_start_test {
namespace {

using namespace std::chrono_literals;

constexpr auto kServerTimeout = 60s;
constexpr auto kStepsTimeout = 180s;
constexpr std::string_view kSectionHeading = "## Quick start";
// Printed before each block, on a line of its own, to cut the output into the blocks' parts.
constexpr std::string_view kStepMarker = "@@ quick start step @@";

struct Step {
  int line = 0;  // of the block's opening fence in README.md
  std::string code;
  std::string expected;  // what the block prints
};

// The blocks of the section: each `sh` block with the `text` block that follows it. Any other
// block, or a text block that follows no shell block, is a fault of the section, reported as a
// failure: the section shows nothing that this test does not run.
std::vector<Step> quick_start_steps(const std::string& readme) {
  std::vector<Step> steps;
  std::istringstream lines(readme);
  bool in_section = false;
  bool last_was_shell = false;
  std::string* block = nullptr;  // the text being collected, inside a fence
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    if (block != nullptr) {
      if (line == "```") {
        block = nullptr;
      } else {
        *block += line + "\n";
      }
      continue;
    }
    if (line.starts_with("## ")) {
      if (in_section) break;
      in_section = line == kSectionHeading;
      continue;
    }
    if (!in_section || !line.starts_with("```")) continue;
    const std::string language = line.substr(3);
    if (language == "sh") {
      steps.push_back(Step{.line = number});
      block = &steps.back().code;
      last_was_shell = true;
    } else if (language == "text" && last_was_shell) {
      block = &steps.back().expected;
      last_was_shell = false;
    } else {
      ADD_FAILURE() << "README.md line " << number << ": a block the quick-start test does not "
                    << "run or check (only sh blocks, each followed by at most one text block)";
      return {};
    }
  }
  return steps;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The parts of `output` that follow each marker line, in order.
std::vector<std::string> step_outputs(const std::string& output) {
  std::vector<std::string> parts;
  const std::string marker = std::string(kStepMarker) + "\n";
  std::size_t at = output.find(marker);
  while (at != std::string::npos) {
    const std::size_t begin = at + marker.size();
    at = output.find(marker, begin);
    parts.push_back(output.substr(begin, at == std::string::npos ? at : at - begin));
  }
  return parts;
}

TEST(QuickStart, EveryStepPrintsWhatTheReadmeShows) {
  const std::string readme = read_file(std::string(kSourceDir) + "/README.md");
  const std::vector<Step> steps = quick_start_steps(readme);
  ASSERT_FALSE(steps.empty()) << "README.md has no \"" << kSectionHeading
                              << "\" section with shell blocks";

  // As a user's scripts/run starts it: the background tasks run.
  TestDatabase database;
  ServerProcess server(QUORVEL_SERVER_BINARY, database.url(),
                       ServerOptions{.env = {{"QUORVEL_DISABLE_SCHEDULERS", std::nullopt}}});
  ASSERT_TRUE(server.wait_for_http(kServerTimeout)) << server.output();
  ASSERT_TRUE(server.process().wait_for_output("gRPC server listening on ", kServerTimeout))
      << server.output();
  const std::string output = server.output();

  // The blocks share one shell, as in a user's terminal; a failing command ends the run where
  // it failed instead of leaving the next steps to run on empty variables.
  std::string script = "set -eo pipefail\n";
  for (const Step& step : steps) {
    script += fmt::format("printf '%s\\n' '{}'\n{}", kStepMarker, step.code);
  }
  ChildProcess shell(ProcessOptions{
      .program = "/bin/bash",
      .args = {"-c", script},
      .working_dir = kSourceDir,
      .env = {{"QUORVEL_URL", fmt::format("http://127.0.0.1:{}", http_listening_port(output))},
              {"QUORVEL_GRPC", fmt::format("127.0.0.1:{}", grpc_listening_port(output))},
              {"TOKEN", std::nullopt}}});
  const std::optional<int> status = shell.wait_for_exit(kStepsTimeout);
  const std::vector<std::string> printed = step_outputs(shell.output());

  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(fmt::format("the block at README.md line {}:\n{}", steps[i].line, steps[i].code));
    ASSERT_LT(i, printed.size()) << "the run ended before this block (status "
                                 << (status ? std::to_string(*status) : "none: timed out")
                                 << ")\nserver output:\n"
                                 << server.output();
    EXPECT_EQ(printed[i], steps[i].expected);
  }
  EXPECT_EQ(status, 0) << shell.output() << "\nserver output:\n" << server.output();
}

}  // namespace
}  // namespace quorvel::testing::quick_start_test
