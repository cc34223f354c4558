// The OFREP body's plain reader against the JSON reader it stands in for: every body it takes
// is the document the JSON reader makes of it, values' types included, so the context decoded
// from it (its digest too) is the same; every other body (malformed ones above all) is left to
// the JSON reader, whose refusals are the answers.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "http/message.hpp"
#include "rest/delivery/ofrep.hpp"
#include "rest/json_body.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::ofrep_body_test {
namespace {

using json::Json;

// The way every body was read before the plain reader existed.
std::expected<Json, std::string> read_as_json(const std::string& body) {
  http::Request request;
  request.method = "POST";
  request.target = "/ofrep/v1/evaluate/flags";
  request.path = "/ofrep/v1/evaluate/flags";
  request.headers.add("Content-Type", "application/json");
  request.body = body;
  auto parsed = rest::parse_json_body(request, {.repeats_kept_in = "context"});
  if (!parsed) return std::unexpected(parsed.error().message());
  return std::move(*parsed);
}

// The document with each value's JSON type spelled out: 5 as unsigned and 5 as signed compare
// equal as values but are not the same value to an evaluation.
std::string typed(const Json& value) {
  std::string out = std::to_string(static_cast<int>(value.type())) + ":";
  if (value.is_object()) {
    out += "{";
    for (const auto& [name, member] : value.items()) out += name + "=" + typed(member) + ";";
    return out + "}";
  }
  return out + value.dump();
}

TEST(OfrepBodyTest, TakenBodiesAreTheDocumentTheJsonReaderMakes) {
  const std::vector<std::string> taken = {
      R"({"context":{"targetingKey":"user-4711","plan":"pro","email":"ann@example.com"}})",
      R"({"context":{}})",
      " \t\r\n{ \"context\" : { \"targetingKey\" : \"u\" ,\n\"n\":5 } } \n",
      R"({"context":{"targetingKey":"u","n":5,"m":-5,"z":0,"mz":-0,"big":999999999999999999}})",
      R"({"context":{"targetingKey":"u","t":true,"f":false,"nothing":null,"":"empty name"}})",
      R"({"context":{"targetingKey":"","s":""}})",
      R"({"context":{"plan":"pro"}})",
      R"({"context":{"targetingKey":5}})",
      R"({"context":{"targetingKey":null,"text":"a'b/c<d>{e}[f]:g,h"}})",
  };
  for (const std::string& body : taken) {
    SCOPED_TRACE(body);
    auto plain = rest::read_plain_ofrep_body(body);
    ASSERT_TRUE(plain.has_value());
    auto reference = read_as_json(body);
    ASSERT_TRUE(reference.has_value()) << reference.error();
    EXPECT_EQ(typed(*plain), typed(*reference));

    // And so it decodes alike, refusals included.
    const auto from_plain = rest::decode_ofrep_context(std::move(*plain));
    const auto from_reference = rest::decode_ofrep_context(std::move(*reference));
    ASSERT_EQ(from_plain.has_value(), from_reference.has_value());
    if (from_plain) {
      EXPECT_EQ(from_plain->targeting_key, from_reference->targeting_key);
      EXPECT_EQ(from_plain->digest, from_reference->digest);
      EXPECT_EQ(typed(Json(from_plain->attributes)), typed(Json(from_reference->attributes)));
    } else {
      EXPECT_EQ(from_plain.error().refusal, from_reference.error().refusal);
      EXPECT_EQ(from_plain.error().details, from_reference.error().details);
    }
  }
}

TEST(OfrepBodyTest, EveryOtherBodyIsLeftToTheJsonReader) {
  const std::vector<std::string> left = {
      // malformed
      "", " ", "{", "}", "[]", "null", "\"text\"", R"({"context":{}}x)", R"({"context":{}},)",
      R"({"context":{},})", R"({"context":{"a":1,}})", R"({"context":{"a"}})",
      R"({"context":{"a":}})", R"({"context":{"a":tru}})", R"({"context":{"a":truex}})",
      R"({"context":{"a":01}})", R"({"context":{"a":-}})", R"({"context":{"a":+1}})",
      R"({"context":{"a":1.}})", R"({context:{}})", R"({'context':{}})", R"({"context" {}})",
      "\xEF\xBB\xBF" R"({"context":{}})", std::string(R"({"context":{}})") + "\x01",
      // another shape
      R"({})", R"({"context":null})", R"({"context":[]})", R"({"context":"u"})",
      R"({"Context":{}})", R"({"context":{},"flags":[]})", R"({"extra":1,"context":{}})",
      // repeated members and attributes
      R"({"context":{},"context":{}})", R"({"context":{"a":1,"a":2}})",
      // escapes, control and non-ASCII characters
      R"({"context":{"targetingKey":"u\""}})", R"({"context":{"targetingKey":"u\u0000"}})",
      R"({"context":{"a":"\n"}})", R"({"context":{"na\u006de":"x"}})",
      R"({"context":{"a":"caf)" "\xC3\xA9" R"("}})", "{\"context\":{\"a\":\"\x7f\"}}",
      // values left to the JSON reader's own choice of type, and nesting
      R"({"context":{"a":1.5}})", R"({"context":{"a":1e3}})",
      R"({"context":{"a":1000000000000000000}})", R"({"context":{"a":[1,2]}})",
      R"({"context":{"a":{"b":1}}})",
  };
  for (const std::string& body : left) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(rest::read_plain_ofrep_body(body).has_value());
  }
}

