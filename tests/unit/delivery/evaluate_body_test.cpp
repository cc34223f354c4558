// The evaluate body's plain reader against the JSON reader it stands in for: every body it takes
// reads as the JSON reader and decode_evaluate_request read it, values' types included, and
// every body it leaves (malformed ones above all) goes to them, whose refusals are the answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/uuid.hpp"
#include "http/message.hpp"
#include "rest/delivery/evaluation.hpp"
#include "rest/json_body.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::evaluate_body_test {
namespace {

// The way the handler read every body before the plain reader existed.
json::Decoded<rest::EvaluateRequest> read_as_json(const std::string& body) {
  http::Request request;
  request.method = "POST";
  request.target = "/api/v1/evaluate";
  request.path = "/api/v1/evaluate";
  request.headers.add("Content-Type", "application/json");
  request.body = body;
  auto parsed = rest::parse_json_body(request, {.repeats_kept_in = "context"});
  if (!parsed) return std::unexpected(parsed.error().message());
  return rest::decode_evaluate_request(std::move(*parsed));
}

// The context with each value's JSON type spelled out: 5 as unsigned and 5 as signed compare
// equal as values but are not the same value to an evaluation.
std::string typed(const json::Json::object_t& context) {
  std::string out;
  for (const auto& [name, value] : context) {
    out += name + "=" + value.dump() + ":" + std::string(value.type_name()) + ":" +
           std::to_string(static_cast<int>(value.type())) + ";";
  }
  return out;
}

constexpr const char* kIds = R"("featureKey":"f","targetingKey":"u","environmentId":"e")";

std::string with(const std::string& members) { return std::string("{") + kIds + members + "}"; }

TEST(EvaluateBodyTest, TakenBodiesReadAsTheJsonReaderReadsThem) {
  const std::vector<std::string> taken = {
      with(""),
      with(R"(,"context":{})"),
      std::string(" \t\r\n{ \"featureKey\" : \"checkout\" , \"targetingKey\":\"user-1\",") +
          "\n\"environmentId\":\"7f000000-0000-4000-8000-000000000001\" } \n",
      with(R"(,"teamId":null)"),
      with(R"(,"teamId":"7f000000-0000-4000-8000-00000000000A")"),
      with(R"(,"teamId":"")"),
      R"({"context":{"plan":"pro"},"environmentId":"e","targetingKey":"u","featureKey":" f "})",
      with(R"(,"context":{"plan":"pro","email":"ann@example.com","country":"de","version":"1.4.2"})"),
      with(R"(,"context":{"n":5,"m":-5,"z":0,"mz":-0,"big":999999999999999999,"small":-999999999999999999})"),
      with(R"(,"context":{"t":true,"f":false,"nothing":null,"":"empty name","s":""})"),
      with(R"(,"context":{ "a" : 1 , "b" : "x y" })"),
      R"({"featureKey":"","targetingKey":"","environmentId":""})",
      with(R"(,"context":{"text":"a'b/c<d>{e}[f]:g,h"})"),
  };
  for (const std::string& body : taken) {
    SCOPED_TRACE(body);
    const auto plain = rest::read_plain_evaluate_body(body);
    ASSERT_TRUE(plain.has_value());
    const auto reference = read_as_json(body);
    ASSERT_TRUE(reference.has_value()) << reference.error();
    EXPECT_EQ(plain->feature_key, reference->feature_key);
    EXPECT_EQ(plain->team_id, reference->team_id);
    EXPECT_EQ(plain->targeting_key, reference->targeting_key);
    EXPECT_EQ(plain->environment_id, reference->environment_id);
    EXPECT_EQ(typed(plain->context), typed(reference->context));
  }
}

TEST(EvaluateBodyTest, EveryOtherBodyIsLeftToTheJsonReader) {
  const std::vector<std::string> left = {
      // malformed
      "", " ", "{", "}", "[]", "null", "\"text\"", "{}x", with("") + "{}", with(","),
      R"({"featureKey":"f","targetingKey":"u","environmentId":"e",})",
      R"({"featureKey":"f" "targetingKey":"u","environmentId":"e"})",
      R"({"featureKey":"f","targetingKey":"u","environmentId":"e")",
      R"({"featureKey":"f,"targetingKey":"u","environmentId":"e"})",
      R"({featureKey:"f","targetingKey":"u","environmentId":"e"})",
      R"({'featureKey':'f','targetingKey':'u','environmentId':'e'})",
      with(R"(,"context":{"a":1,})"), with(R"(,"context":{"a"})"), with(R"(,"context":{"a":})"),
      with(R"(,"context":{"a":tru})"), with(R"(,"context":{"a":truex})"),
      with(R"(,"context":{"a":nul})"), with(R"(,"teamId":nullx)"),
      with(R"(,"context":{"a":01})"), with(R"(,"context":{"a":-})"), with(R"(,"context":{"a":+1})"),
      with(R"(,"context":{"a":1.})"), with(R"(,"context":{"a":.5})"),
      "\xEF\xBB\xBF" + with(""),
      with("") + "\x01",
      // missing or mistyped members
      R"({"targetingKey":"u","environmentId":"e"})",
      R"({"featureKey":"f","environmentId":"e"})",
      R"({"featureKey":"f","targetingKey":"u"})",
      R"({"featureKey":1,"targetingKey":"u","environmentId":"e"})",
      R"({"featureKey":null,"targetingKey":"u","environmentId":"e"})",
      with(R"(,"teamId":5)"), with(R"(,"context":null)"), with(R"(,"context":[])"),
      with(R"(,"context":"plan")"),
      // repeated members and attributes
      with(R"(,"featureKey":"g")"), with(R"(,"teamId":null,"teamId":"t")"),
      with(R"(,"context":{},"context":{})"), with(R"(,"context":{"a":1,"a":2})"),
      // escapes, NUL, control and non-ASCII characters
      R"({"featureKey":"f\"","targetingKey":"u","environmentId":"e"})",
      R"({"featureKey":"f\u0000","targetingKey":"u","environmentId":"e"})",
      R"({"featureKey":"f\n","targetingKey":"u","environmentId":"e"})",
      std::string(R"({"featureKey":"f)") + "\t" + R"(","targetingKey":"u","environmentId":"e"})",
      R"({"featureKey":"caf)" "\xC3\xA9" R"(","targetingKey":"u","environmentId":"e"})",
      R"({"featureKey":"f)" "\xC3" R"(","targetingKey":"u","environmentId":"e"})",
      with(R"(,"context":{"na\u006de":"x"})"), with(",\"context\":{\"a\":\"\x7f\"}"),
      // values left to the JSON reader's own choice of type, nesting, unknown members
      with(R"(,"context":{"a":1.5})"), with(R"(,"context":{"a":1e3})"),
      with(R"(,"context":{"a":-1E-3})"), with(R"(,"context":{"a":1000000000000000000})"),
      with(R"(,"context":{"a":-1000000000000000000})"),
      with(R"(,"context":{"a":18446744073709551616})"),
      with(R"(,"context":{"a":[1,2]})"), with(R"(,"context":{"a":{"b":1}})"),
      with(R"(,"extra":1)"), with(R"(,"FeatureKey":"g")"),
  };
  for (const std::string& body : left) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(rest::read_plain_evaluate_body(body).has_value());
  }
}

