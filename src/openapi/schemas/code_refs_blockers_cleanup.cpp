// Components of code-reference scans (uploads, repositories, branches, the references of one
// flag, recently deleted keys), of the delete blockers of flags and teams, of the flag cleanup
// report, and of the links from flags to outside issues.
#include <string>
#include <string_view>
#include <utility>

#include "openapi/schemas/tables.hpp"

namespace quorvel::openapi {

// Uploads of a scan.

struct UploadCodeRefsRequest {
  // The scan is described by its repository, branch and commit once, and the references below
  // carry only paths and lines. `references` is required, so a scan that found nothing sends an
  // empty list. The three counts are optional here but required in `CodeRefBranchResponse`, so the
  // server needs a number to show when an upload leaves them out.
  static Schema schema() {
    return object()
        .required("repository", ref("UploadRepositoryRequest"))
        .required("branch", str())
        .required("commitSha", str())
        .required("scannerVersion", str())
        // May be absent, never null.
        .optional("filesScanned", i32())
        .optional("keysSearched", i32())
        .optional("truncatedCount",
                  i32().describe("References the scanner dropped because of its per-key cap."))
        .required("references", array_of(ref("UploadReferenceRequest")));
  }
};

// Leaving out `defaultBranch` matters most on the first upload: if that one comes from branch
// `feature-x`, the new repository takes `feature-x` as its default. Coverage is judged by the
// default branch, so later scans of another branch would not count towards it.
struct UploadRepositoryRequest {
  static Schema schema() {
    return object()
        .required("name", str().describe(
                              "Normalized remote without user info, for example "
                              "`github.com/acme/shop`."))
        .optional("browseUrlTemplate",
                  nullable(str()).describe("`http(s)` link template with `{path}`, and "
                                           "optionally `{commit}`, `{branch}`\nand `{line}`."))
        .optional("defaultBranch",
                  nullable(str()).describe(
                      "Omit when unknown: the stored default branch is kept, and a new "
                      "repository\ntakes `branch`."));
  }
};

// `kind` is a plain string with its values listed in the description only. `isTest` may be absent
// but not null, while `alias`, `project` and `context` admit both. The context sent may be longer
// than what is kept: with `max_context_lines` at 3, at most 3 lines above the match and 3 below it
// remain.
struct UploadReferenceRequest {
  static Schema schema() {
    return object()
        .required("key", str())
        .required("path", str().describe("Path relative to the repository root."))
        .required("line", i32())
        .required("kind", str().describe("`sdk_call`, `literal` or `alias`."))
        .optional("alias", nullable(str()))
        .optional("project", nullable(str()))
        .optional("isTest", boolean())
        .optional("context", nullable(array_of(ref("ContextLineDto")))
                                 .describe("Lines around the match. The server keeps at most "
                                           "`max_context_lines` above\nand below it."));
  }
};

// Used in the upload and in the answers alike, so a change to it alters a request body and a
// response at once, and scanners already in use would have to follow.
struct ContextLineDto {
  static Schema schema() { return object().required("line", i32()).required("text", str()); }
};

// Where one flag is referenced.

struct FeatureCodeRefsResponse {
  // Puts the totals beside the details, so a client can show the numbers without adding up the
  // repositories itself.
  static Schema schema() {
    return object()
        .required("summary", ref("CodeRefSummaryResponse"))
        .required("repositories", array_of(ref("FeatureCodeRefRepositoryResponse")));
  }
};

// Shows one branch of a repository, with the commit it was scanned at; the references hold for
// that commit. `browseUrlTemplate` may be missing, and a client then has no template from which to
// build links to the lines.
struct FeatureCodeRefRepositoryResponse {
  static Schema schema() {
    return object()
        .required("id", str())
        .required("name", str())
        .required("branch", str())
        .required("commitSha", str())
        .required("scannedAt", date_time())
        .required("covered", boolean())
        .optional("browseUrlTemplate", nullable(str()))
        .required("references", array_of(ref("CodeReferenceResponse")));
  }
};

// The counts cannot be negative. Examples for `coverage`: a team with no repository gives `none`;
// with 3 of 3 covered it is `complete`; with 2 of 3 it is `partial`. With 0 of 3 it is `partial`
// too, since `none` is kept for a team without repositories.
struct CodeRefSummaryResponse {
  static Schema schema() {
    return object()
        .required("refs", integer().min(0))
        .required("files", integer().min(0))
        .required("repositories", integer().min(0))
        .optional("lastScanAt",
                  nullable(date_time()).describe("Latest scan of the team's default branches."))
        // Says `complete` where CoverageState says `full`: a text of its own, not that enum.
        .required("coverage",
                  str().describe("`complete` when every repository of the team is covered, "
                                 "`none` when the\nteam has no repository, `partial` otherwise."));
  }
};

// Has the same keys as `UploadReferenceRequest`, but `isTest` is required here, so a reference
// uploaded without it still needs a value in the answer. A key added to the upload has to be added
// here as well if clients are to see it.
struct CodeReferenceResponse {
  static Schema schema() {
    return object()
        .required("key", str())
        .required("path", str())
        .required("line", i32())
        .required("kind", str())
        .optional("alias", nullable(str()))
        .optional("project", nullable(str()))
        .required("isTest", boolean())
        .optional("context", nullable(array_of(ref("ContextLineDto"))));
  }
};

// Scanned repositories and their branches.

struct CodeRefRepositoryResponse {
  // `defaultBranch` is required although an upload may omit it, which works because a new
  // repository falls back to the uploaded branch. `covered` and `pinned` are independent: the
  // first follows from the age of a scan, the second from an admin's edit.
  static Schema schema() {
    return object()
        .required("id", str())
        .required("name", str())
        .optional("browseUrlTemplate", nullable(str()))
        .required("defaultBranch", str())
        .optional("lastUploadAt", nullable(date_time()))
        .required("covered",
                  boolean().describe("The default branch was scanned within `coverage_days`."))
        .required("pinned", boolean().describe("Settings edited by an admin: uploads keep the "
                                               "default branch and template."))
        .required("branches", array_of(ref("CodeRefBranchResponse")));
  }
};

// A `truncatedCount` above zero means that `refCount` is not the whole number found, since the
// scanner dropped references over its cap.
struct CodeRefBranchResponse {
  static Schema schema() {
    return object()
        .required("name", str())
        .required("commitSha", str())
        .required("scannedAt", date_time())
        .required("refCount", i32())
        .required("filesScanned", i32())
        .required("keysSearched", i32())
        .required("truncatedCount", i32());
  }
};

// `deletedKeys` is a part of `unknownKeys`, so the two must not be added up: with `a`, `b` and `c`
// unknown and `b` deleted lately, the lists have 3 and 1 entries, yet 3 keys are concerned. Both
// lists are required and may be empty.
struct UploadCodeRefsResponse {
  static Schema schema() {
    return object()
        .required("repositoryId", str())
        .required("branch", str())
        .required("refCount", i64().min(0))
        .required("featuresReferenced", integer().min(0))
        .required("unknownKeys", array_of(str()).describe(
                                     "Keys found in the code that name no flag of the team."))
        .required("deletedKeys",
                  array_of(str()).describe(
                      "The part of `unknownKeys` deleted from the team in the last 90 days."));
  }
};

// The list sits under `items` in an object and not in a page built by `page_of`, so the document
// offers no paging keys for it.
struct CodeRefRepositoriesResponse {
  static Schema schema() {
    return object().required("items", array_of(ref("CodeRefRepositoryResponse")));
  }
};

// For the template, absent and null mean different things, so a reader of the body must keep them
// apart. For pinning, `{"defaultBranch": "main"}` pins the repository, while the same body with
// `"pinned": false` changes the branch and leaves uploads free to change it again.
struct UpdateCodeRefRepositoryRequest {
  static Schema schema() {
    return object()
        .optional("defaultBranch", nullable(str()))
        .optional("browseUrlTemplate",
                  nullable(str()).describe("Absent: unchanged. `null`: cleared."))
        .optional("pinned", nullable(boolean()))
        .describe(
            "Body of `PATCH .../code-refs/repositories/{repo_id}`. Changing either setting\n"
            "pins it against CI uploads unless `pinned` is `false`.");
  }
};

// Delete blockers: unions of inline shapes, told apart by the one-value enum of `kind`, which
// every shape declares last.

namespace {

// Takes the shape by value and moves it on, so the caller passes a finished shape and gets back
// the one with `kind` added. The enum has one value, which keeps the alternatives of a `one_of`
// apart: exactly one of them may match. Without it, the `not_archived` shape, which has no other
// key, would also match every other blocker. For the same reason a kind may appear only once in a
// union.
Schema with_blocker_kind(Schema shape, std::string_view kind) {
  return std::move(shape).required("kind", string_enum({kind}));
}

// One kind of row a team owns: its total and a short sorted list of keys or names.
Schema team_row_shape(std::string_view kind, std::string_view listed) {
  // `listed` is the name of the key that holds the list. For example, `team_row_shape("pipelines",
  // "names")` gives an object with `count`, `names` and `kind`, where `kind` can only be
  // `pipelines`.
  return with_blocker_kind(
      object().required("count", i64()).required(std::string(listed), array_of(str())), kind);
}

}  // namespace

// An empty `blockers` list has to be read together with `codeScanned`: when that is false, the
// absence of a `code_references` entry says nothing about the code.
struct DeleteBlockersResponse {
  static Schema schema() {
    return object()
        .required("blockers", array_of(ref("DeleteBlocker")))
        .required("codeScanned",
                  boolean().describe("False when the team has no code-reference repository, so "
                                     "code was not checked."))
        .describe("Blockers of a flag delete, read before the user confirms (design §15.1).");
  }
};

// Each alternative carries only the data its reason needs, so a client must look at `kind` before
// it reads any other key. `count` alone does not identify a reason, since several shapes have it.
// A new reason needs its own line here with a `kind` not used yet.
struct DeleteBlocker {
  static Schema schema() {
    return one_of({
                      with_blocker_kind(object(), "not_archived"),
                      with_blocker_kind(object().required("environments", array_of(str())),
                                        "active_stages"),
                      with_blocker_kind(
                          object().required("count", i64()).required("repositories", i64()),
                          "code_references"),
                      with_blocker_kind(object().required("count", i64()).required("days", i64()),
                                        "recent_evaluations"),
                      with_blocker_kind(object().required("keys", array_of(str())), "dependents"),
                      with_blocker_kind(object().required("count", i64()), "pending_approvals"),
                  })
        .describe("One reason a flag cannot be deleted (design §15.3), in response order.");
  }
};

// All alternatives come from `team_row_shape` and differ in `kind` and in whether the list is
// called `keys` or `names`. The list may be shorter than `count`, so totals must come from `count`
// and not from the length of the list. `clients` and `system_clients` are separate kinds.
struct TeamDeleteBlocker {
  static Schema schema() {
    return one_of({
                      team_row_shape("features", "keys")
                          .describe("Flags of the team, active or archived."),
                      team_row_shape("environments", "names"),
                      team_row_shape("pipelines", "names"),
                      team_row_shape("clients", "names").describe("SDK and edge clients of the team."),
                      team_row_shape("system_clients", "names"),
                      team_row_shape("contexts", "keys"),
                      team_row_shape("metrics", "keys"),
                  })
        .describe(
            "One kind of row a team still owns, in response order. `names` and `keys`\n"
            "list at most `environment_delete::LISTED_PER_BLOCKER` entries, sorted;\n"
            "`count` gives the total.");
  }
};

// Cleanup coverage and references to deleted flags.

struct CoverageSummary {
  // `uncovered` holds the repositories themselves, so the report can name the ones that need a
  // scan. The list is required and has to be sent even when it is empty.
  static Schema schema() {
    return object()
        .required("state", ref("CoverageState"))
        .required("repositories", integer().min(0))
        .required("uncovered", array_of(ref("UncoveredRepository")));
  }
};

// A date in `lastScanAt` does not mean that the repository is covered: a scan older than
// `coverage_days` leaves it in this list. The key may also be null or absent.
struct UncoveredRepository {
  static Schema schema() {
    return object()
        .required("id", str())
        .required("name", str())
        .optional("lastScanAt", nullable(date_time()))
        .describe("A repository whose default branch has no scan within `coverage_days`.");
  }
};

// Identifies the flag by its key, the text that scanners look for in code. The 90 days are also
// stated for `deletedKeys` in `UploadCodeRefsResponse`; both are only text, so a change of the
// period means editing both.
struct DeletedFlagReference {
  static Schema schema() {
    return object()
        .required("key", str())
        .required("deletedAt", date_time())
        .required("references", i64())
        .required("files", i64())
        .required("repositories", i64())
        .describe("Default-branch references to a flag deleted in the last 90 days (slice 3).");
  }
};

struct CoverageState {
  static Schema schema() {
    return string_enum({"none", "partial", "full"})
        .describe("Default-branch scan coverage of a team's repositories.");
  }
};

// The flag cleanup report.

struct FlagCleanupReport {
  // `codeData` must be read before the rows: each row has to give numbers for `references`,
  // `files` and `repositories` even without a repository, and a 0 then does not show that the flag
  // is gone from the code. `coverage` limits the same numbers when only some of the repositories
  // were scanned lately.
  static Schema schema() {
    return object()
        .required("generatedAt", date_time())
        .required("inactiveDays", i64())
        .required("coverage", ref("CoverageSummary"))
        .required("codeData", boolean().describe("False when the team has no repository: the "
                                                 "UI hides the code columns."))
        .required("rows", array_of(ref("CleanupRow")))
        .required("deletedFlagReferences", array_of(ref("DeletedFlagReference")));
  }
};

// `evaluations` and `bulkEvaluations` are separate numbers, and `investigate_bulk_only` among the
// recommendations sets bulk use apart too. `recommendation` is the value for code to test,
// `recommendationText` the wording to show. `staleReasons` is a required list and may be empty.
struct CleanupRow {
  static Schema schema() {
    return object()
        .required("featureId", str())
        .required("key", str())
        .optional("description", nullable(str()))
        .required("lifecycleStage", str())
        .optional("flagKind", nullable(str()))
        .required("active", boolean())
        .optional("expiresAt", nullable(date_time()))
        .required("evaluations", i64())
        .required("bulkEvaluations", i64())
        .optional("lastEvaluatedAt", nullable(date_time()))
        .required("references", i64())
        .required("files", i64())
        .required("repositories", i64())
        .optional("lastSeenInCodeAt", nullable(date_time()))
        .required("staleReasons", array_of(str()))
        .required("recommendation", ref("Recommendation"))
        .required("recommendationText", str())
        .describe("One flag of the report. Locations come from `GET /features/{id}/code-refs`.");
  }
};

// The order of the values follows the design's rows, so a new value belongs at the place of its
// row and not simply at the end.
struct Recommendation {
  static Schema schema() {
    return string_enum({"archived_referenced", "plan_removal", "in_use", "remove_code", "unknown",
                        "unverified", "archive", "investigate", "investigate_bulk_only"})
        .describe("What the report recommends for one flag. Rows of design §14.2, in order.");
  }
};

// Keys deleted recently, for the scanner to keep searching.

struct DeletedKeysResponse {
  // The list is called `keys`, but its entries are objects with a key and a time, not plain
  // strings.
  static Schema schema() { return object().required("keys", array_of(ref("DeletedKeyResponse"))); }
};

struct DeletedKeyResponse {
  static Schema schema() { return object().required("key", str()).required("deletedAt", date_time()); }
};

// Links from flags to outside issues.

struct ExternalLinkResponse {
  // `system` is an open string and not an enum, so a second system would not change the type.
  // `url` and `createdBy` may be missing, so a client needs a way to show a link by its
  // `externalKey` alone.
  static Schema schema() {
    return object()
        .required("id", str())
        .required("featureId", str())
        .required("system", str().describe("External system. Only `jira` today."))
        .required("externalKey", str().describe("Issue key, upper case, for example `PROJ-123`."))
        .optional("url", nullable(str()))
        .optional("createdBy", nullable(str()))
        .required("createdAt", date_time());
  }
};

struct ExternalLinksResponse {
  static Schema schema() { return object().required("items", array_of(ref("ExternalLinkResponse"))); }
};

// The rules stand in the descriptions and not in the types, so the schema alone would pass a
// longer `url` or another system. An `externalKey` of ` proj-123 ` is stored trimmed and in upper
// case, as `PROJ-123`; a client should take the key from the answer.
struct CreateExternalLinkRequest {
  static Schema schema() {
    return object()
        .required("system", str().describe("External system. Only `jira` is accepted."))
        .required("externalKey",
                  str().describe("Jira issue key such as `PROJ-123`; trimmed and upper-cased."))
        .optional("url", nullable(str()).describe(
                             "Optional `http`/`https` link to the issue, at most 2048 characters."));
  }
};

// Every component of this group needs a row here under the exact name that the `ref` calls use. No
// row sets `declared`, so all of them keep its default. The two helpers that build blocker shapes
// have no row: their results are written inline into the unions.
std::span<const Component> code_refs_blockers_cleanup_table() {
  static const Component table[] = {
      {"UploadCodeRefsRequest", &UploadCodeRefsRequest::schema},
      {"UploadRepositoryRequest", &UploadRepositoryRequest::schema},
      {"UploadReferenceRequest", &UploadReferenceRequest::schema},
      {"ContextLineDto", &ContextLineDto::schema},
      {"FeatureCodeRefsResponse", &FeatureCodeRefsResponse::schema},
      {"FeatureCodeRefRepositoryResponse", &FeatureCodeRefRepositoryResponse::schema},
      {"CodeRefSummaryResponse", &CodeRefSummaryResponse::schema},
      {"CodeReferenceResponse", &CodeReferenceResponse::schema},
      {"CodeRefRepositoryResponse", &CodeRefRepositoryResponse::schema},
      {"CodeRefBranchResponse", &CodeRefBranchResponse::schema},
      {"UploadCodeRefsResponse", &UploadCodeRefsResponse::schema},
      {"CodeRefRepositoriesResponse", &CodeRefRepositoriesResponse::schema},
      {"UpdateCodeRefRepositoryRequest", &UpdateCodeRefRepositoryRequest::schema},
      {"DeleteBlockersResponse", &DeleteBlockersResponse::schema},
      {"DeleteBlocker", &DeleteBlocker::schema},
      {"TeamDeleteBlocker", &TeamDeleteBlocker::schema},
      {"CoverageSummary", &CoverageSummary::schema},
      {"UncoveredRepository", &UncoveredRepository::schema},
      {"DeletedFlagReference", &DeletedFlagReference::schema},
      {"CoverageState", &CoverageState::schema},
      {"FlagCleanupReport", &FlagCleanupReport::schema},
      {"CleanupRow", &CleanupRow::schema},
      {"Recommendation", &Recommendation::schema},
      {"DeletedKeysResponse", &DeletedKeysResponse::schema},
      {"DeletedKeyResponse", &DeletedKeyResponse::schema},
      {"ExternalLinkResponse", &ExternalLinkResponse::schema},
      {"ExternalLinksResponse", &ExternalLinksResponse::schema},
      {"CreateExternalLinkRequest", &CreateExternalLinkRequest::schema},
  };
  // The span stays valid after the return because the array is static; it must stay so, since the
  // caller gets a view and no copy.
  return table;
}

}  // namespace quorvel::openapi
