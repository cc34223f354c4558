/*
 * Turns groups into SCIM JSON text in two phases. resource() and list() write everything around
 * the members arrays at once and leave, for each requested array, a segment that holds only the
 * group's index; next() then walks the segments in order and writes the members when it reaches
 * them. A list of two groups with members makes five segments: text, array 0, text, array 1, text.
 * The object owns its groups and gives their members up while writing, so the text can be read
 * through once only. scim_group_text_response either drains it on the spot or hands it to a
 * stream.
 */
#include "rest/identity/scim/scim_group_text.hpp"

#include <memory>
#include <utility>

#include "core/json_text.hpp"
#include "core/text.hpp"
#include "rest/identity/scim/scim_response.hpp"

namespace quorvel::rest {
namespace {

// Up to this many members in all the answer is written whole (some 160 bytes a member).
constexpr std::size_t kWholeBodyMembers = 2'000;
// A streamed piece ends once it holds this much.
constexpr std::size_t kPieceBytes = 64 * 1024;

class GroupTextBody final : public http::BodyStream {
 public:
  explicit GroupTextBody(ScimGroupText text) : text_(std::move(text)) {}

  std::expected<std::optional<std::string>, std::string> next() override { return text_.next(); }

 private:
  ScimGroupText text_;
};

}  // namespace

ScimGroupText::ScimGroupText(std::vector<logic::GroupWithMembers> groups, std::string_view base_url)
    : groups_(std::move(groups)), base_(text::trim_trailing_slashes(base_url)) {}

ScimGroupText ScimGroupText::resource(logic::GroupWithMembers group, std::string_view base_url,
                                      const logic::ScimListQuery& query) {
  std::vector<logic::GroupWithMembers> groups;
  groups.push_back(std::move(group));
  ScimGroupText text(std::move(groups), base_url);
  std::string out;
  text.write_resource(0, query, out);
  text.segments_.push_back({std::move(out), std::nullopt});
  return text;
}

ScimGroupText ScimGroupText::list(std::vector<logic::GroupWithMembers> groups, std::int64_t total,
                                  std::int64_t start_index, std::string_view base_url,
                                  const logic::ScimListQuery& query) {
  // Counted before the groups are moved into the text on the next line.
  const auto items = static_cast<std::int64_t>(groups.size());
  ScimGroupText text(std::move(groups), base_url);
  std::string out = "{\"Resources\":[";
  for (std::size_t i = 0; i < text.groups_.size(); ++i) {
    if (i > 0) out += ',';
    text.write_resource(i, query, out);
  }
  out += "]";
  // The object was opened by hand together with Resources, so there is no begin_object here and
  // end_object closes that first brace. The empty raw value stands for the array already written.
  // Resources leads because upper case sorts before lower case in byte order.
  json::Writer tail(out);
  tail.raw("");
  tail.member("itemsPerPage", items);
  tail.key("schemas").begin_array().string(kScimListSchema).end_array();
  tail.member("startIndex", start_index);
  tail.member("totalResults", total);
  tail.end_object();
  text.segments_.push_back({std::move(out), std::nullopt});
  return text;
}

// The members array is left as a segment of its own; everything around it is written now, the
// members of the resource's keys in ascending byte order as the frame's dump puts them.
void ScimGroupText::write_resource(std::size_t index, const logic::ScimListQuery& query,
                                   std::string& out) {
  const auto& group = groups_[index];
  const auto requested = [&](std::string_view name) {
    return logic::is_scim_attribute_requested(query, name, logic::kScimGroupSchema);
  };
  const std::string id = group.id.to_string();
  json::Writer writer(out);
  writer.begin_object();
  if (requested("displayName")) writer.member("displayName", group.display_name);
  if (group.external_id && requested("externalId")) writer.member("externalId", *group.external_id);
  writer.member("id", id);
  if (requested("members")) {
    writer.key("members");
    // The text so far becomes one segment and the array's place the next. A moved-from string has
    // unspecified content, so it must be cleared before the writer goes on filling the same `out`.
    segments_.push_back({std::move(out), std::nullopt});
    out.clear();
    segments_.push_back({std::string(), index});
    // Counts only the arrays that will be written: when the query leaves members out the count
    // stays 0 and the answer goes out whole.
    member_count_ += group.members.size();
    // The array written in its segment is the value of the key.
    writer.raw("");
  }
  if (requested("meta")) {
    writer.key("meta").begin_object();
    writer.member("created", logic::scim_group_meta_time(group.created_at));
    writer.member("lastModified", logic::scim_group_meta_time(group.updated_at));
    writer.member("location", base_ + "/Groups/" + id);
    writer.member("resourceType", "Group");
    writer.end_object();
  }
  writer.key("schemas").begin_array().string(logic::kScimGroupSchema).end_array();
  writer.end_object();
}

void ScimGroupText::append_members(std::string& piece) {
  auto& members = groups_[*segments_[segment_].members_of].members;
  // The bracket is written once because next() calls this with the piece below kPieceBytes: a
  // group with members then gets at least one written, and member_ is past 0 at the next call. An
  // empty group gets both brackets in one call.
  if (member_ == 0) piece += '[';
  std::string user_id;
  while (member_ < members.size() && piece.size() < kPieceBytes) {
    const auto& member = members[member_];
    if (member_ > 0) piece += ',';
    user_id = member.user_id.to_string();
    json::Writer writer(piece);
    writer.begin_object();
    writer.member("$ref", base_ + "/Users/" + user_id);
    writer.member("display", member.user_name);
    writer.member("value", user_id);
    writer.end_object();
    ++member_;
  }
  if (member_ == members.size()) {
    piece += ']';
    // Written: what the members held goes back now rather than with the answer.
    std::vector<logic::ScimGroupMember>().swap(members);
    member_ = 0;
    ++segment_;
  }
}

std::optional<std::string> ScimGroupText::next() {
  if (segment_ == segments_.size()) return std::nullopt;
  std::string piece;
  // The size is checked between segments and between members, not inside them, so a piece may run
  // past 64 KiB by the last text added. Short segments share one piece.
  while (segment_ < segments_.size() && piece.size() < kPieceBytes) {
    auto& segment = segments_[segment_];
    if (segment.members_of) {
      append_members(piece);
    } else {
      if (piece.empty()) {
        piece = std::move(segment.text);
      } else {
        piece += segment.text;
      }
      std::string().swap(segment.text);
      ++segment_;
    }
  }
  return piece;
}

http::Response scim_group_text_response(unsigned status, ScimGroupText text) {
  // At 2,000 members the body is still whole, about 320,000 bytes; at 2,001 it is streamed.
  if (text.member_count() <= kWholeBodyMembers) {
    std::string body;
    while (auto piece = text.next()) body += *piece;
    return http::Response::text(status, std::move(body), std::string(kScimContentType));
  }
  http::Response response;
  response.status = status;
  response.headers.set("Content-Type", std::string(kScimContentType));
  response.stream = std::make_shared<GroupTextBody>(std::move(text));
  return response;
}

}  // namespace quorvel::rest
