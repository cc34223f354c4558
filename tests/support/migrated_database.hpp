// A test database that already holds the whole schema. The migrations run once per test
// server into a template database; every test gets its own copy of it.
#pragma once

#include <string>

#include "support/test_database.hpp"

namespace quorvel::testing {

// The name of the migrated template on the test server, built on first use (by whichever
// test process gets there first; the others wait for it).
const std::string& migrated_template();

class MigratedDatabase : public TestDatabase {
 public:
  MigratedDatabase() : TestDatabase({.template_name = migrated_template()}) {}
};

}  // namespace quorvel::testing
