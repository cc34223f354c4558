/*
 * Pins the JSON text of the OpenAPI schemas for code references, external links, flag cleanup and
 * delete blockers, so that a change to a published shape fails here. Each test names schemas and
 * passes them to the probe helpers: dump_of yields the text of a whole schema, json_of a document
 * to step into, and the expect_ functions take tables with one row per case. The unions are
 * compared as complete text, the larger set of objects through property lists, chosen properties
 * and the schemas they collect. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "openapi/components.hpp"
#include "unit/openapi/component_probe.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::openapi::code_refs_blockers_cleanup_test {
namespace {

using namespace probe;

// Text is compared, not parsed JSON, so the order of keywords counts as much as their values. In
// an object the order is type, description, required, properties; in a union the description
// follows the closed oneOf array. Each alternative carries a kind whose enum holds a single value,
// and that value tells a reader which other fields to expect.
TEST(CodeRefsBlockersCleanupSchemaTest, FlagDeleteBlockerUnionWhole) {
  // The two orders inside one alternative differ. For code_references, required reads count,
  // repositories, kind, with the tag last, while properties reads count, kind, repositories,
  // sorted by name. A new field therefore has to be placed twice, by a different rule each time.
  EXPECT_EQ(
      dump_of("DeleteBlocker"),
      R"({"oneOf":[)"
      R"({"type":"object","required":["kind"],"properties":{"kind":{"type":"string","enum":["not_archived"]}}},)"
      R"({"type":"object","required":["environments","kind"],"properties":{"environments":{"type":"array","items":{"type":"string"}},"kind":{"type":"string","enum":["active_stages"]}}},)"
      R"({"type":"object","required":["count","repositories","kind"],"properties":{"count":{"type":"integer","format":"int64"},"kind":{"type":"string","enum":["code_references"]},"repositories":{"type":"integer","format":"int64"}}},)"
      R"({"type":"object","required":["count","days","kind"],"properties":{"count":{"type":"integer","format":"int64"},"days":{"type":"integer","format":"int64"},"kind":{"type":"string","enum":["recent_evaluations"]}}},)"
      R"({"type":"object","required":["keys","kind"],"properties":{"keys":{"type":"array","items":{"type":"string"}},"kind":{"type":"string","enum":["dependents"]}}},)"
      R"({"type":"object","required":["count","kind"],"properties":{"count":{"type":"integer","format":"int64"},"kind":{"type":"string","enum":["pending_approvals"]}}})"
      R"(],"description":"One reason a flag cannot be deleted (design §15.3), in response order."})");
  // The blockers array refers to DeleteBlocker by name instead of repeating the union. Mind the
  // raw literals when editing the description: one ends at the first closing parenthesis followed
  // directly by a double quote, so the full stop after "§15.1)" is what keeps the text from ending
  // there.
  EXPECT_EQ(dump_of("DeleteBlockersResponse"),
            R"({"type":"object","description":"Blockers of a flag delete, read before the user )"
            R"(confirms (design §15.1).","required":["blockers","codeScanned"],"properties":)"
            R"({"blockers":{"type":"array","items":{"$ref":"#/components/schemas/DeleteBlocker"}},)"
            R"("codeScanned":{"type":"boolean","description":"False when the team has no )"
            R"(code-reference repository, so code was not checked."}}})");
}

// Seven alternatives share one layout and differ in the kind value, the name of the list and an
// optional description, so the expected text is built by a helper instead of being written out
// seven times.
TEST(CodeRefsBlockersCleanupSchemaTest, TeamDeleteBlockerUnionWhole) {
  // Builds the expected text of one alternative. The argument listed is the name of the array
  // property, "keys" or "names"; an empty description leaves the keyword out altogether instead of
  // writing an empty text.
  const auto shape = [](std::string kind, std::string listed, std::string description) {
    const std::string count = R"("count":{"type":"integer","format":"int64"})";
    // The escaped quote opens the property name and the raw literal closes it, so "keys" becomes
    // "keys":{"type":"array","items":{"type":"string"}}.
    const std::string list = "\"" + listed + R"(":{"type":"array","items":{"type":"string"}})";
    const std::string kind_json = R"("kind":{"type":"string","enum":[")" + kind + R"("]})";
    // Required has the fixed order count, list, kind, but properties are sorted by name, so the
    // place of the list depends on its name. "keys" sorts before "kind" because e comes before i,
    // giving count, keys, kind; "names" sorts after it, giving count, kind, names. The last choice
    // handles just these two names; a third list name sorting before "kind" would need its own
    // case.
    return R"({"type":"object",)" +
           (description.empty() ? "" : R"("description":")" + description + "\",") +
           R"("required":["count",")" + listed + R"(","kind"],"properties":{)" + count + "," +
           (listed == "keys" ? list + "," + kind_json : kind_json + "," + list) + "}}";
  };
  // The order of the calls is the order of the alternatives in the schema, so a new kind must be
  // inserted at its declared place. The backslash and n in these raw literals are two characters,
  // matching the JSON escape in the dumped text and not a real line feed.
  EXPECT_EQ(dump_of("TeamDeleteBlocker"),
            R"({"oneOf":[)" + shape("features", "keys", "Flags of the team, active or archived.") +
                "," + shape("environments", "names", "") + "," + shape("pipelines", "names", "") +
                "," + shape("clients", "names", "SDK and edge clients of the team.") + "," +
                shape("system_clients", "names", "") + "," + shape("contexts", "keys", "") + "," +
                shape("metrics", "keys", "") +
                R"(],"description":"One kind of row a team still owns, in response order. )"
                R"(`names` and `keys`\nlist at most `environment_delete::LISTED_PER_BLOCKER` )"
                R"(entries, sorted;\n`count` gives the total."})");
  // The first shape spelled out, so that the helper above cannot hide a fault of its own.
  EXPECT_EQ(json_of("TeamDeleteBlocker")["oneOf"][0].dump(),
            R"({"type":"object","description":"Flags of the team, active or archived.",)"
            R"("required":["count","keys","kind"],"properties":{"count":{"type":"integer",)"
            R"("format":"int64"},"keys":{"type":"array","items":{"type":"string"}},"kind":)"
            R"({"type":"string","enum":["features"]}}})");
}

// Each row holds a schema name, its property names sorted by byte, and its required names as
// declared. A name in the first list but not in the second is optional: for ExternalLinkResponse
// these are createdBy and url.
TEST(CodeRefsBlockersCleanupSchemaTest, PropertiesInByteOrderRequiredInDeclarationOrder) {
  // Keep the two lists of a row in their own orders when adding a field. CoverageSummary shows the
  // difference: repositories, state, uncovered when sorted, but state, repositories, uncovered as
  // declared. An empty second list, as for UpdateCodeRefRepositoryRequest, means that a body may
  // leave out every field. UploadReferenceRequest and CodeReferenceResponse have the same eight
  // properties, yet isTest is optional on upload and required in the response.
  expect_shapes({
      {"ExternalLinkResponse",
       {"createdAt", "createdBy", "externalKey", "featureId", "id", "system", "url"},
       {"id", "featureId", "system", "externalKey", "createdAt"}},
      {"CreateExternalLinkRequest", {"externalKey", "system", "url"}, {"system", "externalKey"}},
      {"UploadCodeRefsRequest",
       {"branch", "commitSha", "filesScanned", "keysSearched", "references", "repository",
        "scannerVersion", "truncatedCount"},
       {"repository", "branch", "commitSha", "scannerVersion", "references"}},
      {"UploadRepositoryRequest", {"browseUrlTemplate", "defaultBranch", "name"}, {"name"}},
      {"UploadReferenceRequest",
       {"alias", "context", "isTest", "key", "kind", "line", "path", "project"},
       {"key", "path", "line", "kind"}},
      {"ContextLineDto", {"line", "text"}, {"line", "text"}},
      {"UploadCodeRefsResponse",
       {"branch", "deletedKeys", "featuresReferenced", "refCount", "repositoryId", "unknownKeys"},
       {"repositoryId", "branch", "refCount", "featuresReferenced", "unknownKeys", "deletedKeys"}},
      {"UpdateCodeRefRepositoryRequest", {"browseUrlTemplate", "defaultBranch", "pinned"}, {}},
      {"DeletedKeyResponse", {"deletedAt", "key"}, {"key", "deletedAt"}},
      {"FlagCleanupReport",
       {"codeData", "coverage", "deletedFlagReferences", "generatedAt", "inactiveDays", "rows"},
       {"generatedAt", "inactiveDays", "coverage", "codeData", "rows", "deletedFlagReferences"}},
      {"CleanupRow",
       {"active", "bulkEvaluations", "description", "evaluations", "expiresAt", "featureId",
        "files", "flagKind", "key", "lastEvaluatedAt", "lastSeenInCodeAt", "lifecycleStage",
        "recommendation", "recommendationText", "references", "repositories", "staleReasons"},
       {"featureId", "key", "lifecycleStage", "active", "evaluations", "bulkEvaluations",
        "references", "files", "repositories", "staleReasons", "recommendation",
        "recommendationText"}},
      {"CoverageSummary", {"repositories", "state", "uncovered"}, {"state", "repositories", "uncovered"}},
      {"UncoveredRepository", {"id", "lastScanAt", "name"}, {"id", "name"}},
      {"DeletedFlagReference",
       {"deletedAt", "files", "key", "references", "repositories"},
       {"key", "deletedAt", "references", "files", "repositories"}},
      {"CodeRefRepositoryResponse",
       {"branches", "browseUrlTemplate", "covered", "defaultBranch", "id", "lastUploadAt", "name",
        "pinned"},
       {"id", "name", "defaultBranch", "covered", "pinned", "branches"}},
      {"CodeRefBranchResponse",
       {"commitSha", "filesScanned", "keysSearched", "name", "refCount", "scannedAt",
        "truncatedCount"},
       {"name", "commitSha", "scannedAt", "refCount", "filesScanned", "keysSearched",
        "truncatedCount"}},
      {"FeatureCodeRefRepositoryResponse",
       {"branch", "browseUrlTemplate", "commitSha", "covered", "id", "name", "references",
        "scannedAt"},
       {"id", "name", "branch", "commitSha", "scannedAt", "covered", "references"}},
      {"CodeRefSummaryResponse",
       {"coverage", "files", "lastScanAt", "refs", "repositories"},
       {"refs", "files", "repositories", "coverage"}},
      {"CodeReferenceResponse",
       {"alias", "context", "isTest", "key", "kind", "line", "path", "project"},
       {"key", "path", "line", "kind", "isTest"}},
  });
}

// Being optional and being nullable are separate facts. The shapes test above covers the first;
// this one covers the second, together with number formats, lower bounds and references, by
// comparing the full text of single properties.
TEST(CodeRefsBlockersCleanupSchemaTest, PropertyForms) {
  // A row gives schema, property and the exact JSON of that property. Two coverage vocabularies
  // meet here and must not be mixed: CoverageSummary refers to the CoverageState enumeration with
  // none, partial and full, whereas coverage in CodeRefSummaryResponse is a plain string whose
  // description speaks of complete, none and partial.
  expect_properties({
      // May be absent but never null: one type, no "null".
      {"UploadCodeRefsRequest", "filesScanned", R"({"type":"integer","format":"int32"})"},
      {"UploadReferenceRequest", "isTest", R"({"type":"boolean"})"},
      {"UploadReferenceRequest", "context",
       R"({"type":["array","null"],"items":{"$ref":"#/components/schemas/ContextLineDto"},)"
       R"("description":"Lines around the match. The server keeps at most `max_context_lines` )"
       R"(above\nand below it."})"},
      {"UploadCodeRefsResponse", "refCount", R"({"type":"integer","format":"int64","minimum":0})"},
      {"UploadCodeRefsResponse", "featuresReferenced", R"({"type":"integer","minimum":0})"},
      {"CodeRefBranchResponse", "refCount", R"({"type":"integer","format":"int32"})"},
      // One name, two schemas: a bounded count here, a 64-bit number without bound there.
      {"CoverageSummary", "repositories", R"({"type":"integer","minimum":0})"},
      {"DeletedFlagReference", "repositories", R"({"type":"integer","format":"int64"})"},
      {"CoverageSummary", "state", R"({"$ref":"#/components/schemas/CoverageState"})"},
      {"CleanupRow", "recommendation", R"({"$ref":"#/components/schemas/Recommendation"})"},
      {"CleanupRow", "lastSeenInCodeAt", R"({"type":["string","null"],"format":"date-time"})"},
      {"CodeRefSummaryResponse", "coverage",
       R"({"type":"string","description":"`complete` when every repository of the team is )"
       R"(covered, `none` when the\nteam has no repository, `partial` otherwise."})"},
      {"CodeRefRepositoryResponse", "lastUploadAt",
       R"({"type":["string","null"],"format":"date-time"})"},
      {"UpdateCodeRefRepositoryRequest", "pinned", R"({"type":["boolean","null"]})"},
      {"ExternalLinksResponse", "items",
       R"({"type":"array","items":{"$ref":"#/components/schemas/ExternalLinkResponse"}})"},
  });
}

// Enumeration values are part of the compared text, so reordering them fails just as renaming one
// does.
TEST(CodeRefsBlockersCleanupSchemaTest, EnumerationsAndDescriptions) {
  EXPECT_EQ(dump_of("CoverageState"),
            R"({"type":"string","description":"Default-branch scan coverage of a team's )"
            R"(repositories.","enum":["none","partial","full"]})");
  // The description promises the rows of the design in order, which makes the sequence of these
  // nine values meaningful: a new recommendation belongs at its row, not at the end by default.
  EXPECT_EQ(dump_of("Recommendation"),
            R"({"type":"string","description":"What the report recommends for one flag. Rows )"
            R"(of design §14.2, in order.","enum":["archived_referenced","plan_removal","in_use",)"
            R"("remove_code","unknown","unverified","archive","investigate","investigate_bulk_only"]})");
  // dump() writes the description as a JSON string, so the expected text includes the outer quotes
  // and shows the line feed as a backslash and n.
  EXPECT_EQ(json_of("UpdateCodeRefRepositoryRequest")["description"].dump(),
            R"("Body of `PATCH .../code-refs/repositories/{repo_id}`. Changing either setting\n)"
            R"(pins it against CI uploads unless `pinned` is `false`.")");
  // Here the value itself is compared, without dump(), so the expected text has no outer quotes
  // and would need a real line feed if the description had one.
  EXPECT_EQ(json_of("DeletedFlagReference")["description"],
            "Default-branch references to a flag deleted in the last 90 days (slice 3).");
  // The keyword has to be missing; an empty description would still fail this check.
  EXPECT_FALSE(json_of("CoverageSummary").contains("description"));
  // The example of a repository name: host, owner, repository.
  const std::string name = json_of("UploadRepositoryRequest")["properties"]["name"]["description"];
  // Just the ending is fixed, so the wording before the example may change freely. The whole
  // description is printed on failure, since the boolean alone would not show what the text ended
  // with.
  EXPECT_TRUE(name.ends_with("`github.com/acme/shop`.")) << name;
}

// A collector lists the other schemas that a schema needs beside it, so that references in the
// document can be resolved. The schema's own name is not part of its row.
TEST(CodeRefsBlockersCleanupSchemaTest, Collectors) {
  // Rows start with the schemas used directly, in the order the fields are declared, followed by
  // what each of those collects in turn. FlagCleanupReport gives CoverageSummary, CleanupRow,
  // DeletedFlagReference, then CoverageState and UncoveredRepository from the first and
  // Recommendation from the second. Adding a reference to a nested schema therefore changes the
  // rows of its users too.
  expect_collectors({
      {"ExternalLinksResponse", {"ExternalLinkResponse"}},
      {"UploadCodeRefsRequest", {"UploadRepositoryRequest", "UploadReferenceRequest", "ContextLineDto"}},
      {"UploadReferenceRequest", {"ContextLineDto"}},
      {"CodeReferenceResponse", {"ContextLineDto"}},
      {"FeatureCodeRefRepositoryResponse", {"CodeReferenceResponse", "ContextLineDto"}},
      {"FeatureCodeRefsResponse",
       {"CodeRefSummaryResponse", "FeatureCodeRefRepositoryResponse", "CodeReferenceResponse",
        "ContextLineDto"}},
      {"CodeRefRepositoryResponse", {"CodeRefBranchResponse"}},
      {"CodeRefRepositoriesResponse", {"CodeRefRepositoryResponse", "CodeRefBranchResponse"}},
      {"DeleteBlockersResponse", {"DeleteBlocker"}},
      // Inline shapes only: nothing to collect.
      {"DeleteBlocker", {}},
      {"TeamDeleteBlocker", {}},
      {"CoverageSummary", {"CoverageState", "UncoveredRepository"}},
      {"CleanupRow", {"Recommendation"}},
      {"FlagCleanupReport",
       {"CoverageSummary", "CleanupRow", "DeletedFlagReference", "CoverageState",
        "UncoveredRepository", "Recommendation"}},
      {"DeletedKeysResponse", {"DeletedKeyResponse"}},
  });
}

}  // namespace
}  // namespace quorvel::openapi::code_refs_blockers_cleanup_test
