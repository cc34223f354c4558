// Timestamps, ids and JSON read back from the server's text forms, and timestamps bound as
// parameters, across the whole range PostgreSQL stores.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "database/columns.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "support/migrated_database.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::db::columns_test {
namespace {

using namespace std::chrono;

Timestamp at(int y, unsigned m, unsigned d, microseconds time_of_day = {}) {
  return Timestamp(sys_days(year(y) / month(m) / day(d))) + time_of_day;
}

class ColumnsTest : public ::testing::Test {
 protected:
  testing::MigratedDatabase database_;
  std::shared_ptr<Pool> pool_ = *Pool::connect(database_.url());
};

// Bound as a parameter, stored, and read back under several session time zones, including
// negative, half-hour and historical second-precision offsets.
TEST_F(ColumnsTest, TimestampsSurviveTheRoundTripUnderAnyTimeZone) {
  const std::vector<Timestamp> values = {
      Timestamp(),
      at(2024, 1, 2, hours(3) + minutes(4) + seconds(5) + microseconds(123456)),
      at(1999, 12, 31, hours(23) + minutes(59) + seconds(59) + microseconds(999999)),
      at(2024, 2, 29, microseconds(1)),
      at(1900, 1, 1, hours(12)),  // before standard time: offsets with seconds
      at(1, 1, 1),
      at(0, 6, 15, hours(1)),  // 1 BC: PostgreSQL has no year zero
      at(-4712, 11, 24),       // 4713 BC, the earliest date PostgreSQL stores
      at(10000, 1, 1, microseconds(500000)),
      at(32767, 12, 31, hours(23)),
  };
  for (const char* zone : {"UTC", "Asia/Kolkata", "America/St_Johns", "Europe/Amsterdam"}) {
    auto tx = pool_->begin();
    ASSERT_TRUE(tx) << tx.error().debug();
    ASSERT_TRUE(tx->exec(fmt::format("SET LOCAL TIME ZONE '{}'", zone)));
    for (const Timestamp value : values) {
      auto result = tx->exec("SELECT $1::timestamptz AS t", value);
      ASSERT_TRUE(result) << zone << ": " << result.error().debug();
      EXPECT_EQ(read_timestamp((*result)[0]["t"]), value)
          << zone << ": " << (*result)[0]["t"].c_str();
    }
  }
}

TEST_F(ColumnsTest, SessionsAreInUtcEvenWhenTheUrlAsksForAnotherZone) {
  auto pool = Pool::connect(database_.url() + " options='-c TimeZone=Asia/Kolkata'");
  ASSERT_TRUE(pool) << pool.error().debug();
  auto result = (*pool)->exec("SELECT '2024-01-02 03:04:05+00'::timestamptz AS t");
  ASSERT_TRUE(result);
  EXPECT_STREQ((*result)[0]["t"].c_str(), "2024-01-02 03:04:05+00");
}

// Compiling statements to machine code and parallel workers are off by default; an operator's
// URL may turn them on.
TEST_F(ColumnsTest, SessionsCompileNoStatementAndStartNoWorkersUnlessTheUrlAsks) {
  struct Case {
    const char* url_options;
    const char* jit;
    const char* workers;
  };
  for (const Case& c : {Case{"", "off", "0"}, Case{" options='-c jit=on'", "on", "0"},
                        Case{" options='-c max_parallel_workers_per_gather=2'", "off", "2"}}) {
    auto pool = Pool::connect(database_.url() + c.url_options);
    ASSERT_TRUE(pool) << pool.error().debug();
    auto result = (*pool)->exec(
        "SELECT current_setting('jit') AS jit, "
        "current_setting('max_parallel_workers_per_gather') AS workers");
    ASSERT_TRUE(result);
    EXPECT_STREQ((*result)[0]["jit"].c_str(), c.jit) << c.url_options;
    EXPECT_STREQ((*result)[0]["workers"].c_str(), c.workers) << c.url_options;
  }
}

TEST_F(ColumnsTest, OptionalReadersTellNullFromValue) {
  auto result = pool_->exec(
      "SELECT NULL::timestamptz AS t, NULL::uuid AS u, NULL::text AS s, NULL::jsonb AS j, "
      "'null'::jsonb AS json_null, '{\"b\": [1, 2.5, \"é\"], \"a\": true}'::jsonb AS j2, "
      "'0A0B0C0D-0000-4000-8000-0000000000FF'::uuid AS u2");
  ASSERT_TRUE(result);
  const auto row = (*result)[0];
  EXPECT_EQ(read_optional_timestamp(row["t"]), std::nullopt);
  EXPECT_EQ(read_optional_uuid(row["u"]), std::nullopt);
  EXPECT_EQ(read_optional_text(row["s"]), std::nullopt);
  EXPECT_EQ(read_optional_json(row["j"]), std::nullopt);
  ASSERT_TRUE(read_optional_json(row["json_null"]).has_value());
  EXPECT_TRUE(read_optional_json(row["json_null"])->is_null());
  EXPECT_EQ(read_optional_json(row["j2"]),
            nlohmann::json::parse(R"({"a": true, "b": [1, 2.5, "é"]})"));
  EXPECT_EQ(read_uuid(row["u2"]).to_string(), "0a0b0c0d-0000-4000-8000-0000000000ff");

  // A NULL where a value is required is a failure the row decoding turns into an error value.
  EXPECT_ANY_THROW(read_timestamp(row["t"]));
  EXPECT_ANY_THROW(read_uuid(row["u"]));
  EXPECT_ANY_THROW(read_text(row["s"]));
}

}  // namespace
}  // namespace quorvel::db::columns_test
