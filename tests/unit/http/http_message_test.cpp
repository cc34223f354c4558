#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/message.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::http::http_message_test {
namespace {

TEST(Headers, NamesCompareWithoutCaseAndSetReplacesEveryLine) {
  Headers headers;
  headers.add("Vary", "Accept");
  headers.add("X-Other", "1");
  headers.add("vary", "Cookie");

  EXPECT_EQ(headers.get("VARY"), "Accept");
  EXPECT_EQ(headers.get_all("vary"), (std::vector<std::string_view>{"Accept", "Cookie"}));

  headers.set("VaRy", "Origin");
  EXPECT_EQ(headers.get_all("vary"), (std::vector<std::string_view>{"Origin"}));
  // The replaced field keeps its place in the order.
  EXPECT_EQ(headers.fields().front().second, "Origin");
  EXPECT_EQ(headers.fields().size(), 2u);

  headers.remove("x-other");
  EXPECT_FALSE(headers.contains("X-Other"));
  EXPECT_FALSE(headers.get("Content-Type").has_value());
}

TEST(Response, JsonAnswersAreCompactAndNeverThrowOnBrokenText) {
  auto response = Response::json(201, nlohmann::ordered_json{{"b", 1}, {"a", "x"}});
  EXPECT_EQ(response.status, 201u);
  EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(response.body, R"({"b":1,"a":"x"})");

  auto broken = Response::json(200, nlohmann::json{{"name", std::string("\xff\xfe")}});
  EXPECT_EQ(broken.body, "{\"name\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}");

  auto text = Response::text(400, "nope");
  EXPECT_EQ(text.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(Response::empty(404).headers.fields().empty());
}

}  // namespace
}  // namespace quorvel::http::http_message_test
