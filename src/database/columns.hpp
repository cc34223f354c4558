// Reading typed values out of result fields. Timestamps are read from PostgreSQL's text form,
// which the pool's connections fix to ISO style in UTC ("2024-01-02 03:04:05.123456+00"), so
// that `SELECT *` and `RETURNING *` can be decoded by column name without casts in the SQL.
//
// The readers throw (a pqxx::conversion_error, or what libpqxx throws for a missing column or
// a NULL where a value is required); row decoding runs inside the repository's try block and
// turns that into a DatabaseError like any other client failure.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <pqxx/result>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_document.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorvel::db {

// Parses the text form of a timestamptz: "YYYY-MM-DD hh:mm:ss[.ffffff]" with an offset of
// "+hh", "+hh:mm" or "+hh:mm:ss" (or "-") and an optional " BC"; years may have more than four
// digits. "infinity" and "-infinity" are refused. The error names what is wrong.
std::expected<Timestamp, std::string> parse_timestamptz(std::string_view text);

Timestamp read_timestamp(const pqxx::field& field);
std::optional<Timestamp> read_optional_timestamp(const pqxx::field& field);

Uuid read_uuid(const pqxx::field& field);
std::optional<Uuid> read_optional_uuid(const pqxx::field& field);

std::string read_text(const pqxx::field& field);
std::optional<std::string> read_optional_text(const pqxx::field& field);
std::optional<double> read_optional_double(const pqxx::field& field);

// A one-dimensional text[] value; NULL, a NULL element or a nested array is refused like any
// other value of the wrong shape.
std::vector<std::string> read_text_array(const pqxx::field& field);

// A one-dimensional array of UUIDs, refused like read_text_array, and also when an element is
// no UUID.
std::vector<Uuid> read_uuid_array(const pqxx::field& field);
std::optional<std::vector<Uuid>> read_optional_uuid_array(const pqxx::field& field);

// The row's `environment_ids` column, a uuid[] whose NULL (absent) differs from an empty list.
// A column of another SQL type is refused, even when its text would read as UUIDs.
std::optional<std::vector<Uuid>> get_environment_ids_column(const pqxx::row& row);

// A json or jsonb column. SQL NULL is nothing; a stored JSON null is a present null value.
std::optional<nlohmann::json> read_optional_json(const pqxx::field& field);
// A json or jsonb column kept as its text, for readers that may only write it out again; NULL
// fails.
json::StoredJson read_stored_json(const pqxx::field& field);

}  // namespace quorvel::db
