/*
 * Gives a test a PostgreSQL database of its own: the constructor creates one under a random name,
 * and the destructor drops it. Creating, altering and dropping run over short-lived connections to
 * the administrative URL taken from the environment, while `url_` is that same connection
 * information pointed at the new database.
 */
#include "support/test_database.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <iostream>
#include <pqxx/connection>
#include <pqxx/nontransaction>
#include <random>
#include <stdexcept>

namespace quorvel::testing {
namespace {

constexpr const char* kUrlVariable = "QUORVEL_TEST_DATABASE_URL";

// Two 32-bit words give 16 hex digits, which keeps parallel test runs from colliding. The name
// holds only lowercase letters, digits and underscores, so the statements below can embed it
// without escaping.
std::string random_name() {
  std::random_device random;
  std::uniform_int_distribution<std::uint32_t> word;
  return fmt::format("quorvel_test_{:08x}{:08x}", word(random), word(random));
}

// libpq's quoting for keyword=value strings: it's becomes 'it\'s'. The quotes also carry spaces
// and empty values.
std::string conninfo_value(std::string_view value) {
  std::string out = "'";
  for (const char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// A nontransaction sends the statement outside a transaction block, where PostgreSQL refuses
// CREATE DATABASE and DROP DATABASE.
void run_on_admin(const std::string& sql) {
  pqxx::connection admin(TestDatabase::admin_url());
  pqxx::nontransaction tx(admin);
  tx.exec(sql);
}

}  // namespace

std::string TestDatabase::admin_url() {
  const char* url = std::getenv(kUrlVariable);
  if (url == nullptr || *url == '\0') {
    throw std::runtime_error(fmt::format(
        "{} is not set: database tests need the URL of a PostgreSQL server role that may "
        "create databases, e.g. postgresql://postgres@/postgres?host=/path/to/socket-dir",
        kUrlVariable));
  }
  return url;
}

std::string TestDatabase::url_for(const std::string& database) {
  const std::string admin = admin_url();
  char* error = nullptr;
  // Parsing accepts both the URL and the keyword=value form. The array lists every option libpq
  // knows, with a null `val` for those without a value, which the loop skips; user, host and the
  // rest are carried over and only dbname is replaced.
  PQconninfoOption* options = PQconninfoParse(admin.c_str(), &error);
  if (options == nullptr) {
    std::string message = error != nullptr ? error : "out of memory";
    PQfreemem(error);
    throw std::runtime_error(fmt::format("{} cannot be parsed: {}", kUrlVariable, message));
  }
  std::string out;
  for (const auto* option = options; option->keyword != nullptr; ++option) {
    const std::string keyword = option->keyword;
    if (option->val == nullptr || keyword == "dbname") continue;
    out += keyword + "=" + conninfo_value(option->val) + " ";
  }
  PQconninfoFree(options);
  return out + "dbname=" + conninfo_value(database);
}

TestDatabase::TestDatabase(const TestDatabaseOptions& options) : name_(random_name()) {
  try {
    pqxx::connection admin(admin_url());
    std::string sql = "CREATE DATABASE " + admin.quote_name(name_);
    if (!options.template_name.empty())
      sql += " TEMPLATE " + admin.quote_name(options.template_name);
    pqxx::nontransaction tx(admin);
    tx.exec(sql);
  } catch (const pqxx::failure& error) {
    throw std::runtime_error(
        fmt::format("could not create test database {}: {}", name_, error.what()));
  }
  url_ = url_for(name_);
}

// The flag is inverted: refusing writes ALLOW_CONNECTIONS false. That comes before the
// terminations, because the setting leaves open sessions alone and a client cut off first could
// reconnect at once.
void TestDatabase::refuse_connections(bool refused) {
  run_on_admin(fmt::format("ALTER DATABASE \"{}\" WITH ALLOW_CONNECTIONS {}", name_, !refused));
  if (refused) {
    run_on_admin(fmt::format("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                             "datname = '{}' AND pid <> pg_backend_pid()",
                             name_));
  }
}

TestDatabase::~TestDatabase() {
  try {
    // FORCE ends sessions still open on the database, which would otherwise make the drop fail.
    // Errors are only printed, since an exception leaving a destructor would terminate the test
    // program.
    run_on_admin(fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE)", name_));
  } catch (const std::exception& error) {
    std::cerr << "could not drop test database " << name_ << ": " << error.what() << '\n';
  }
}

}  // namespace quorvel::testing
