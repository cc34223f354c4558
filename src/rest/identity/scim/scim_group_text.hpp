// The text of answers that carry Group resources, written piece by piece: the members of a
// group are turned into text a few hundred at a time as the answer is sent, so that a group of
// a hundred thousand members never lies in memory as one document or one text. The bytes are
// those of the frame's compact dump of build_scim_group_resource's trees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/message.hpp"
#include "logic/identity/scim/scim_filter.hpp"
#include "logic/identity/scim/scim_group_resource.hpp"

namespace quorvel::rest {

class ScimGroupText {
 public:
  // One Group resource, as the query selects its attributes.
  static ScimGroupText resource(logic::GroupWithMembers group, std::string_view base_url,
                                const logic::ScimListQuery& query);
  // A ListResponse of the groups (itemsPerPage counts them).
  static ScimGroupText list(std::vector<logic::GroupWithMembers> groups, std::int64_t total,
                            std::int64_t start_index, std::string_view base_url,
                            const logic::ScimListQuery& query);

  // The next piece of the text; nothing at its end. A member's text is never split.
  std::optional<std::string> next();

  std::size_t member_count() const { return member_count_; }

 private:
  // Text written ahead, or the place of a group's members array.
  struct Segment {
    std::string text;
    std::optional<std::size_t> members_of;
  };

  ScimGroupText(std::vector<logic::GroupWithMembers> groups, std::string_view base_url);
  void write_resource(std::size_t group, const logic::ScimListQuery& query, std::string& out);
  void append_members(std::string& piece);

  std::vector<logic::GroupWithMembers> groups_;
  std::string base_;
  std::vector<Segment> segments_;
  std::size_t member_count_ = 0;
  std::size_t segment_ = 0;  // the next segment
  std::size_t member_ = 0;   // in a members segment, the next member
};

// The answer: with few members one body of known length, as any other SCIM answer; with many a
// streamed body.
http::Response scim_group_text_response(unsigned status, ScimGroupText text);

}  // namespace quorvel::rest
