// The bodies that write-back posts to a Jira issue: a comment made of lines of text, and the
// remote link that points from the issue to a flag's page in the web UI.
//
// Jira Cloud (REST API 3) takes a comment as a document of paragraphs; Jira Data Center (REST
// API 2) takes wiki markup, in which the lines are escaped so that they show as written. Every
// builder is a pure function: no I/O, no clock, no failure. Objects come out with their keys in
// ascending byte order.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/uuid.hpp"

namespace quorvel::logic {

// What the remote link of a flag names: the application and the prefix of its global id.
inline constexpr std::string_view kJiraRemoteLinkApplicationName = "Quorvel";
inline constexpr std::string_view kJiraRemoteLinkApplicationType = "io.quorvel";
inline constexpr std::string_view kJiraRemoteLinkGlobalIdPrefix = "quorvel:feature:";
// The longest remote-link title, in characters; a longer one is cut and ends in "…".
inline constexpr std::size_t kJiraRemoteLinkTitleMaxChars = 255;

// One stage of a flag as its remote-link title shows it.
struct JiraLinkStage {
  std::string environment_name;
  std::string status;
  bool operator==(const JiraLinkStage&) const = default;
};

// {"body": document} for API 3: one paragraph per line, each holding the line unchanged as its
// one text node; {"body": "line\nline"} for API 2, every line escaped for wiki markup.
nlohmann::json build_comment_body(const std::vector<std::string>& lines, bool uses_api_v2);

// One line escaped for Jira's wiki markup, so that it renders as the text it is: the markup
// characters ! # * + - ? [ ] ^ _ { | } ~ get a backslash, a backslash becomes "&#92;", and the
// full stop of a line that would start a heading or a quote ("h1." to "h6.", "bq.") becomes
// "&#46;". Everything else, non-ASCII text included, stays as it is.
std::string escape_wiki_line(std::string_view line);

// "quorvel:feature:<flag id>", the remote link's identity in Jira: posting it again updates the
// link, and the link is deleted by it.
std::string remote_link_global_id(const Uuid& flag_id);

// The flag's page: the UI base URL (already without trailing "/"), "/features/" and the id.
std::string flag_page_url(std::string_view ui_base_url, const Uuid& flag_id);

// {"application": {...}, "globalId": ..., "object": {"title": ..., "url": ...}}.
nlohmann::json build_remote_link_body(const Uuid& flag_id, std::string_view title,
                                      std::string_view url);

// "Quorvel: <key>", then " · <environment> <status>" per stage in the given order. A title of
// more than 255 characters keeps its first 254 and ends in "…"; it is cut between characters,
// never inside one.
std::string remote_link_title(std::string_view flag_key, const std::vector<JiraLinkStage>& stages);

}  // namespace quorvel::logic
