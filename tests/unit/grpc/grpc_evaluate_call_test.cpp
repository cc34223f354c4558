// Evaluate requests read where they arrived: what the reading takes must be exactly what decoding
// the message gives, and whatever it cannot vouch for is left to decoding.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "evaluation/model.hpp"
#include "grpc/evaluate.hpp"
#include "proto/cindral.pb.h"

namespace quorvel::grpc_evaluate_call_test {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

std::string request_bytes(std::string feature_key, Entries context = {},
                          std::string environment_id = "7d1c2b3a-0000-4000-8000-00000000000e") {
  cindral::EvaluateRequest request;
  request.set_feature_key(std::move(feature_key));
  request.set_environment_id(std::move(environment_id));
  request.set_client_id("00000000-0000-4000-8000-000000000001");
  request.set_client_secret(std::string(48, 's'));
  for (auto& [key, value] : context) {
    auto* entry = request.add_context();
    entry->set_key(key);
    entry->set_value(value);
  }
  return request.SerializeAsString();
}

// The fields as decoding the message gives them.
Entries decoded_fields(const cindral::EvaluateRequest& request) {
  const rpc::EvaluateCall call = rpc::evaluate_call_of(request);
  Entries fields{{"feature_key", std::string(call.feature_key)},
                 {"environment_id", std::string(call.environment_id)},
                 {"client_id", std::string(call.client_id)},
                 {"client_secret", std::string(call.client_secret)}};
  for (const auto& [key, value] : call.context) fields.emplace_back(key, value);
  return fields;
}

Entries read_fields(const rpc::EvaluateCall& call) {
  Entries fields{{"feature_key", std::string(call.feature_key)},
                 {"environment_id", std::string(call.environment_id)},
                 {"client_id", std::string(call.client_id)},
                 {"client_secret", std::string(call.client_secret)}};
  for (const auto& [key, value] : call.context) fields.emplace_back(key, value);
  return fields;
}

TEST(GrpcEvaluateCall, PlainRequestsReadAsDecodingReadsThem) {
  cindral::EvaluateRequest with_feature_id;
  with_feature_id.set_feature_key("checkout");
  with_feature_id.set_feature_id("e7a1b2c3-0000-4000-8000-000000000001");
  cindral::EvaluateRequest empty_entry;
  empty_entry.set_client_id("c");
  empty_entry.add_context();
  const std::string long_value(300, 'v');  // a length spelt in two bytes
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"every field", request_bytes("checkout-express",
                                    {{"bucketingKey", "user-4711"}, {"plan", "pro"},
                                     {"email", "ann@example.com"}})},
      {"no context", request_bytes("checkout")},
      {"empty message", ""},
      {"feature_id, read by nothing", with_feature_id.SerializeAsString()},
      {"an empty context entry", empty_entry.SerializeAsString()},
      {"a long value", request_bytes("checkout", {{"note", long_value}})},
      // Two messages one after the other are one message: the later text field wins, the
      // context entries of both are kept in order.
      {"fields sent twice", request_bytes("first", {{"a", "1"}}, "env-1") +
                                request_bytes("second", {{"a", "2"}, {"b", "3"}}, "env-2")},
      // An entry whose key comes twice, and its value before its key.
      {"an entry's key twice", std::string("\x1a\x0b\x0a\x01x\x12\x02v1\x0a\x02yz", 13)},
      {"a control byte in a text", request_bytes(std::string("a\0b", 3), {{"k", "\x01\x7f"}})},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    cindral::EvaluateRequest decoded;
    ASSERT_TRUE(decoded.ParseFromString(bytes));
    rpc::EvaluateCall call;
    ASSERT_TRUE(rpc::read_evaluate_call(bytes, call));
    EXPECT_EQ(read_fields(call), decoded_fields(decoded));
  }
}

