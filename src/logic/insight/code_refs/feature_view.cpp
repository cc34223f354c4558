#include "logic/insight/code_refs/feature_view.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/json.hpp"
#include "core/json_text.hpp"
#include "logic/insight/code_refs/repository_summary.hpp"

namespace quorvel::logic {
namespace {

std::optional<ContextLine> read_context_line(const nlohmann::json& element) {
  const nlohmann::json* line = nullptr;
  const nlohmann::json* text = nullptr;
  if (element.is_array()) {
    if (element.size() != 2) return {};
    line = &element[0];
    text = &element[1];
  } else if (element.is_object()) {
    // A stored object has each key once (JSONB keeps the last of a repeated one).
    const auto l = element.find("line");
    const auto t = element.find("text");
    if (l == element.end() || t == element.end()) return {};
    line = &*l;
    text = &*t;
  } else {
    return {};
  }
  const auto number = quorvel::json::read<std::int32_t>(*line);
  if (!number || !text->is_string()) return {};
  return ContextLine{.line = *number, .text = text->get<std::string>()};
}

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    quorvel::json::append_quoted(out, *text);
  } else {
    out += "null";
  }
}

template <class Number>
void append_number(std::string& out, Number value) {
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
  out.append(digits, end);
}

void append_reference(std::string& text, const db::CodeReferenceRow& reference) {
  quorvel::json::Writer out(text);
  out.begin_object();
  out.member("key", reference.feature_key);
  out.member("path", reference.path);
  out.member("line", reference.line);
  out.member("kind", reference.kind);
  out.member("alias", reference.alias);
  out.member("project", reference.project);
  out.member("isTest", reference.is_test);
  out.key("context");
  if (auto lines = read_context_lines(reference.context)) {
    out.begin_array();
    for (const auto& line : *lines) {
      out.begin_object().member("line", line.line).member("text", line.text).end_object();
    }
    out.end_array();
  } else {
    out.null();
  }
  out.end_object();
}

// The team's side of the answer: which repositories are covered, when a default branch was
// last scanned, and the coverage word.
struct TeamScans {
  std::unordered_set<Uuid> covered;
  std::optional<Timestamp> last_scan_at;
  TeamCoverage coverage = TeamCoverage::None;
};

TeamScans team_scans(const std::vector<db::CodeRefRepositoryWithBranches>& repositories,
                     Timestamp cutoff) {
  TeamScans scans;
  for (const auto& entry : repositories) {
    const auto& repository = entry.repository;
    if (repository_covered(repository.default_branch, entry.branches, cutoff)) {
      scans.covered.insert(repository.id);
    }
    for (const auto& branch : entry.branches) {
      if (branch.name != repository.default_branch) continue;
      if (!scans.last_scan_at || branch.scanned_at > *scans.last_scan_at) {
        scans.last_scan_at = branch.scanned_at;
      }
    }
  }
  if (!repositories.empty()) {
    scans.coverage = scans.covered.size() == repositories.size() ? TeamCoverage::Complete
                                                                 : TeamCoverage::Partial;
  }
  return scans;
}

// Room left in a piece for the reference that ends it, so that a piece rarely outgrows the
// room taken for it.
constexpr std::size_t kPieceSlack = 8 * 1024;

// Writes the entries as the store hands over the references, before the scans they name are
// read: the references of each scan go into pieces of their own, and the scan's head, which
// needs its rows, is written when the answer is put together; a scan whose rows are gone is
// then left out with its references.
class EntriesWriter {
 public:
  void add(const db::CodeReferenceRow& reference) {
    if (scans_.empty() || scans_.back().branch_id != reference.branch_id) {
      scans_.push_back({.branch_id = reference.branch_id});
      scans_.back().pieces.emplace_back();
    } else {
      scans_.back().pieces.back() += ',';
    }
    ScanText& scan = scans_.back();
    std::string& piece = scan.pieces.back();
    append_reference(piece, reference);
    ++scan.refs;
    // The references of a scan come by path: only a new path can be a new file.
    if (scan.last_path != reference.path) {
      scan.paths.insert(reference.path);
      scan.last_path = reference.path;
    }
    // A scan of a few references keeps a small piece; a long one takes whole pieces.
    if (piece.size() >= kFeatureCodeRefsPieceBytes - kPieceSlack) {
      scan.pieces.emplace_back();
    } else if (piece.size() > kFeatureCodeRefsPieceBytes / 16 &&
               piece.capacity() < kFeatureCodeRefsPieceBytes - 1) {
      piece.reserve(kFeatureCodeRefsPieceBytes - 1);
    }
  }