// Media types that carry JSON, compared in place whatever their letter case.
TEST(EvaluateBodyTest, JsonMediaTypes) {
  const struct {
    std::string_view type;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"  application/json  ;x=y", true},
      {"application/merge-patch+json", true},
      {"APPLICATION/VND.API+JSON", true},
      {"application/+json", true},
      {"application/jsonx", false},
      {"text/json", false},
      {"application/json+xml", false},
      {"application+json", false},
      {"application/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(rest::is_json_content_type(c.type), c.json);
  }
}

// Stages hold their environment in its canonical text, which every form of the same id gives.
TEST(EvaluateBodyTest, EnvironmentIdsAreComparedInTheirCanonicalForm) {
  const std::string canonical = "0b6e5a2c-3f4d-4e1a-9c8b-7d6e5f4a3b2c";
  for (const std::string& sent :
       {canonical, std::string("0B6E5A2C-3F4D-4E1A-9C8B-7D6E5F4A3B2C"),
        std::string("0b6e5a2c-3F4d-4e1a-9c8b-7d6e5f4a3b2c"), "{" + canonical + "}",
        "urn:uuid:" + canonical, std::string("0b6e5a2c3f4d4e1a9c8b7d6e5f4a3b2c")}) {
    SCOPED_TRACE(sent);
    EXPECT_EQ(rest::canonical_environment_id(sent), canonical);
  }
  // What names no id stays as sent, and finds no stage.
  EXPECT_EQ(rest::canonical_environment_id("production"), "production");
  EXPECT_EQ(rest::canonical_environment_id("0b6e5a2c-3f4d-4e1a-9c8b-7d6e5f4a3b2g"),
            "0b6e5a2c-3f4d-4e1a-9c8b-7d6e5f4a3b2g");
}

