// The REST answer written by hand against the JSON writer's compact dump of the same answer, for
// random results: texts with and without quotes, escapes, control bytes and UTF-8 (valid or
// not), every kind of value nested, small answers and answers larger than the room the plain
// writing uses.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "evaluation/model.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::evaluation_answer_text_test {
namespace {

using evaluation::EvaluationErrorCode;
using evaluation::EvaluationReason;
using evaluation::EvaluationResult;
using json::Json;

class RandomResults {
 public:
  explicit RandomResults(std::uint32_t seed) : random_(seed) {}

  std::string text() {
    // Mostly plain, sometimes with one of the bytes the writer escapes or replaces.
    static const std::string kPlain = "abcXYZ019 -_.:/@~{}[]";
    static const std::string kOther[] = {"\"",       "\\",   "\n",           "\x01", "\x7f",
                                         "\xc3\xa9", "\xff", "\xe6\x97\xa5", "\xc3"};
    const std::size_t length = random_() % 40;
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
      if (random_() % 12 == 0) {
        out += kOther[random_() % std::size(kOther)];
      } else {
        out += kPlain[random_() % kPlain.size()];
      }
    }
    return out;
  }

  Json value(int depth) {
    switch (random_() % (depth > 0 ? 9 : 7)) {
      case 0:
        return nullptr;
      case 1:
        return random_() % 2 == 0;
      case 2:
        return text();
      case 3:
        return -static_cast<std::int64_t>(random_() % 1000000) *
               (random_() % 2 == 0 ? 1 : 9223372036854);
      case 4:
        return random_() % 2 == 0 ? std::numeric_limits<std::uint64_t>::max()
                                  : static_cast<std::uint64_t>(random_());
      case 5:
        return random_() % 2 == 0 ? std::numeric_limits<std::int64_t>::min()
                                  : static_cast<std::int64_t>(random_() % 100);
      case 6:
        return static_cast<double>(random_() % 1000) / 8.0;
      case 7: {
        Json out = Json::object();
        for (std::uint32_t n = random_() % 6; n > 0; --n) out[text()] = value(depth - 1);
        return out;
      }
      default: {
        Json out = Json::array();
        for (std::uint32_t n = random_() % 6; n > 0; --n) out.push_back(value(depth - 1));
        return out;
      }
    }
  }

  EvaluationResult result() {
    EvaluationResult out;
    out.flag_key = text();
    out.value = value(static_cast<int>(random_() % 4));
    if (random_() % 3 != 0) out.variant = text();
    out.reason = static_cast<EvaluationReason>(random_() % 5);
    if (random_() % 3 == 0) out.error_code = static_cast<EvaluationErrorCode>(random_() % 5);
    return out;
  }

 private:
  std::mt19937 random_;
};

std::string dumped(const EvaluationResult& result) {
  return evaluation::evaluation_answer(result).dump(-1, ' ', false, Json::error_handler_t::replace);
}

TEST(EvaluationAnswerTextTest, RandomAnswersAreWrittenAsTheJsonWriterWritesThem) {
  RandomResults results(4711);
  for (int round = 0; round < 5000; ++round) {
    const EvaluationResult result = results.result();
    ASSERT_EQ(evaluation::evaluation_answer_text(result), dumped(result)) << round;
  }
}

// Around the size of the room the plain writing uses, and well past it.
TEST(EvaluationAnswerTextTest, AnswersOfEveryLengthAreWrittenWhole) {
  for (std::size_t length = 0; length < 400; ++length) {
    EvaluationResult result;
    result.flag_key = "checkout-layout";
    result.variant = "treatment";
    result.reason = EvaluationReason::TargetingMatch;
    result.value = Json::object({{"columns", 3}, {"label", std::string(length, 'x')}});
    ASSERT_EQ(evaluation::evaluation_answer_text(result), dumped(result)) << length;
    result.flag_key = std::string(length, 'k');
    result.value = std::string(length, 'v');
    result.error_code = EvaluationErrorCode::General;
    ASSERT_EQ(evaluation::evaluation_answer_text(result), dumped(result)) << length;
  }
}

}  // namespace
}  // namespace quorvel::evaluation_answer_text_test