TEST(GrpcEvaluateCall, WhatItCannotVouchForIsLeftToDecoding) {
  const std::string plain = request_bytes("checkout", {{"plan", "pro"}});
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"an unknown text field", plain + std::string("\x3a\x01x", 3)},  // field 7
      {"a known field as a number", plain + std::string("\x08\x01", 2)},
      {"a field number spelt in two bytes", std::string("\x8a\x00\x01x", 4)},
      {"a text past ASCII", request_bytes("caf\xc3\xa9")},
      {"a context value past ASCII", request_bytes("checkout", {{"city", "K\xc3\xb6ln"}})},
      {"a text that is not UTF-8", request_bytes("\xff")},
      {"an unknown field in an entry", std::string("\x1a\x03\x1a\x01x", 5)},
      {"a length past the end", plain.substr(0, plain.size() - 1)},
      {"a length cut short", std::string("\x0a\x80", 2)},
      {"a tag without its length", std::string("\x0a", 1)},
      {"a length spelt in three bytes", request_bytes(std::string(20000, 'k'))},
      {"a field number of zero", std::string("\x02\x00", 2)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    rpc::EvaluateCall call;
    EXPECT_FALSE(rpc::read_evaluate_call(bytes, call));
  }
  // A byte past ASCII anywhere in a text, in messages of every length up to a few words.
  for (std::size_t length = 1; length <= 70; ++length) {
    for (std::size_t at = 0; at + 1 < length; ++at) {
      std::string key(length, 'k');
      key.replace(at, 2, "\xc3\xa9");
      cindral::EvaluateRequest request;
      request.set_feature_key(key);
      rpc::EvaluateCall call;
      EXPECT_FALSE(rpc::read_evaluate_call(request.SerializeAsString(), call))
          << length << " bytes, at " << at;
    }
  }
}

// Any change of a plain request's bytes is either read as decoding reads it or left to decoding:
// never read into fields that decoding would not give, nor taken when decoding refuses it.
TEST(GrpcEvaluateCall, ChangedBytesAreReadAsDecodingReadsThemOrLeftToIt) {
  const std::string plain =
      request_bytes("checkout-express", {{"bucketingKey", "user-4711"}, {"plan", "pro"}});
  std::mt19937 random(4711);
  int read = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string bytes = plain;
    const int changes = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < changes; ++i) {
      const std::size_t at = random() % bytes.size();
      switch (random() % 3) {
        case 0:
          bytes[at] = static_cast<char>(random() % 256);
          break;
        case 1:
          bytes.erase(at, 1);
          break;
        default:
          bytes.insert(at, 1, static_cast<char>(random() % 256));
          break;
      }
    }
    rpc::EvaluateCall call;
    if (!rpc::read_evaluate_call(bytes, call)) continue;
    ++read;
    cindral::EvaluateRequest decoded;
    ASSERT_TRUE(decoded.ParseFromString(bytes)) << "round " << round;
    ASSERT_EQ(read_fields(call), decoded_fields(decoded)) << "round " << round;
  }
  // Most changes of a text's byte keep the message plain: the comparison above ran.
  EXPECT_GT(read, 1000);
}

// One input read into call after call, as a thread does: each time it holds exactly what that
// call's entries give a fresh input (the last of a key wins, "bucketingKey" is the subject),
// nothing of the calls before.
TEST(GrpcEvaluateCall, EachCallsContextReplacesThePrevious) {
  struct Step {
    const char* name;
    Entries context;
    std::string targeting_key;
    evaluation::Attributes attributes;
  };
  using evaluation::Json;
  const std::vector<Step> steps = {
      {"first call", {{"plan", "pro"}, {"bucketingKey", "u1"}, {"country", "de"}}, "u1",
       {{"country", Json("de")}, {"plan", Json("pro")}}},
      {"same keys, other values", {{"country", "fr"}, {"plan", "a much longer plan name"}}, "",
       {{"country", Json("fr")}, {"plan", Json("a much longer plan name")}}},
      {"a key repeated: the last wins", {{"plan", "a"}, {"country", "nl"}, {"plan", "b"}}, "",
       {{"country", Json("nl")}, {"plan", Json("b")}}},
      {"a key fewer", {{"plan", "c"}}, "", {{"plan", Json("c")}}},
      {"other keys", {{"email", "ann@example.com"}, {"bucketingKey", "u2"}, {"bucketingKey", "u3"}},
       "u3", {{"email", Json("ann@example.com")}}},
      {"no context", {}, "", {}},
      {"keys out of order, one repeated apart",
       {{"z", "1"}, {"b", "2"}, {"z", "3"}, {"a", "4"}, {"b", "5"}}, "",
       {{"a", Json("4")}, {"b", Json("5")}, {"z", Json("3")}}},
  };
  // More entries than are sorted in place, with a key repeated far apart.
  Step many{"many entries", {{"k07", "first"}}, "", {}};
  for (int i = 20; i >= 0; --i) {
    const std::string key = "k" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    many.context.emplace_back(key, "v" + std::to_string(i));
    many.attributes[key] = Json("v" + std::to_string(i));
  }
  std::vector<Step> all = steps;
  all.push_back(many);
  all.push_back(steps.front());
  evaluation::EvaluationInput input;
  for (const Step& step : all) {
    SCOPED_TRACE(step.name);
    rpc::EvaluateCall call;
    for (const auto& [key, value] : step.context) call.context.emplace_back(key, value);
    rpc::read_evaluation_context(call, input);
    EXPECT_EQ(input.targeting_key, step.targeting_key);
    EXPECT_EQ(input.attributes, step.attributes);
  }
}

