// The schema that the migrations build, read back from PostgreSQL's catalogue and compared with
// the checked-in description in schema.txt, so that every change to tables, columns,
// constraints, indexes, triggers, functions and types shows up in review.
//
// After an intended change, regenerate the description with
//   QUORVEL_UPDATE_SCHEMA=1 build/tests/quorvel_db_tests --gtest_filter='SchemaTest.*'
// and review the difference.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/source_dir.hpp"
#include "database/pool.hpp"
#include "support/migrated_database.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::db::schema_test {
namespace {

// Based on kSourceDir, so regenerating writes the same file that the comparison reads.
const std::string kDescriptionFile = std::string(kSourceDir) + "/tests/db/database/schema.txt";

// Turns a failed query into an exception, so a description is never returned, or written to the
// file, with a section silently left out.
pqxx::result query(Pool& pool, const std::string& sql) {
  auto result = pool.exec(sql);
  if (!result) throw std::runtime_error(result.error().debug());
  return *result;
}

std::string text_of(const pqxx::field& field) { return field.is_null() ? "" : field.c_str(); }

// The result is compared as one string, so every query has an ORDER BY: without one PostgreSQL
// promises no row order. Oids differ between databases, so they only link the queries and are
// never printed.
std::string describe_schema(Pool& pool) {
  std::ostringstream out;
  // Ordinary ('r') and partitioned ('p') tables; views and sequences are not listed.
  for (const auto& table : query(pool, R"(
      SELECT c.oid, c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
      WHERE n.nspname = 'public' AND c.relkind IN ('r', 'p') ORDER BY c.relname)")) {
    const std::string oid = text_of(table[0]);
    out << "table " << text_of(table[1]) << "\n";
    // Columns come in attnum order, so a changed position counts as a difference. System columns
    // have negative numbers, and dropped ones stay in pg_attribute, hence both filters. The left
    // join keeps columns without a default. A required varchar(20) called name gives "  column
    // name character varying(20) not null".
    for (const auto& column : query(pool, R"(
        SELECT a.attname, format_type(a.atttypid, a.atttypmod),
               CASE WHEN a.attnotnull THEN ' not null' ELSE '' END,
               COALESCE(' default ' || pg_get_expr(d.adbin, d.adrelid), '')
        FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
        WHERE a.attrelid = )" + oid + R"( AND a.attnum > 0 AND NOT a.attisdropped
        ORDER BY a.attnum)")) {
      out << "  column " << text_of(column[0]) << " " << text_of(column[1]) << text_of(column[2])
          << text_of(column[3]) << "\n";
    }
    for (const auto& constraint : query(pool, R"(
        SELECT conname, pg_get_constraintdef(oid) FROM pg_constraint
        WHERE conrelid = )" + oid + R"( ORDER BY conname)")) {
      out << "  constraint " << text_of(constraint[0]) << " " << text_of(constraint[1]) << "\n";
    }
    // Indexes behind primary key and unique constraints appear here as well as among the
    // constraints.
    for (const auto& index : query(pool, R"(
        SELECT i.relname, pg_get_indexdef(i.oid) FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid
        WHERE x.indrelid = )" + oid + R"( ORDER BY i.relname)")) {
      out << "  index " << text_of(index[0]) << " " << text_of(index[1]) << "\n";
    }
    // Internal triggers, such as those PostgreSQL creates to enforce foreign keys, have generated
    // names containing oids, which would differ from one database to the next.
    for (const auto& trigger : query(pool, R"(
        SELECT tgname, pg_get_triggerdef(oid) FROM pg_trigger
        WHERE tgrelid = )" + oid + R"( AND NOT tgisinternal ORDER BY tgname)")) {
      out << "  trigger " << text_of(trigger[0]) << " " << text_of(trigger[1]) << "\n";
    }
  }
  // The inner join with pg_enum leaves only enum types. Labels are joined in their sort order,
  // which is also how PostgreSQL compares the values, so reordering them shows up.
  for (const auto& type : query(pool, R"(
      SELECT t.typname, string_agg(e.enumlabel, ', ' ORDER BY e.enumsortorder)
      FROM pg_type t JOIN pg_enum e ON e.enumtypid = t.oid
      JOIN pg_namespace n ON n.oid = t.typnamespace WHERE n.nspname = 'public'
      GROUP BY t.typname ORDER BY t.typname)")) {
    out << "enum " << text_of(type[0]) << " (" << text_of(type[1]) << ")\n";
  }
  // Overloads share a name, so their argument lists settle the order between them.
  for (const auto& function : query(pool, R"(
      SELECT p.proname, pg_get_functiondef(p.oid) FROM pg_proc p
      JOIN pg_namespace n ON n.oid = p.pronamespace WHERE n.nspname = 'public'
      ORDER BY p.proname, pg_get_function_identity_arguments(p.oid))")) {
    out << "function " << text_of(function[0]) << "\n" << text_of(function[1]) << "\n";
  }
  return out.str();
}

TEST(SchemaTest, MatchesTheCheckedInDescription) {
  testing::MigratedDatabase database;
  auto pool = Pool::connect(database.url());
  ASSERT_TRUE(pool.has_value()) << pool.error().debug();
  const std::string actual = describe_schema(**pool);

  // Only the first character counts: "1" regenerates, while "0", "true", an empty value or an
  // unset variable compares.
  if (const char* update = std::getenv("QUORVEL_UPDATE_SCHEMA"); update && *update == '1') {
    // The temporary stream is flushed and closed at the end of this statement. Binary mode here
    // and in the read below keeps line endings as they are.
    std::ofstream(kDescriptionFile, std::ios::binary) << actual;
    // Leaves the test here, so a regenerating run is reported as skipped and not as a match with
    // its own output.
    GTEST_SKIP() << "wrote " << kDescriptionFile;
  }
  std::ifstream file(kDescriptionFile, std::ios::binary);
  ASSERT_TRUE(file.good()) << kDescriptionFile << " is missing; regenerate it (see the top of "
                           << __FILE__ << ")";
  std::stringstream expected;
  expected << file.rdbuf();
  EXPECT_EQ(actual, expected.str())
      << "the migrated schema differs from " << kDescriptionFile
      << "; if the change is intended, regenerate it (see the top of " << __FILE__ << ")";
}

}  // namespace
}  // namespace quorvel::db::schema_test