// Whatever the plain reader takes reads as the JSON reader reads it (the rest goes to the JSON
// reader, whose answer is the answer): checked over the table's bodies and many bodies made
// from them by random edits, valid ones and not.
void expect_read_as_the_json_reader_reads(const std::string& body) {
  const auto plain = rest::read_plain_evaluate_body(body);
  if (!plain) return;
  const auto reference = read_as_json(body);
  ASSERT_TRUE(reference.has_value()) << body << ": " << reference.error();
  EXPECT_EQ(plain->feature_key, reference->feature_key) << body;
  EXPECT_EQ(plain->team_id, reference->team_id) << body;
  EXPECT_EQ(plain->targeting_key, reference->targeting_key) << body;
  EXPECT_EQ(plain->environment_id, reference->environment_id) << body;
  EXPECT_EQ(typed(plain->context), typed(reference->context)) << body;
}

// The attributes a<n> for the numbers of `order`, in its order, their values of every kind.
std::string context_of(const std::vector<int>& order) {
  static const std::vector<std::string> values = {R"("x")", "1",    "-2",    "true",
                                                  "false",  "null", R"("")", "999999999999999999"};
  std::string out = R"(,"context":{)";
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0) out += ',';
    out += "\"a" + std::to_string(order[i]) + "\":" + values[order[i] % values.size()];
  }
  return out + "}";
}

TEST(EvaluateBodyTest, AnyNumberOfAttributesInAnyOrderReadsAsTheJsonReaderReadsIt) {
  std::mt19937 random(4711);
  for (int count = 0; count <= 40; ++count) {
    std::vector<int> order(static_cast<std::size_t>(count));
    std::iota(order.begin(), order.end(), 0);
    std::vector<std::vector<int>> orders = {order, {order.rbegin(), order.rend()}};
    for (int shuffle = 0; shuffle < 4; ++shuffle) {
      std::shuffle(order.begin(), order.end(), random);
      orders.push_back(order);
    }
    for (const auto& attributes : orders) {
      const std::string body = with(context_of(attributes));
      SCOPED_TRACE(body);
      ASSERT_TRUE(rest::read_plain_evaluate_body(body).has_value());
      expect_read_as_the_json_reader_reads(body);
      // A name given twice, next to itself or far from it (when the map has grown around it),
      // is the JSON reader's to read: it keeps the last value.
      for (std::size_t twice = 0; twice < attributes.size(); twice += 7) {
        for (const std::size_t at : {twice, attributes.size()}) {
          auto repeated = attributes;
          repeated.insert(repeated.begin() + static_cast<std::ptrdiff_t>(at), attributes[twice]);
          EXPECT_FALSE(rest::read_plain_evaluate_body(with(context_of(repeated))).has_value())
              << context_of(repeated);
        }
      }
    }
  }
}

