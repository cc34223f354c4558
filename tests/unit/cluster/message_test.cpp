// The cluster messages on the wire: the bytes they encode to, how received bytes decode (merging
// repeated payloads, skipping unknown fields, refusing broken ones), and the evaluation event's
// way to the wire and back.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "cluster/message.hpp"
#include "core/time.hpp"
#include "unit/cluster/wire_bytes.hpp"

namespace quorvel::cluster::message_test {
namespace {

using wire_bytes::Bytes;
using wire_bytes::concat;

// Copies by length, not up to a terminator, so zero bytes inside a serialized message are kept.
Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// One length-delimited field: key byte, one-byte length, contents.
Bytes field(std::uint8_t key, const Bytes& contents) {
  // Contents must stay at or below 127 bytes. Protobuf lengths are varints, and from 128 on the
  // high bit of this single byte would announce a further length byte, so the decoder would read
  // the field wrongly.
  Bytes out = {key, static_cast<std::uint8_t>(contents.size())};
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

Bytes serialized(const google::protobuf::MessageLite& message) {
  return bytes_of(message.SerializeAsString());
}

// EXPECT is used because ASSERT macros need a function returning void. Text that does not parse
// marks the test as failed, and the run goes on with a default Timestamp.
Timestamp at(const std::string& text) {
  auto parsed = parse_rfc3339(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Timestamp{});
}

// The time carries 456 microseconds below the millisecond on purpose, so the conversion tests can
// see them dropped. The UUID literals are dereferenced without a check and must therefore stay
// valid when edited.
logic::FeatureEvaluationEvent local_event() {
  return logic::FeatureEvaluationEvent{
      .event_id = *Uuid::parse("0e4c5a7e-6d1b-4c8e-9f3a-1b2c3d4e5f60"),
      .feature_key = "checkout-v2",
      .environment_id = "production",
      .client_id = *Uuid::parse("a1b2c3d4-e5f6-4789-abcd-ef0123456789"),
      .evaluated_at = at("2026-03-04T12:00:00.123456Z"),
      .evaluation_result = true,
      .prior_assignment = true,
      .user_context = "user-42",
  };
}

// A key byte is the field number times 8 plus the wire type: 0x0A is field 1 and 0x52 is field 10,
// both length-delimited. The first key appears at byte 0, which shows that the frame length is not
// part of the encoded buffer.
TEST(ClusterMessageEncoding, WritesFieldsInOrderWithoutAPrefix) {
  cindral::ClusterMessage message;
  message.set_node_id("n1");
  message.mutable_feature_update()->set_message_id("m");
  auto encoded = encode_cluster_message(message);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(**encoded, (Bytes{0x0A, 0x02, 'n', '1', 0x52, 0x03, 0x0A, 0x01, 'm'}));
  // The buffer must be allocated at its exact size, with no spare capacity left behind.
  EXPECT_EQ((*encoded)->capacity(), (*encoded)->size());

  // Both payloads share one oneof, so touching the event drops the update set above and 0x52
  // vanishes from the bytes. 0x5A is field 11, and 0x30 0x01 inside it is field 6 as a varint
  // holding true.
  message.mutable_evaluation_event()->set_evaluation_result(true);
  encoded = encode_cluster_message(message);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(**encoded, (Bytes{0x0A, 0x02, 'n', '1', 0x5A, 0x02, 0x30, 0x01}));

  // Unset fields are not written, so an empty message encodes to zero bytes. That still counts as
  // success and yields a buffer, not an error.
  encoded = encode_cluster_message(cindral::ClusterMessage());
  ASSERT_TRUE(encoded);
  EXPECT_TRUE((*encoded)->empty());
}

// The error text alone fills kMaxFrameLength, so the keys, lengths and ids around it push the
// total over the limit. The limit is spelled out in the expected text and has to follow any change
// of the constant.
TEST(ClusterMessageEncoding, RefusesAMessageTooLargeForOneFrame) {
  cindral::ClusterMessage message;
  message.set_node_id("n1");
  auto* update = message.mutable_feature_update();
  update->set_message_id("m");
  update->set_error(std::string(kMaxFrameLength, 'x'));
  auto encoded = encode_cluster_message(message);
  ASSERT_FALSE(encoded);
  EXPECT_NE(encoded.error().find("exceeds the frame limit of 16777216 bytes"), std::string::npos);
}

TEST(ClusterMessageEncoding, AFeatureUpdateTravelsUnchanged) {
  cindral::ClusterMessage message;
  message.set_node_id("node-a");
  auto* update = message.mutable_feature_update();
  update->set_message_id("5f0c8a8e-0000-4000-8000-000000000001");
  update->set_action(7);  // a value outside the known actions survives
  update->mutable_feature()->set_key("checkout-v2");
  update->mutable_feature()->set_description("new checkout");
  update->set_feature_key("checkout-v2");
  update->set_error("e");
  update->mutable_relay_status()->set_registered(true);
  update->mutable_relay_status()->set_reason("r");
  update->set_server_time_unix_ms(-5);
  update->set_config_age_ms(12);
  update->set_config_source("database");

  auto encoded = encode_cluster_message(message);
  ASSERT_TRUE(encoded);
  auto decoded = decode_cluster_message(**encoded);
  ASSERT_TRUE(decoded) << decoded.error();
  // Comparing serialized forms covers the fields set above that have no check of their own, such
  // as the relay status and the negative server time.
  EXPECT_EQ(decoded->SerializeAsString(), message.SerializeAsString());
  EXPECT_EQ(decoded->node_id(), "node-a");
  EXPECT_EQ(decoded->feature_update().action(), 7);
  EXPECT_EQ(decoded->feature_update().feature().key(), "checkout-v2");
}

// Field 10 is the update and field 11 the event. ASSERT leaves the whole test, so a failure in one
// block keeps the later blocks from running.
TEST(ClusterMessageDecoding, MergesOrReplacesRepeatedPayloads) {
  cindral::FeatureUpdate first;
  first.set_message_id("m1");
  first.set_feature_key("a");
  cindral::FeatureUpdate second;
  second.set_feature_key("b");
  second.set_error("late");
  cindral::ClusterEvaluationEvent event;
  event.set_event_id("e1");
  const Bytes node = field(0x0A, bytes_of("n1"));
  const Bytes update_a = field(0x52, serialized(first));
  const Bytes update_b = field(0x52, serialized(second));
  const Bytes evaluation = field(0x5A, serialized(event));

  {
    // Each field shows a different merge outcome: message_id is only in the first update and
    // survives, feature_key is in both and the later "b" wins, error is only in the second and is
    // added.
    SCOPED_TRACE("10 then 10: one update merged from both");
    auto decoded = decode_cluster_message(concat({node, update_a, update_b}));
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->payload_case(), cindral::ClusterMessage::kFeatureUpdate);
    EXPECT_EQ(decoded->feature_update().message_id(), "m1");
    EXPECT_EQ(decoded->feature_update().feature_key(), "b");
    EXPECT_EQ(decoded->feature_update().error(), "late");
  }
  {
    // A different oneof member replaces the earlier one instead of merging with it. The node id
    // sits between the payloads here and must survive the switch.
    SCOPED_TRACE("10 then 11: only the evaluation event");
    auto decoded = decode_cluster_message(concat({update_a, node, evaluation}));
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->payload_case(), cindral::ClusterMessage::kEvaluationEvent);
    EXPECT_EQ(decoded->evaluation_event().event_id(), "e1");
    EXPECT_EQ(decoded->node_id(), "n1");
  }
  {
    // The event id and the update's message id are both field 1 of their messages, so contents
    // carried over from the event would show up here as "e1".
    SCOPED_TRACE("11 then 10: a fresh update, nothing of the event");
    auto decoded = decode_cluster_message(concat({evaluation, update_b}));
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->payload_case(), cindral::ClusterMessage::kFeatureUpdate);
    EXPECT_EQ(decoded->feature_update().message_id(), "");
    EXPECT_EQ(decoded->feature_update().feature_key(), "b");
  }
  {
    SCOPED_TRACE("node id twice: the last one holds");
    auto decoded = decode_cluster_message(concat({node, field(0x0A, bytes_of("n2"))}));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->node_id(), "n2");
  }
}

