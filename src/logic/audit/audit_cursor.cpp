/*
 * Converts audit positions to cursor text and back, and reads the order parameter that goes with
 * them. Encoding writes a compact JSON object and wraps it in Base64; decoding undoes these steps
 * in reverse, checking shape, then field types, then values. The boolean "l" selects the position
 * kind: a time in "t" for legacy, a transaction number in "x" for committed.
 */
#include "logic/audit/audit_cursor.hpp"

#include <charconv>

#include "core/json.hpp"
#include "core/text.hpp"
#include "crypto/base64.hpp"
#include "logic/audit/audit_event.hpp"

namespace quorvel::logic {
namespace {

using Json = nlohmann::json;

std::unexpected<std::string> invalid() { return std::unexpected(std::string(kInvalidCursor)); }

// Borrowed pointers into the parsed document, which must outlive them. Null means the key was
// missing; a JSON null still gives a pointer.
struct WireFields {
  const Json* v = nullptr;
  const Json* l = nullptr;
  const Json* t = nullptr;
  const Json* x = nullptr;
  const Json* i = nullptr;
};

// Accepts an array of exactly five values in the order v, l, t, x, i, or an object, whose unknown
// keys are ignored. The encoder writes only the object.
std::optional<WireFields> fields_of(const Json& wire) {
  WireFields fields;
  if (wire.is_array()) {
    if (wire.size() != 5) return std::nullopt;
    fields = {&wire[0], &wire[1], &wire[2], &wire[3], &wire[4]};
    return fields;
  }
  if (!wire.is_object()) return std::nullopt;
  auto at = [&](const char* key) -> const Json* {
    const auto found = wire.find(key);
    return found == wire.end() ? nullptr : &*found;
  };
  fields = {at("v"), at("l"), at("t"), at("x"), at("i")};
  if (fields.v == nullptr || fields.l == nullptr || fields.i == nullptr) return std::nullopt;
  return fields;
}

// t and x may be missing or null; when present they must be texts.
bool optional_text(const Json* value) {
  return value == nullptr || value->is_null() || value->is_string();
}
const std::string* text_of(const Json* value) {
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// Transaction 42 gives {"v":1,"l":false,"x":"42","i":"<id>"}; the number is quoted because
// decoding demands a text.
std::string encode_audit_cursor(const db::AuditCursor& position) {
  std::string wire = "{\"v\":1,";
  if (const auto* legacy = std::get_if<db::LegacyPosition>(&position)) {
    wire += "\"l\":true,\"t\":\"";
    wire += audit_time_text(legacy->created_at);
    wire += "\",\"i\":\"";
    wire += legacy->id.to_string();
  } else {
    const auto& committed = std::get<db::CommittedPosition>(position);
    wire += "\"l\":false,\"x\":\"";
    wire += std::to_string(committed.tx_id);
    wire += "\",\"i\":\"";
    wire += committed.id.to_string();
  }
  wire += "\"}";
  return crypto::base64url_encode(wire);
}

std::expected<db::AuditCursor, std::string> decode_audit_cursor(std::string_view text) {
  const auto bytes = crypto::base64url_decode(text);
  if (!bytes) return invalid();
  const auto wire = json::parse_json_strict(*bytes);
  if (!wire) return invalid();
  const auto fields = fields_of(*wire);
  if (!fields) return invalid();

  // Types are tested before get, which throws on a mismatch. A version of 1.0 or "1" is refused.
  if (!fields->v->is_number_unsigned() || fields->v->get<std::uint64_t>() != 1) return invalid();
  if (!fields->l->is_boolean()) return invalid();
  if (!fields->i->is_string()) return invalid();
  // Applies to both fields, so a legacy cursor with a numeric "x" fails although "x" is not used.
  if (!optional_text(fields->t) || !optional_text(fields->x)) return invalid();
  const auto id = Uuid::parse(fields->i->get_ref<const std::string&>());
  if (!id) return invalid();

  // Only now does the field this kind needs become mandatory.
  if (fields->l->get<bool>()) {
    const auto* time = text_of(fields->t);
    if (time == nullptr) return invalid();
    const auto at = parse_rfc3339(*time);
    if (!at) return invalid();
    return db::LegacyPosition{*at, *id};
  }
  const auto* tx = text_of(fields->x);
  if (tx == nullptr) return invalid();
  const auto tx_id = text::parse_unsigned(*tx);
  if (!tx_id) return invalid();
  return db::CommittedPosition{*tx_id, *id};
}

std::expected<db::AuditOrder, std::string> parse_audit_order(
    std::optional<std::string_view> order) {
  // The absent case must be tested first, as it guards the dereferences. Matching is exact: "DESC"
  // is an error.
  if (!order || *order == "asc") return db::AuditOrder::Ascending;
  if (*order == "desc") return db::AuditOrder::Descending;
  return std::unexpected("unknown order " + text::debug_quote(*order) + ": use asc or desc");
}

}  // namespace quorvel::logic
