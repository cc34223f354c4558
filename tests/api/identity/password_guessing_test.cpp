// Guessing at a user's current password through the own password change, as a holder of his
// access token would: the guesses must not starve other requests of database connections, and
// they are limited per user at the rate of logins.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <latch>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/blocking_pool.hpp"
#include "support/test_app.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::password_guessing_test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kResetPassword = "/api/v1/auth/reset-password";
constexpr std::string_view kPassword = "first-password-1";

std::string reset_body(std::string_view current, std::string_view fresh) {
  return nlohmann::json{{"currentPassword", current}, {"newPassword", fresh}}.dump();
}

std::string raw_reset_request(std::string_view token, std::string_view body) {
  return "POST " + std::string(kResetPassword) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(token) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

TEST(PasswordGuessingTest, ABurstOfWrongGuessesLeavesOtherRequestsTheirConnections) {
  // Production's sizes: five pooled connections, a blocking thread for every guess.
  TestApp app({.pool_connections = 5, .blocking_threads = BlockingPool::kDefaultThreads});
  app.create_user("mallory", kPassword);
  const std::string guesser = app.token("mallory", kPassword);
  const std::string admin = app.admin_token();
  const std::string admin_id = app.scalar("SELECT id FROM users WHERE username = 'admin'").value();

  constexpr std::size_t kGuesses = 64;
  std::latch sent(kGuesses);
  std::atomic<std::size_t> answered{0};
  std::vector<unsigned> statuses(kGuesses);
  std::vector<std::thread> guessers;
  for (std::size_t i = 0; i < kGuesses; ++i) {
    guessers.emplace_back([&, i] {
      HttpClient client = app.client();
      const bool written =
          client
              .write(raw_reset_request(
                  guesser, reset_body("wrong-guess-" + std::to_string(i), "new-pass-1")))
              .has_value();
      sent.count_down();
      if (!written) return;
      auto replies = client.raw("", 1);
      if (replies && !replies->empty()) statuses[i] = replies->front().status;
      answered.fetch_add(1);
    });
  }
  sent.wait();

  // A request that needs the database, sent while every guess is in flight.
  const auto started = std::chrono::steady_clock::now();
  const auto probe = app.request("GET", "/api/v1/users/" + admin_id, admin);
  const auto took = std::chrono::steady_clock::now() - started;
  const std::size_t answered_before_probe = answered.load();
  for (auto& thread : guessers) thread.join();

  EXPECT_EQ(probe.status, 200) << probe.body;
  EXPECT_LT(took, 5s);
  // Had the guesses held connections while their passwords were verified, the probe would
  // have queued behind nearly all of them.
  EXPECT_LT(answered_before_probe, kGuesses / 2);
  for (std::size_t i = 0; i < kGuesses; ++i) EXPECT_EQ(statuses[i], 400u) << "guess " << i;
  // The password stands.
  EXPECT_EQ(app.login_reply("mallory", kPassword).status, 200);
}

class PasswordQuotaTest : public ::testing::Test {
 protected:
  // Three failed checks a minute per user, as for logins from one address.
  TestApp app_{{.configure = [](config::Config& config) { config.auth.login_per_minute = 3; }}};

  HttpReply reset(std::string_view token, std::string_view current, std::string_view fresh) {
    return app_.request("POST", kResetPassword, token,
                        nlohmann::json{{"currentPassword", current}, {"newPassword", fresh}});
  }
};

TEST_F(PasswordQuotaTest, WrongCurrentPasswordsPastTheQuotaAreRefusedWithRetryAfter) {
  const auto victim = app_.create_user("victim", kPassword);
  app_.create_user("bystander", kPassword);
  const std::string stolen = app_.token("victim", kPassword);

  // Refusals for other reasons, and a right password, do not count.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(reset(stolen, "wrong-guess", "short").status, 400);
  }
  EXPECT_EQ(reset(stolen, kPassword, "second-password-2").status, 204);
  for (int i = 0; i < 3; ++i) {
    const auto wrong = reset(stolen, "wrong-guess-" + std::to_string(i), "new-password-1");
    EXPECT_EQ(wrong.status, 400) << wrong.body;
    EXPECT_EQ(wrong.json()["message"], "Current password is incorrect");
  }

  // Past the quota even the right password is not looked at.
  for (std::string_view current : {"wrong-guess-3", "second-password-2"}) {
    const auto refused = reset(stolen, current, "new-password-1");
    EXPECT_EQ(refused.status, 429) << refused.body;
    EXPECT_EQ(refused.json()["error"], "rate_limited");
    // One failed check every 20 seconds, counted from the first of the three.
    const int retry_after = std::stoi(refused.header("Retry-After").value_or("0"));
    EXPECT_GE(retry_after, 15);
    EXPECT_LE(retry_after, 20);
  }
  EXPECT_EQ(app_.scalar("SELECT count(*) FROM activity_log WHERE activity_type = "
                        "'user_password_changed' AND entity_id = '" +
                        victim.id.to_string() + "'"),
            "1");

  // The quota is the user's own.
  const std::string other = app_.token("bystander", kPassword);
  EXPECT_EQ(reset(other, "wrong-guess", "new-password-1").status, 400);
  EXPECT_EQ(reset(other, kPassword, "new-password-1").status, 204);
}

}  // namespace
}  // namespace quorvel::testing::password_guessing_test
