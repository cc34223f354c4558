// A migrated database with a pool over it and the statement helpers the store fixtures share.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "database/pool.hpp"
#include "support/migrated_database.hpp"

namespace quorvel::testing {

class PoolDatabaseTest : public ::testing::Test {
 protected:
  // The text of the first column of the first row; "NULL" for SQL NULL.
  template <class... Args>
  std::string scalar(std::string_view sql, const Args&... args) {
    auto rows = pool_->exec(sql, args...);
    EXPECT_TRUE(rows.has_value()) << sql << ": " << rows.error().debug();
    if (!rows || rows->empty()) return "<no row>";
    return (*rows)[0][0].is_null() ? "NULL" : (*rows)[0][0].c_str();
  }

  template <class... Args>
  long count(std::string_view sql, const Args&... args) {
    return std::stol(scalar(sql, args...));
  }

  template <class... Args>
  void run(std::string_view sql, const Args&... args) {
    auto outcome = pool_->exec(sql, args...);
    ASSERT_TRUE(outcome.has_value()) << sql << ": " << outcome.error().debug();
  }

  MigratedDatabase database_;
  std::shared_ptr<db::Pool> pool_ = db::Pool::connect(database_.url()).value();
};

}  // namespace quorvel::testing