  // The answer's pieces: the summary first, then the entries of the scans whose rows were read.
  std::vector<std::string> finish(const db::FeatureReferenceScans& rows, const TeamScans& team) && {
    std::vector<std::string> out(1);
    open_piece(out);
    out.back() += R"("repositories":[)";
    std::uint64_t refs = 0;
    std::unordered_map<Uuid, std::unordered_set<std::string_view>> files;
    bool first = true;
    for (auto& scan : scans_) {
      const auto found = rows.find(scan.branch_id);
      if (!found) continue;
      if (!first) out.back() += ',';
      first = false;
      append_entry_head(out.back(), *found->repository, *found->branch,
                        team.covered.contains(found->repository->id));
      for (auto& piece : scan.pieces) {
        if (piece.size() >= kFeatureCodeRefsPieceBytes / 2) {
          out.push_back(std::move(piece));
          open_piece(out);
        } else {
          out.back() += piece;
          std::string().swap(piece);
          if (out.back().size() >= kFeatureCodeRefsPieceBytes - kPieceSlack) open_piece(out);
        }
      }
      out.back() += "]}";
      refs += scan.refs;
      auto& paths = files[found->repository->id];
      for (const auto& path : scan.paths) paths.insert(path);
    }
    out.back() += "]}";

    std::string& head = out.front();
    head += R"({"summary":{"refs":)";
    append_number(head, refs);
    std::uint64_t file_count = 0;
    for (const auto& [repository, paths] : files) file_count += paths.size();
    head += R"(,"files":)";
    append_number(head, file_count);
    head += R"(,"repositories":)";
    append_number(head, static_cast<std::uint64_t>(files.size()));
    head += R"(,"lastScanAt":)";
    if (team.last_scan_at) {
      quorvel::json::append_quoted(head, format_rfc3339(*team.last_scan_at, Rfc3339Style::Z));
    } else {
      head += "null";
    }
    head += R"(,"coverage":)";
    quorvel::json::append_quoted(head, team_coverage_word(team.coverage));
    head += "},";
    return out;
  }

 private:
  struct ScanText {
    Uuid branch_id;
    std::vector<std::string> pieces;
    std::uint64_t refs = 0;
    std::unordered_set<std::string> paths;  // distinct
    std::optional<std::string> last_path;   // of the reference written last
  };

  static void open_piece(std::vector<std::string>& out) {
    out.emplace_back();
    // One less than the piece, for the terminating character the string keeps.
    out.back().reserve(kFeatureCodeRefsPieceBytes - 1);
  }

  static void append_entry_head(std::string& out, const db::CodeRefRepositoryRow& repository,
                                const db::CodeRefBranchRow& branch, bool covered) {
    out += R"({"id":)";
    quorvel::json::append_quoted(out, repository.id.to_string());
    out += R"(,"name":)";
    quorvel::json::append_quoted(out, repository.name);
    out += R"(,"branch":)";
    quorvel::json::append_quoted(out, branch.name);
    out += R"(,"commitSha":)";
    quorvel::json::append_quoted(out, branch.commit_sha);
    out += R"(,"scannedAt":)";
    quorvel::json::append_quoted(out, format_rfc3339(branch.scanned_at, Rfc3339Style::Z));
    out += covered ? R"(,"covered":true)" : R"(,"covered":false)";
    out += R"(,"browseUrlTemplate":)";
    append_optional_text(out, repository.browse_url_template);
    out += R"(,"references":[)";
  }

  std::vector<ScanText> scans_;
};

}  // namespace

Result<bool> default_branch_only(std::optional<std::string_view> branches) {
  if (!branches || *branches == "default") return true;
  if (*branches == "all") return false;
  return fail(ServiceError::invalid_input(std::string(kBranchesDefaultOrAll)));
}

std::optional<std::vector<ContextLine>> read_context_lines(
    const std::optional<nlohmann::json>& stored) {
  if (!stored || !stored->is_array()) return std::nullopt;
  std::vector<ContextLine> lines;
  lines.reserve(stored->size());
  for (const auto& element : *stored) {
    auto line = read_context_line(element);
    if (!line) return std::nullopt;
    lines.push_back(std::move(*line));
  }
  return lines;
}

std::string_view team_coverage_word(TeamCoverage coverage) {
  switch (coverage) {
    case TeamCoverage::None:
      return "none";
    case TeamCoverage::Partial:
      return "partial";
    case TeamCoverage::Complete:
      return "complete";
  }
  return "none";
}

Result<std::optional<Uuid>> code_ref_feature_team(const db::CodeRefRepository& store,
                                                  const Uuid& feature_id) {
  return store.get_feature_team(feature_id);
}

Result<std::vector<std::string>> write_feature_code_refs(const db::CodeRefRepository& store,
                                                         const Uuid& team_id,
                                                         const Uuid& feature_id,
                                                         bool default_branch_only,
                                                         Timestamp cutoff) {
  auto repositories = store.list_team_repositories(team_id);
  if (!repositories) return fail(std::move(repositories).error());
  const TeamScans team = team_scans(*repositories, cutoff);
  repositories->clear();
  EntriesWriter writer;
  auto scans =
      store.read_feature_references(feature_id, default_branch_only,
                                    [&](db::CodeReferenceRow reference) { writer.add(reference); });
  if (!scans) return fail(std::move(scans).error());
  return std::move(writer).finish(*scans, team);
}

}  // namespace quorvel::logic