// The input a thread keeps holds, call after call, what a fresh input read for each call holds:
// the table of the test above, each step twice (the second time with its keys laid out), and
// then random calls that mostly repeat the keys of the one before with other values.
TEST(GrpcEvaluateCall, AHeldInputHoldsWhatEachCallsContextGivesAFreshOne) {
  const auto check = [](rpc::HeldEvaluationInput& held, const Entries& context) {
    rpc::EvaluateCall call;
    for (const auto& [key, value] : context) call.context.emplace_back(key, value);
    held.read_context(call);
    evaluation::EvaluationInput fresh;
    rpc::read_evaluation_context(call, fresh);
    EXPECT_EQ(held.input().targeting_key, fresh.targeting_key);
    EXPECT_EQ(held.input().attributes, fresh.attributes);
  };
  const std::vector<std::pair<const char*, std::vector<Entries>>> table = {
      {"same keys, other values",
       {{{"plan", "pro"}, {"bucketingKey", "u1"}, {"country", "de"}},
        {{"plan", "a much longer plan name"}, {"bucketingKey", ""}, {"country", "fr"}},
        {{"plan", "abc"}, {"bucketingKey", "u2"}, {"country", "nl"}}}},
      {"a key repeated: the last wins",
       {{{"plan", "a"}, {"country", "nl"}, {"plan", "b"}},
        {{"plan", "c"}, {"country", "be"}, {"plan", "d"}}}},
      {"the targeting key repeated",
       {{{"bucketingKey", "u2"}, {"email", "ann@example.com"}, {"bucketingKey", "u3"}},
        {{"bucketingKey", "u4"}, {"email", "bob@example.com"}, {"bucketingKey", "u5"}}}},
      {"the same keys in another order",
       {{{"a", "1"}, {"b", "2"}}, {{"b", "3"}, {"a", "4"}}, {{"a", "5"}, {"b", "6"}}}},
      {"keys alike but for their last byte",
       {{{"bucketingKey", "u1"}, {"country", "de"}},
        {{"bucketingKez", "u2"}, {"country", "de"}},
        {{"bucketingKez", "u3"}, {"countrz", "fr"}},
        {{"abcdefghijk1", "1"}, {"abc", "2"}},
        {{"abcdefghijk2", "3"}, {"abd", "4"}}}},
      {"keys that join to the same text",
       {{{"ab", "1"}, {"c", "2"}}, {{"a", "3"}, {"bc", "4"}}, {{"ab", "5"}, {"c", "6"}}}},
      {"a key fewer, then none, then an empty key",
       {{{"plan", "c"}, {"country", "de"}}, {{"plan", "c"}}, {}, {{"", "x"}}, {{"", "y"}}}},
  };
  for (const auto& [name, calls] : table) {
    SCOPED_TRACE(name);
    rpc::HeldEvaluationInput held;
    for (const Entries& context : calls) {
      check(held, context);
      check(held, context);
    }
  }

  std::mt19937 random(4711);
  // Keys of every length a key is compared in differently, some alike but for one byte.
  const std::vector<std::string> keys = {
      "plan",         "plam",         "country",      "countrz",      "bucketingKey",
      "bucketXngKey", "bucketingKez", "email",        "a",            "",
      "version",      "ab",           "abcdefgh",     "abcdefgX",     "Xbcdefgh",
      "abcdefghijk1", "abcdefghijk2", "a-key-of-twenty-bytes",         "a-key-of-twenty-byteZ"};
  // Values of every length a value is copied in differently, mostly as long as the last one.
  const auto text = [&] {
    std::string value(random() % 21, 'a');
    for (char& byte : value) byte = static_cast<char>('a' + random() % 3);
    return value;
  };
  rpc::HeldEvaluationInput held;
  Entries context;
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto choice = random() % 8;
    if (choice < 2) {
      context.clear();
      for (std::size_t entries = random() % 6; entries > 0; --entries) {
        context.emplace_back(keys[random() % keys.size()], text());
      }
    } else if (choice < 4 && !context.empty()) {
      // One key changed, the rest as before.
      context[random() % context.size()].first = keys[random() % keys.size()];
    } else {
      for (auto& entry : context) {
        if (random() % 2 == 0) {
          entry.second = text();
        } else {
          for (char& byte : entry.second) byte = static_cast<char>('a' + random() % 3);
        }
      }
    }
    check(held, context);
  }
}

}  // namespace
}  // namespace quorvel::grpc_evaluate_call_test