TEST(EvaluateBodyTest, RandomlyEditedBodiesReadAsTheJsonReaderReadsThem) {
  const std::vector<std::string> bodies = {
      with(
          R"(,"context":{"plan":"pro","email":"ann@example.com","country":"de","version":"1.4.2"})"),
      R"({"context":{"b":1,"a":-2,"c":true},"teamId":"7f000000-0000-4000-8000-00000000000a",)"
      R"("environmentId":"0b6e5a2c-3f4d-4e1a-9c8b-7d6e5f4a3b2c","targetingKey":"user-4711",)"
      R"("featureKey":"checkout-layout"})",
      " { \"featureKey\" : \"f\" ,\n\t\"targetingKey\" : \"a-rather-longer-targeting-key-0123\" , "
      "\"environmentId\" : \"e\" , \"teamId\" : null , \"context\" : { \"n\" : null , \"f\" : "
      "false } } ",
      with(context_of({3, 1, 4, 15, 9, 2, 6, 5, 35, 8, 97, 93, 23, 84, 62, 64, 33, 83, 27, 950})),
  };
  // Edits that make and break the shape: structure, escapes, control and non-ASCII bytes,
  // number parts and the letters of the words.
  const std::string alphabet =
      std::string("\"\\,:{}[] \n\t0129-+.eEtrufalsn\x01\x7f\xc3\xa9\xff") + '\0';
  std::mt19937 random(20261229);
  int taken = 0;
  int edited = 0;
  for (const std::string& base : bodies) {
    expect_read_as_the_json_reader_reads(base);
    for (int round = 0; round < 3000; ++round) {
      std::string body = base;
      const int edits = 1 + static_cast<int>(random() % 3);
      for (int e = 0; e < edits && !body.empty(); ++e) {
        const std::size_t at = random() % body.size();
        const char byte = alphabet[random() % alphabet.size()];
        switch (random() % 5) {
          case 0:
            body[at] = byte;
            break;
          case 1:
            body.insert(body.begin() + static_cast<std::ptrdiff_t>(at), byte);
            break;
          case 2:
            body.erase(at, 1 + random() % 3);
            break;
          case 3: {  // a piece of the body again, elsewhere: repeated members and attributes
            const std::size_t length = 1 + random() % 24;
            const std::string piece = body.substr(at, length);
            body.insert(random() % body.size(), piece);
            break;
          }
          default:
            body.resize(at);
        }
      }
      ++edited;
      if (rest::read_plain_evaluate_body(body)) ++taken;
      expect_read_as_the_json_reader_reads(body);
    }
  }
  // The edits must leave enough bodies in the plain shape for the comparison to mean something.
  EXPECT_GT(taken, edited / 20);
}

// The old reading of the environment id: any form Uuid::parse takes becomes its canonical text.
std::string canonical_by_parsing(const std::string& sent) {
  const auto id = Uuid::parse(sent);
  return id ? id->to_string() : sent;
}

TEST(EvaluateBodyTest, EditedEnvironmentIdsBecomeTheCanonicalFormOfWhatTheyParseAs) {
  const std::string canonical = "0b6e5a2c-3f4d-4e1a-9c8b-7d6e5f4a3b2c";
  const std::string alphabet = "0123456789abcdefABCDEFgG-{}:urn \xc3";
  std::mt19937 random(36);
  for (int round = 0; round < 20000; ++round) {
    std::string id = round % 3 == 0 ? "{" + canonical + "}" : canonical;
    const int edits = static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = random() % id.size();
      switch (random() % 3) {
        case 0:
          id[at] = alphabet[random() % alphabet.size()];
          break;
        case 1:
          id.erase(at, 1);
          break;
        default:
          id.insert(id.begin() + static_cast<std::ptrdiff_t>(at),
                    alphabet[random() % alphabet.size()]);
      }
    }
    ASSERT_EQ(rest::canonical_environment_id(id), canonical_by_parsing(id)) << id;
  }
}

}  // namespace
}  // namespace quorvel::evaluate_body_test
