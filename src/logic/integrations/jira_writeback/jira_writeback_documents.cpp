/*
 * Composes the two JSON bodies that write-back sends to Jira and the strings inside them. A
 * comment goes through build_comment_body, which either joins wiki-escaped lines into one string
 * or wraps each raw line in a document paragraph. A remote link goes through
 * build_remote_link_body, which takes its title and URL from the caller and derives the global id
 * itself. Nothing here keeps state, so calls may come in any order.
 */
#include "logic/integrations/jira_writeback/jira_writeback_documents.hpp"

#include <array>
#include <cstddef>

#include "core/text.hpp"

namespace quorvel::logic {
namespace {

// The backslash is absent because escape_wiki_line replaces it with an entity before it looks
// here.
constexpr std::string_view kJiraWikiMarkupCharacters = "!#*+-?[]^_{|}~";
// A line starting with one of these is a heading or a quote in wiki markup.
constexpr std::array<std::string_view, 7> kJiraWikiBlockStarts = {"h1.", "h2.", "h3.", "h4.",
                                                                  "h5.", "h6.", "bq."};

// The match is exact and only at the very start: "h1.5 ready" counts as a block line, while " h1."
// and "H1." do not.
bool is_jira_wiki_block_line(std::string_view line) {
  if (line.size() < 3) return false;
  const std::string_view start = line.substr(0, 3);
  for (const auto block : kJiraWikiBlockStarts) {
    if (start == block) return true;
  }
  return false;
}

nlohmann::json adf_paragraph(const std::string& line) {
  return nlohmann::json{
      {"content", nlohmann::json::array({nlohmann::json{{"text", line}, {"type", "text"}}})},
      {"type", "paragraph"}};
}

}  // namespace

nlohmann::json build_comment_body(const std::vector<std::string>& lines, bool uses_api_v2) {
  // Newlines go only between lines, so no lines give an empty string here and an empty content
  // array in the document form.
  if (uses_api_v2) {
    std::string body;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) body += '\n';
      body += escape_wiki_line(lines[i]);
    }
    return nlohmann::json{{"body", body}};
  }
  auto paragraphs = nlohmann::json::array();
  for (const auto& line : lines) paragraphs.push_back(adf_paragraph(line));
  return nlohmann::json{
      {"body", nlohmann::json{{"content", paragraphs}, {"type", "doc"}, {"version", 1}}}};
}

std::string escape_wiki_line(std::string_view line) {
  const bool block = is_jira_wiki_block_line(line);
  std::string escaped;
  escaped.reserve(line.size() + line.size() / 4);
  // The markup characters are all ASCII and every byte of a multibyte character is above it,
  // so walking bytes walks the characters; the block test saw three ASCII bytes, so position 2
  // of a block line is its third byte.
  for (std::size_t at = 0; at < line.size(); ++at) {
    // The tests read the input and never the output, so the "#" of an inserted entity is not
    // escaped in turn. "h1. a_b" comes out as "h1&#46; a\_b".
    const char c = line[at];
    if (c == '\\') {
      escaped += "&#92;";
    } else if (c == '.' && block && at == 2) {
      escaped += "&#46;";
    } else {
      if (kJiraWikiMarkupCharacters.find(c) != std::string_view::npos) escaped += '\\';
      escaped += c;
    }
  }
  return escaped;
}

std::string remote_link_global_id(const Uuid& flag_id) {
  return std::string(kJiraRemoteLinkGlobalIdPrefix) + flag_id.to_string();
}

std::string flag_page_url(std::string_view ui_base_url, const Uuid& flag_id) {
  return std::string(ui_base_url) + "/features/" + flag_id.to_string();
}

nlohmann::json build_remote_link_body(const Uuid& flag_id, std::string_view title,
                                      std::string_view url) {
  return nlohmann::json{
      {"application",
       {{"name", kJiraRemoteLinkApplicationName}, {"type", kJiraRemoteLinkApplicationType}}},
      {"globalId", remote_link_global_id(flag_id)},
      {"object", {{"title", title}, {"url", url}}}};
}

std::string remote_link_title(std::string_view flag_key, const std::vector<JiraLinkStage>& stages) {
  std::string title = "Quorvel: ";
  title += flag_key;
  for (const auto& stage : stages) {
    title += " \u00B7 ";
    title += stage.environment_name;
    title += ' ';
    title += stage.status;
  }
  // The limit applies to the joined title, so the last stages are the first to be lost. The cut
  // takes one character less to leave room for the ellipsis.
  if (text::char_count(title) <= kJiraRemoteLinkTitleMaxChars) return title;
  std::string cut(text::first_chars(title, kJiraRemoteLinkTitleMaxChars - 1));
  cut += "\u2026";
  return cut;
}

}  // namespace quorvel::logic
