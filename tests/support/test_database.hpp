// A throwaway PostgreSQL database per test, on the server named by QUORVEL_TEST_DATABASE_URL
// (a connection URL of a role that may create databases). The database is dropped when the
// object is destroyed.
#pragma once

#include <string>

namespace quorvel::testing {

struct TestDatabaseOptions {
  // The database to copy, for example one that already holds the migrated schema. PostgreSQL
  // copies only a template that no other session is connected to. Empty: an empty database.
  std::string template_name;
};

class TestDatabase {
 public:
  // Throws std::runtime_error (which fails the test with its text) when the variable is unset
  // or the database cannot be created.
  explicit TestDatabase(const TestDatabaseOptions& options = {});
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  // A libpq connection string for the new database.
  const std::string& url() const { return url_; }

  // Refused, the server takes no new connection to the database and ends the open ones (but
  // the caller's own administrative ones): to a pool the server is out of reach.
  void refuse_connections(bool refused);

  // The server's administrative URL from the environment.
  static std::string admin_url();
  // `admin_url()` with the database name replaced.
  static std::string url_for(const std::string& database);

 private:
  std::string name_;
  std::string url_;
};

}  // namespace quorvel::testing
