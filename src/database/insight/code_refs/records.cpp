/*
 * Turns result rows into the plain structs that the queries answer with. Columns are found by
 * name, so their order in a statement is free, but each one read here must be in the result: a
 * missing column throws, as does a NULL read with as<>().
 */
#include "database/insight/code_refs/records.hpp"

#include "database/columns.hpp"

namespace quorvel::db {

// The repository statements select or return *, so a new column reaches this decoder without a
// change to them.
CodeRefRepositoryRow decode_code_ref_repository(const pqxx::row& row) {
  return CodeRefRepositoryRow{
      .id = read_uuid(row["id"]),
      .team_id = read_uuid(row["team_id"]),
      .name = read_text(row["name"]),
      .browse_url_template = read_optional_text(row["browse_url_template"]),
      .default_branch = read_text(row["default_branch"]),
      .created_at = read_timestamp(row["created_at"]),
      .last_upload_at = read_optional_timestamp(row["last_upload_at"]),
      .settings_pinned = row["settings_pinned"].as<bool>(),
  };
}

// A field added here also has to join kCodeRefBranchColumns, or the branch queries built from that
// list will lack its column.
CodeRefBranchRow decode_code_ref_branch(const pqxx::row& row) {
  return CodeRefBranchRow{
      .id = read_uuid(row["id"]),
      .repository_id = read_uuid(row["repository_id"]),
      .name = read_text(row["name"]),
      .commit_sha = read_text(row["commit_sha"]),
      .scanned_at = read_timestamp(row["scanned_at"]),
      .uploaded_by_user_id = read_optional_uuid(row["uploaded_by_user_id"]),
      .uploaded_by_system_client_id = read_optional_uuid(row["uploaded_by_system_client_id"]),
      .scanner_version = read_text(row["scanner_version"]),
      .files_scanned = row["files_scanned"].as<std::int32_t>(),
      .ref_count = row["ref_count"].as<std::int32_t>(),
      .keys_searched = row["keys_searched"].as<std::int32_t>(),
      .truncated_count = row["truncated_count"].as<std::int32_t>(),
  };
}

// kFeatureReferencesSql spells out these columns one by one, so the two must change together.
CodeReferenceRow decode_code_reference(const pqxx::row& row) {
  return CodeReferenceRow{
      .id = read_uuid(row["id"]),
      .branch_id = read_uuid(row["branch_id"]),
      .feature_id = read_optional_uuid(row["feature_id"]),
      .feature_key = read_text(row["feature_key"]),
      .path = read_text(row["path"]),
      .line = row["line"].as<std::int32_t>(),
      .kind = read_text(row["kind"]),
      .alias = read_optional_text(row["alias"]),
      .project = read_optional_text(row["project"]),
      .is_test = row["is_test"].as<bool>(),
      .context = read_optional_json(row["context"]),
  };
}

// The statement has to label its two columns key and deleted_at.
DeletedFeatureKey decode_deleted_feature_key(const pqxx::row& row) {
  return DeletedFeatureKey{.key = read_text(row["key"]),
                           .deleted_at = read_timestamp(row["deleted_at"])};
}

}  // namespace quorvel::db