// Bodies made from valid ones by random edits, valid ones and not: whatever the plain reader
// takes is the document the JSON reader makes of it; the rest goes to the JSON reader.
TEST(OfrepBodyTest, RandomlyEditedBodiesAreTheDocumentTheJsonReaderMakes) {
  std::string many = R"({"context":{"targetingKey":"user-4711")";
  for (int n = 40; n > 0; n -= 3) many += ",\"k" + std::to_string(n) + "\":" + std::to_string(n);
  many += "}}";
  const std::vector<std::string> bodies = {
      R"({"context":{"targetingKey":"user-4711","plan":"pro","email":"ann@example.com"}})",
      " {\n \"context\" : { \"z\" : null , \"targetingKey\" : \"u\" , \"a\" : -5 , \"t\" : true } "
      "} ",
      many,
  };
  const std::string alphabet =
      std::string("\"\\,:{}[] \n0129-.etrufalsn\x01\x7f\xc3\xa9\xff") + '\0';
  std::mt19937 random(1229);
  int taken = 0;
  int edited = 0;
  for (const std::string& base : bodies) {
    for (int round = 0; round < 3000; ++round) {
      std::string body = base;
      for (int e = 1 + static_cast<int>(random() % 3); e > 0 && !body.empty(); --e) {
        const std::size_t at = random() % body.size();
        switch (random() % 4) {
          case 0:
            body[at] = alphabet[random() % alphabet.size()];
            break;
          case 1:
            body.insert(body.begin() + static_cast<std::ptrdiff_t>(at),
                        alphabet[random() % alphabet.size()]);
            break;
          case 2:
            body.erase(at, 1 + random() % 3);
            break;
          default:  // a piece of the body again, elsewhere: repeated members and attributes
            body.insert(random() % body.size(), body.substr(at, 1 + random() % 24));
        }
      }
      ++edited;
      auto plain = rest::read_plain_ofrep_body(body);
      if (!plain) continue;
      ++taken;
      auto reference = read_as_json(body);
      ASSERT_TRUE(reference.has_value()) << body << ": " << reference.error();
      EXPECT_EQ(typed(*plain), typed(*reference)) << body;
    }
  }
  // The edits must leave enough bodies in the plain shape for the comparison to mean something.
  EXPECT_GT(taken, edited / 20);
}

}  // namespace
}  // namespace quorvel::ofrep_body_test