TEST(ClusterMessageDecoding, SkipsUnknownFields) {
  cindral::FeatureUpdate update;
  update.set_message_id("m1");
  // Inside the update: field 15 as a varint and field 16 length-delimited, both unknown to it.
  const Bytes update_with_unknown =
      concat({serialized(update), {0x78, 0x2A}, {0x82, 0x01, 0x01, 'z'}});
  struct Case {
    const char* name;
    Bytes bytes;
    cindral::ClusterMessage::PayloadCase payload;
  };
  // Key 0x62 is field 12, length-delimited, and 0x18 is field 3 as a varint. The field 12 row
  // wraps a perfectly valid update, yet the payload must stay unset because the field number
  // decides. Inside the update, field 16 needs the two-byte key 0x82 0x01, since 16 * 8 + 2 = 130
  // no longer fits in seven bits.
  const Case cases[] = {
      {"empty frame", {}, cindral::ClusterMessage::PAYLOAD_NOT_SET},
      {"payload field 12", concat({field(0x0A, bytes_of("n1")), field(0x62, serialized(update))}),
       cindral::ClusterMessage::PAYLOAD_NOT_SET},
      {"varint field 3", concat({field(0x0A, bytes_of("n1")), {0x18, 0x05}}),
       cindral::ClusterMessage::PAYLOAD_NOT_SET},
      {"unknown fields inside the update",
       concat({field(0x0A, bytes_of("n1")), field(0x52, update_with_unknown)}),
       cindral::ClusterMessage::kFeatureUpdate},
  };
  for (const auto& c : cases) {
    auto decoded = decode_cluster_message(c.bytes);
    ASSERT_TRUE(decoded) << c.name;
    EXPECT_EQ(decoded->payload_case(), c.payload) << c.name;
    // The known field must still be readable although unknown ones follow it in the same update.
    if (c.payload == cindral::ClusterMessage::kFeatureUpdate) {
      EXPECT_EQ(decoded->feature_update().message_id(), "m1") << c.name;
    }
  }
}

