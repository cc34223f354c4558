// The judgment client's forms without a service: the bytes of a request, the reading of an
// answer, the text of an error body, the key and the endpoint a client is built from.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "logic/judgment/client.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"

namespace quorvel::logic::judgment::client_forms_test {
namespace {

// Two orders meet in one body. The envelope and the questions in it follow a fixed order that is
// not alphabetical (state, model, questions; then type, instructions, criteria), while names
// chosen by the caller come out in byte order: "Maybe" stands before "no" because a capital sorts
// below a small letter. Putting the whole body through one sorted JSON object would move
// "criteria" ahead of "type" and fail here.
TEST(KestruneRequestBody, KeysGoOutInTheServicesOrderAndCompact) {
  // Entered out of name order, so that the sorting shows. The entries also keep absent and null
  // apart: z_plain has no criteria and the member is left out, whereas n_judged has criteria whose
  // when_false is null, and that is written as "false":null.
  const Questions questions = {
      {"z_plain", NoulQuestion{.instructions = "Is it on?", .criteria = std::nullopt}},
      {"n_judged",
       NoulQuestion{.instructions = Json{{"b", 1}, {"a", 2}},
                    .criteria = NoulCriteria{.when_true = "it is", .when_false = nullptr}}},
      {"a_pick", ChoiceQuestion{.instructions = "Pick one",
                                .options = {{"yes", "it is"}, {"no", nullptr}, {"Maybe", 3}}}},
      {"m_scale", ScoreQuestion{.instructions = "How risky?", .levels = {"low", "mid", "high"}}},
  };
  // The state is out of order at both levels, feature before change and key before enabled, so
  // sorting only the outer object would not be enough.
  const Json state = {{"feature", {{"key", "checkout"}, {"enabled", true}}}, {"change", "x"}};
  // Compared as text, since parsing both sides would hide the member order and the white space
  // that matter here.
  EXPECT_EQ(
      kestrune_request_body(state, "judge-1", questions),
      R"({"state":{"change":"x","feature":{"enabled":true,"key":"checkout"}},"model":"judge-1",)"
      R"("questions":{)"
      R"("a_pick":{"type":"choice","instructions":"Pick one","criteria":{"Maybe":3,"no":null,"yes":"it is"}},)"
      R"("m_scale":{"type":"score","instructions":"How risky?","criteria":["low","mid","high"]},)"
      R"("n_judged":{"type":"noul","instructions":{"a":2,"b":1},"criteria":{"true":"it is","false":null}},)"
      R"("z_plain":{"type":"noul","instructions":"Is it on?"}}})");

  // A null state and an empty set of questions are still written, as null and {}, so the body
  // keeps its three members.
  EXPECT_EQ(kestrune_request_body(nullptr, "m", {}), R"({"state":null,"model":"m","questions":{}})");
  // Text that is not UTF-8 goes out mended instead of failing the call.
  EXPECT_EQ(kestrune_request_body(Json{{"t", "a\xff"}}, "m\"", {}),
            "{\"state\":{\"t\":\"a\xEF\xBF\xBD\"},\"model\":\"m\\\"\",\"questions\":{}}");
}

// Rows that must fail are expected to say where the fault arose: "answer: " for one inside an
// answer, "usage: " for one inside the counts. Absent and null are different cases: probabilities
// may be left out of a choice, but given as null they are refused, and so is a null usage. The
// confidence of a choice has no such freedom and must be there.
TEST(KestruneResponseDecoding, OnlyTheServicesAnswerFormIsRead) {
  // Holds the edges of what is readable: 4294967295 is the largest 32-bit count, confidence 1
  // arrives as an integer and is read as a floating-point number, and a legend entry may be an
  // object and not just a text. Answer "a" is sent with its value ahead of its type, so a reader
  // cannot rely on meeting the type first.
  const KestruneResponse full{
      .model = "judge-2",
      .answers = {{"a", NoulAnswer{0.25}},
                  {"b", ChoiceAnswer{.choice = "high",
                                     .probabilities = {{"high", 0.75}, {"low", 0.25}},
                                     .confidence = 1}},
                  {"c", ScoreAnswer{.score = 3,
                                    .legend = {{"3", Json{{"label", "high"}}}},
                                    .probabilities = {{"3", 0.5}},
                                    .confidence = 0.5}}},
      .usage = {.input_tokens = 4294967295u, .output_tokens = 7}};
  // Three rows expect this same value: no usage at all, white space around the object, and an
  // empty usage object. Absent counts therefore read the same as default ones.
  const KestruneResponse minimal{.model = "m", .answers = {}, .usage = {}};
  // A row with a value in decoded must be read to exactly that value; a row with nullopt must
  // fail. Counts are unsigned 32-bit integers: 4294967296 and -1 are refused for their value,
  // while 5.0 is refused for its type although it is a whole number.
  const struct {
    const char* name;
    std::string body;
    std::optional<KestruneResponse> decoded;
    std::string fault;  // when not decoded: the description, or a part of it
  } cases[] = {
      {"every form, tags anywhere, other members ignored, integers as numbers",
       R"({"extra":[1],"usage":{"output_tokens":7,"input_tokens":4294967295},"answers":{)"
       R"("a":{"noul":0.25,"type":"noul","why":"x"},)"
       R"("b":{"type":"choice","choice":"high","probabilities":{"high":0.75,"low":0.25},"confidence":1},)"
       R"("c":{"confidence":0.5,"legend":{"3":{"label":"high"}},"probabilities":{"3":0.5},"score":3,"type":"score"}},)"
       R"("model":"judge-2"})",
       full, ""},
      {"only model and answers", R"({"model":"m","answers":{}})", minimal, ""},
      {"white space around", " \r\n\t{\"model\":\"m\",\"answers\":{}}\n ", minimal, ""},
      {"one count absent", R"({"model":"m","answers":{},"usage":{}})", minimal, ""},
      {"optional maps absent",
       R"({"model":"m","answers":{"x":{"type":"choice","choice":"c","confidence":0}}})",
       KestruneResponse{.model = "m",
                        .answers = {{"x", ChoiceAnswer{.choice = "c"}}},
                        .usage = {}},
       ""},

      {"no model", R"({"answers":{}})", std::nullopt, "missing field `model`"},
      {"no answers", R"({"model":"m"})", std::nullopt, "missing field `answers`"},
      {"model not a string", R"({"model":1,"answers":{}})", std::nullopt,
       "invalid type for `model`: integer, expected a string"},
      {"answers not an object", R"({"model":"m","answers":[]})", std::nullopt,
       "invalid type for `answers`: sequence, expected a map"},
      {"answer not an object", R"({"model":"m","answers":{"x":"yes"}})", std::nullopt,
       "answer: expected a map, found string"},
      {"unknown type", R"({"model":"m","answers":{"x":{"type":"verdict","noul":1}}})",
       std::nullopt, "answer: unknown variant of `type`, expected one of `noul`, `choice`, `score`"},
      {"no type", R"({"model":"m","answers":{"x":{"noul":1}}})", std::nullopt,
       "answer: missing field `type`"},
      {"type not a string", R"({"model":"m","answers":{"x":{"type":null}}})", std::nullopt,
       "answer: invalid type for `type`: null, expected a string"},
      {"noul missing", R"({"model":"m","answers":{"x":{"type":"noul"}}})", std::nullopt,
       "answer: missing field `noul`"},
      {"noul a string", R"({"model":"m","answers":{"x":{"type":"noul","noul":"0.5"}}})",
       std::nullopt, "answer: invalid type for `noul`: string, expected a number"},
      {"choice missing confidence",
       R"({"model":"m","answers":{"x":{"type":"choice","choice":"c"}}})", std::nullopt,
       "answer: missing field `confidence`"},
      {"choice not a string",
       R"({"model":"m","answers":{"x":{"type":"choice","choice":1,"confidence":1}}})",
       std::nullopt, "answer: invalid type for `choice`: integer, expected a string"},
      {"probabilities null",
       R"({"model":"m","answers":{"x":{"type":"choice","choice":"c","confidence":1,"probabilities":null}}})",
       std::nullopt, "answer: invalid type for `probabilities`: null, expected a map"},
      {"a probability not a number",
       R"({"model":"m","answers":{"x":{"type":"choice","choice":"c","confidence":1,"probabilities":{"c":"1"}}}})",
       std::nullopt, "answer: invalid type in `probabilities`: string, expected a number"},
      {"legend not an object",
       R"({"model":"m","answers":{"x":{"type":"score","score":1,"confidence":1,"legend":[]}}})",
       std::nullopt, "answer: invalid type for `legend`: sequence, expected a map"},
      {"score missing", R"({"model":"m","answers":{"x":{"type":"score","confidence":1}}})",
       std::nullopt, "answer: missing field `score`"},

      {"usage null", R"({"model":"m","answers":{},"usage":null})", std::nullopt,
       "invalid type for `usage`: null, expected a map"},
      {"negative count", R"({"model":"m","answers":{},"usage":{"input_tokens":-1}})",
       std::nullopt, "usage: invalid value for `input_tokens`: expected u32"},
      {"fractional count", R"({"model":"m","answers":{},"usage":{"output_tokens":5.0}})",
       std::nullopt, "usage: invalid type for `output_tokens`: floating point, expected u32"},
      {"count past 32 bits", R"({"model":"m","answers":{},"usage":{"input_tokens":4294967296}})",
       std::nullopt, "usage: invalid value for `input_tokens`: expected u32"},

      {"model twice", R"({"model":"m","model":"n","answers":{}})", std::nullopt,
       "duplicate field `model`"},
      {"an answer's tag twice",
       R"({"model":"m","answers":{"x":{"type":"noul","type":"noul","noul":1}}})", std::nullopt,
       "duplicate field `type`"},
      {"one answer twice",
       R"({"model":"m","answers":{"x":{"type":"noul","noul":1},"x":{"type":"noul","noul":0}}})",
       std::nullopt, "duplicate field"},

      {"empty", "", std::nullopt, "unexpected end of input"},
      {"not an object", R"([{"model":"m","answers":{}}])", std::nullopt,
       "expected a map, found sequence"},
      {"something after the object", R"({"model":"m","answers":{}} x)", std::nullopt,
       "syntax error"},
      {"two objects", R"({"model":"m","answers":{}}{})", std::nullopt, "syntax error"},
      {"a byte order mark", "\xEF\xBB\xBF{\"model\":\"m\",\"answers\":{}}", std::nullopt,
       "a byte order mark before the JSON value"},
      {"not UTF-8", "{\"model\":\"m\xff\",\"answers\":{}}", std::nullopt, "UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result holds either the decoded answer or a text saying what was wrong, and the row
    // decides below which of the two is looked at.
    const auto decoded = decode_kestrune_response(c.body);
    if (c.decoded) {
      // An assertion and not an expectation, because the next line dereferences the result. It
      // leaves the whole test, so rows after a failing one are not run. The error is read only
      // when the check fails, which is the only time there is one.
      ASSERT_TRUE(decoded) << decoded.error();
      // Compares the whole value, so an answer read as the wrong kind or a lost count shows up as
      // well.
      EXPECT_EQ(*decoded, *c.decoded);
    } else {
      // Must stop here if the body was read after all: there would be no error for the next line
      // to search.
      ASSERT_FALSE(decoded);
      // A substring search lets rows such as "syntax error" leave the parser's further wording
      // open. An empty fault would match any error, so a row that must fail needs a text of its
      // own.
      EXPECT_NE(decoded.error().find(c.fault), std::string::npos) << decoded.error();
    }
  }
}

// The fault of an undecodable answer goes into messages and logs: it names the format's own
// members, never a text the service wrote.
TEST(KestruneResponseDecoding, AFaultNeverQuotesTheServicesText) {
  // Each body offers the marker by another route: as an unknown type, as a bare word that breaks
  // the syntax, as a repeated legend name, as a value of the wrong type, and beside a byte that is
  // not UTF-8. The repeated name matters because legend names are chosen by the service, unlike a
  // field such as `type`.
  const std::vector<std::string> bodies = {
      R"({"model":"m","answers":{"x":{"type":"SERVICE-TEXT"}}})",
      R"({"model": SERVICE-TEXT})",
      R"({"model":"m","answers":{"x":{"type":"score","score":1,"confidence":1,)"
      R"("legend":{"SERVICE-TEXT":1,"SERVICE-TEXT":2}}}})",
      R"({"model":"m","answers":{"x":{"type":"noul","noul":"SERVICE-TEXT"}}})",
      "{\"model\":\"SERVICE-TEXT\xff\",\"answers\":{}}",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    const auto decoded = decode_kestrune_response(body);
    ASSERT_FALSE(decoded);
    // Without this an empty error would pass the search below while telling a reader of the log
    // nothing.
    EXPECT_FALSE(decoded.error().empty());
    // Looks for the first half of the marker only, so a quotation cut short is caught too.
    EXPECT_EQ(decoded.error().find("SERVICE"), std::string::npos) << decoded.error();
  }
}

// The order of the two steps decides the last row. Mending first turns 499 letters and one bad
// byte into 502 bytes, and the cut then drops the whole replacement character, leaving 499.
// Cutting first would keep 500 bytes and mend them to 502, past the limit.
TEST(HttpErrorText, MendedThenCutAtACharacterBoundaryBy500Bytes) {
  // Leaves room for one more byte, too little for a two-byte character.
  const std::string a499(499, 'a');
  // Leaves room for two bytes: a two-byte character fits and ends exactly at 500, a three-byte one
  // does not and is dropped whole.
  const std::string a498(498, 'a');
  const struct {
    const char* name;
    std::string body;
    std::string text;
  } cases[] = {
      {"short", "Service Unavailable", "Service Unavailable"},
      {"empty", "", ""},
      {"10 000 bytes", std::string(10'000, 'e'), std::string(500, 'e')},
      {"exactly 500", std::string(500, 'e'), std::string(500, 'e')},
      {"a two-byte character across byte 500", a499 + "\xC3\xA9" + "tail", a499},
      {"a three-byte character across byte 500", a498 + "\xE2\x82\xAC" + "tail", a498},
      {"a character ending at byte 500", a498 + "\xC3\xA9" + "tail", a498 + "\xC3\xA9"},
      {"invalid bytes mended", "bad \xff byte", "bad \xEF\xBF\xBD byte"},
      // The mended character is three bytes where the bad one was one.
      {"a mended byte across byte 500", a499 + "\xff" + "tail", a499},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http_error_text(c.body), c.text);
  }
}

// White space is judged by Unicode and not by ASCII alone: the ideographic space and the no-break
// space are trimmed as well. Only the ends are touched, so a space inside the key stays.
TEST(TessaronApiKey, TrimmedAndNeverBlank) {
  // The value is a plain pointer so that a variable that is not set (null) can be told from one
  // set to an empty text; both give no key.
  const struct {
    const char* name;
    const char* value;
    std::optional<std::string> key;
  } cases[] = {
      {"unset", nullptr, std::nullopt},
      {"empty", "", std::nullopt},
      {"only white space", " \t\r\n ", std::nullopt},
      {"Unicode white space only", "\xE3\x80\x80", std::nullopt},
      {"not UTF-8", "key-\xff", std::nullopt},
      {"plain", "tk-123", "tk-123"},
      {"surrounded by white space", "  tk-123\t\n", "tk-123"},
      {"inner space kept", " tk 123 ", "tk 123"},
      {"Unicode white space around", "\xE3\x80\x80tk-123\xC2\xA0", "tk-123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares optionals, so a blank value has to give nullopt; an empty string as the key would
    // fail.
    EXPECT_EQ(tessaron_api_key(c.value), c.key);
  }
}

// The base URL receives the key with every call: only over TLS, or in clear to this machine.
TEST(TessaronEndpoint, OnlyHttpsOrLoopbackHttpReceivesTheKey) {
  // Expected for a URL that can be read but whose scheme or host is not allowed; a text that
  // cannot be read as a URL with a host gets the other message.
  const std::string refused = "tessaron.base_url must use https, or http to a loopback host";
  const std::string invalid = "tessaron.base_url is not a valid URL";
  const struct {
    std::string base_url;
    std::expected<std::string, std::string> endpoint;
  } cases[] = {
      {"https://api.tessaron.ai", "https://api.tessaron.ai/v1/kestrune"},
      {"https://api.tessaron.ai/", "https://api.tessaron.ai/v1/kestrune"},
      {"https://proxy.example/ai///", "https://proxy.example/ai/v1/kestrune"},
      {"HTTPS://api.tessaron.ai", "HTTPS://api.tessaron.ai/v1/kestrune"},
      {"http://localhost:8080", "http://localhost:8080/v1/kestrune"},
      {"http://LocalHost/", "http://LocalHost/v1/kestrune"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000/v1/kestrune"},
      {"http://127.45.6.7", "http://127.45.6.7/v1/kestrune"},
      {"http://[::1]:9000/", "http://[::1]:9000/v1/kestrune"},

      {"http://api.tessaron.ai", std::unexpected(refused)},
      {"http://10.0.0.1", std::unexpected(refused)},
      {"http://128.0.0.1", std::unexpected(refused)},
      {"http://localhost.example.com", std::unexpected(refused)},
      {"http://127.0.0.1.example.com", std::unexpected(refused)},
      {"http://[::2]", std::unexpected(refused)},
      {"ftp://localhost", std::unexpected(refused)},
      {"ws://localhost", std::unexpected(refused)},
      {"api.tessaron.ai", std::unexpected(invalid)},
      {"", std::unexpected(invalid)},
      {"https://", std::unexpected(invalid)},
      {"https://[::1", std::unexpected(invalid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url);
    // Equality covers the error text too, so a refused URL reported as an invalid one fails.
    EXPECT_EQ(tessaron_endpoint(c.base_url), c.endpoint);
  }
}

// A missing key is an ordinary state and not an error: the caller gets a null client and the log
// stays silent, in contrast to a key with an unusable configuration.
TEST(BuildTessaronClient, NoKeyNoClientAndNothingLogged) {
  const config::TessaronConfig config;
  // The cast gives the list one element type; a bare nullptr beside string literals would leave it
  // without one.
  for (const char* value : {static_cast<const char*>(nullptr), "", "   \t"}) {
    SCOPED_TRACE(value == nullptr ? "unset" : value);
    const testing::ScopedEnv key("TESSARON_API_KEY", value);
    // In place before the client is built, so that a line written while building would be caught.
    const testing::LogCapture log;
    EXPECT_EQ(build_tessaron_client(config), nullptr);
    EXPECT_TRUE(log.records().empty());
  }
}

// The key is present here, so the failure must come from the configuration.
TEST(BuildTessaronClient, ABaseUrlThatMayNotReceiveTheKeyGivesNoClientAndOneErrorLine) {
  const testing::ScopedEnv key("TESSARON_API_KEY", " secret-key-1 ");
  // The first URL carries a user name and password, and its expected line repeats neither. In the
  // last row 1 << 61 is 2305843009213693952, one more than the limit the message names.
  const struct {
    const char* name;
    config::TessaronConfig config;
    std::string line;
  } cases[] = {
      {"clear text to another host",
       config::TessaronConfig{.base_url = "http://user:pw@api.tessaron.ai"},
       "Tessaron client could not be built: tessaron.base_url must use https, or http to a "
       "loopback host"},
      {"no URL", config::TessaronConfig{.base_url = "tessaron"},
       "Tessaron client could not be built: tessaron.base_url is not a valid URL"},
      {"more slots than can be counted",
       config::TessaronConfig{.max_in_flight = std::uint64_t{1} << 61},
       "Tessaron client could not be built: tessaron.max_in_flight is above "
       "2305843009213693951"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each row, so the count of one below belongs to this row alone.
    const testing::LogCapture log;
    EXPECT_EQ(build_tessaron_client(c.config), nullptr);
    const auto records = log.records();
    // Guards the indexing that follows, which an empty list would make undefined.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::err);
    EXPECT_EQ(records[0].target, "cindral_backend::judgment");
    // The full line is compared, so the key or the URL appearing in it would fail the test.
    EXPECT_EQ(records[0].message, c.line);
  }
}

// A timeout and a slot count of zero are accepted at this point: they neither prevent the client
// nor cause a log line.
TEST(BuildTessaronClient, AKeyAndASafeUrlGiveAClientOfTheConfiguredModel) {
  const testing::ScopedEnv key("TESSARON_API_KEY", "secret-key-1");
  const testing::LogCapture log;
  const auto client = build_tessaron_client(config::TessaronConfig{
      .base_url = "https://api.tessaron.ai", .model = "judge-9", .timeout_ms = 0,
      .max_in_flight = 0});
  // Stops the test before a null client is dereferenced.
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->model(), "judge-9");
  EXPECT_TRUE(log.records().empty());
}

}  // namespace
}  // namespace quorvel::logic::judgment::client_forms_test