TEST(ClusterMessageDecoding, RefusesBrokenBytes) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The rows fail at different depths. In "broken inside the update" the outer length of 2 is
  // right, but the inner field claims five bytes with none left. Key 0x0C is field 1 with the
  // end-group wire type. 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot continue, and 0xFF
  // never occurs in UTF-8; the latter sits inside the event, so nested strings are checked too.
  const Case cases[] = {
      {"tag 0", {0x00, 0x01}},
      {"varint never ends", {0x18, 0xFF, 0xFF, 0xFF}},
      {"node id longer than the frame", {0x0A, 0x05, 'a'}},
      {"update longer than the frame", {0x52, 0x10, 0x0A, 0x01, 'm'}},
      {"broken inside the update", {0x52, 0x02, 0x0A, 0x05}},
      {"end-group without a start", {0x0C}},
      {"node id not UTF-8", {0x0A, 0x02, 0xC3, 0x28}},
      {"event id not UTF-8", {0x5A, 0x03, 0x0A, 0x01, 0xFF}},
  };
  for (const auto& c : cases) {
    auto decoded = decode_cluster_message(c.bytes);
    ASSERT_FALSE(decoded) << c.name;
    // Only the prefix is compared, which leaves the detail after it free to change.
    EXPECT_TRUE(decoded.error().starts_with("failed to decode Protobuf message: ")) << c.name;
  }
}

TEST(ClusterEvaluationEvents, TravelToTheWireAndBack) {
  const auto event = local_event();
  const auto wire = to_cluster_evaluation_event(event);
  EXPECT_EQ(wire.event_id(), "0e4c5a7e-6d1b-4c8e-9f3a-1b2c3d4e5f60");
  EXPECT_EQ(wire.feature_key(), "checkout-v2");
  EXPECT_EQ(wire.environment_id(), "production");
  EXPECT_EQ(wire.client_id(), "a1b2c3d4-e5f6-4789-abcd-ef0123456789");
  // 12:00:00.123456 travels as 12:00:00.123.
  EXPECT_EQ(wire.evaluated_at_unix_ms(), to_unix_seconds(at("2026-03-04T12:00:00Z")) * 1000 + 123);
  EXPECT_TRUE(wire.evaluation_result());
  EXPECT_TRUE(wire.prior_assignment());
  EXPECT_EQ(wire.user_context(), "user-42");

  auto back = from_cluster_evaluation_event(wire);
  ASSERT_TRUE(back) << back.error();
  // Whole events are compared, with the time as the one permitted difference: the 456 microseconds
  // are lost on the way out.
  auto expected = event;
  expected.evaluated_at = at("2026-03-04T12:00:00.123Z");
  EXPECT_EQ(*back, expected);
}

// An absent user context becomes an empty string on the wire message and must come back as absent,
// not as an empty value. An empty feature key is accepted, unlike an empty id.
TEST(ClusterEvaluationEvents, EmptyFieldsAndBooleansSurviveTheRoundTrip) {
  auto event = local_event();
  event.user_context.reset();
  event.evaluation_result = false;
  event.prior_assignment = false;
  event.feature_key.clear();
  const auto wire = to_cluster_evaluation_event(event);
  EXPECT_EQ(wire.user_context(), "");
  auto back = from_cluster_evaluation_event(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->user_context, std::nullopt);
  EXPECT_FALSE(back->evaluation_result);
  EXPECT_FALSE(back->prior_assignment);
  EXPECT_EQ(back->feature_key, "");
}

TEST(ClusterEvaluationEvents, TimesRoundTowardsThePast) {
  struct Case {
    std::string local;
    std::int64_t millis;
  };
  // The rows before 1970 tell flooring from truncation. 23:59:59.999999 is -1 microsecond and must
  // give -1 millisecond where truncation gives 0; 23:59:59.000001 is -999999 microseconds and must
  // give -1000, not -999.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:00.000999Z", 0},
      {"1969-12-31T23:59:59.999Z", -1},
      {"1969-12-31T23:59:59.999999Z", -1},
      {"1969-12-31T23:59:59.000001Z", -1000},
  };
  for (const auto& c : cases) {
    auto event = local_event();
    event.evaluated_at = at(c.local);
    EXPECT_EQ(to_cluster_evaluation_event(event).evaluated_at_unix_ms(), c.millis) << c.local;
  }
}

TEST(ClusterEvaluationEvents, ReceivedTimesReadBackInTheirMilliseconds) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t millis;
    Timestamp expected;
  };
  // The last two rows are the outermost milliseconds whose microseconds fit in 64 bits. kMax /
  // 1000 is 9223372036854775, and multiplied by 1000 it ends in 775000, below the maximum ending
  // in 775807. Dividing first keeps the expected value itself from overflowing.
  const Case cases[] = {
      {-1, at("1969-12-31T23:59:59.999Z")},
      {-1001, at("1969-12-31T23:59:58.999Z")},
      {1, at("1970-01-01T00:00:00.001Z")},
      {kMax / 1000, from_unix_micros(kMax / 1000 * 1000)},
      {kMin / 1000, from_unix_micros(kMin / 1000 * 1000)},
  };
  for (const auto& c : cases) {
    // Starting from a converted valid event keeps the ids good, so the time alone decides the
    // result.
    auto wire = to_cluster_evaluation_event(local_event());
    wire.set_evaluated_at_unix_ms(c.millis);
    auto back = from_cluster_evaluation_event(wire);
    ASSERT_TRUE(back) << c.millis;
    EXPECT_EQ(back->evaluated_at, c.expected) << c.millis;
  }
}

TEST(ClusterEvaluationEvents, AReceivedEventIsMalformedWhenItsIdsOrTimeDoNotFit) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    std::string event_id;
    std::string client_id;
    std::int64_t millis;
    std::string error_start;
  };
  const std::string good = "a1b2c3d4-e5f6-4789-abcd-ef0123456789";
  // Each row spoils a single value and leaves the others valid, so the error start shows which
  // check refused it. kMax / 1000 + 1 milliseconds is 193 microseconds past the largest 64-bit
  // value, the nearest millisecond that must be refused. kMax and kMin themselves would overflow
  // if multiplied before the range check.
  const Case cases[] = {
      {"event id not a UUID", "not-a-uuid", good, 0, "event_id is not a UUID: "},
      {"event id empty", "", good, 0, "event_id is not a UUID: "},
      {"client id not a UUID", good, "client-7", 0, "client_id is not a UUID: "},
      {"time past the last microsecond", good, good, kMax / 1000 + 1, "evaluated_at_unix_ms "},
      {"time before the first microsecond", good, good, kMin / 1000 - 1, "evaluated_at_unix_ms "},
      {"largest time", good, good, kMax, "evaluated_at_unix_ms "},
      {"smallest time", good, good, kMin, "evaluated_at_unix_ms "},
  };
  for (const auto& c : cases) {
    auto wire = to_cluster_evaluation_event(local_event());
    wire.set_event_id(c.event_id);
    wire.set_client_id(c.client_id);
    wire.set_evaluated_at_unix_ms(c.millis);
    auto back = from_cluster_evaluation_event(wire);
    ASSERT_FALSE(back) << c.name;
    EXPECT_TRUE(back.error().starts_with(c.error_start)) << c.name << ": " << back.error();
  }
}

// Upper case, no hyphens, braces and the urn:uuid: prefix must all yield the same id. The
// comparison is between parsed values, so the spelling received plays no part.
TEST(ClusterEvaluationEvents, IdsAreReadInEveryUuidForm) {
  const auto expected = *Uuid::parse("a1b2c3d4-e5f6-4789-abcd-ef0123456789");
  for (const std::string text :
       {"A1B2C3D4-E5F6-4789-ABCD-EF0123456789", "a1b2c3d4e5f64789abcdef0123456789",
        "{a1b2c3d4-e5f6-4789-abcd-ef0123456789}",
        "urn:uuid:a1b2c3d4-e5f6-4789-abcd-ef0123456789"}) {
    auto wire = to_cluster_evaluation_event(local_event());
    wire.set_event_id(text);
    wire.set_client_id(text);
    auto back = from_cluster_evaluation_event(wire);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->event_id, expected) << text;
    EXPECT_EQ(back->client_id, expected) << text;
  }
}

}  // namespace
}  // namespace quorvel::cluster::message_test
