// The export generator against the real schema: batches of a thousand events, the CSV header,
// an empty range, a failed read, and the caller's slot, which is given back exactly once
// whether the file completes, fails or is abandoned.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/audit/audit_event.hpp"
#include "database/pool.hpp"
#include "logic/audit/audit_export.hpp"
#include "support/migrated_database.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::logic::audit_export_test {
namespace {

Timestamp at(std::string_view text) { return *parse_rfc3339(text); }

const Uuid kCaller = *Uuid::parse("c0000000-0000-4000-8000-000000000001");

std::size_t lines(const std::string& chunk) {
  return static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
}

class AuditExportStreamTest : public ::testing::Test {
 protected:
  // `count` events written by one transaction, so they become visible together.
  void write_events(int count) {
    auto written = pool_->exec(
        "INSERT INTO activity_log (activity_type, entity_type, entity_id, description) "
        "SELECT 'feature_created', 'feature', 'f-' || n, 'event ' || n "
        "FROM generate_series(1, $1) AS n",
        count);
    ASSERT_TRUE(written) << written.error().debug();
    // Another test's transaction on the server may hold them back for a moment.
    db::AuditFilter all;
    all.limit = count;
    for (int attempt = 0; attempt < 300; ++attempt) {
      auto rows = repository_.list_audit_rows(all);
      ASSERT_TRUE(rows);
      if (static_cast<int>(rows->size()) == count) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the events never became visible";
  }

  AuditExportStream stream(ExportFormat format, db::AuditFilter filter = {}) {
    return AuditExportStream(repository_.clone_box(), std::move(filter),
                             repository_.installation_id().value(), format,
                             throttle_->acquire_export_slot(kCaller));
  }

  // Every chunk until the end.
  std::vector<std::string> drain(AuditExportStream& export_stream) {
    std::vector<std::string> chunks;
    while (true) {
      auto chunk = export_stream.next();
      EXPECT_TRUE(chunk) << chunk.error().debug();
      if (!chunk || !*chunk) return chunks;
      chunks.push_back(std::move(**chunk));
    }
  }

  testing::MigratedDatabase database_;
  std::shared_ptr<db::Pool> pool_ = *db::Pool::connect(database_.url());
  db::AuditEventRepository repository_{pool_};
  std::shared_ptr<ExportAuditThrottle> throttle_ = ExportAuditThrottle::create();
};

TEST_F(AuditExportStreamTest, ExactlyOneBatchGivesOneChunk) {
  write_events(1000);
  auto csv = stream(ExportFormat::Csv);
  EXPECT_EQ(throttle_->running(kCaller), 1u);
  const auto chunks = drain(csv);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], kCsvHeader);
  EXPECT_EQ(lines(chunks[1]), 1000u);
  EXPECT_TRUE(csv.finished());
  EXPECT_EQ(throttle_->running(kCaller), 0u);
}

TEST_F(AuditExportStreamTest, OneMoreEventGivesASecondChunk) {
  write_events(1001);
  auto ndjson = stream(ExportFormat::Ndjson);
  const auto chunks = drain(ndjson);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(lines(chunks[0]), 1000u);
  EXPECT_EQ(lines(chunks[1]), 1u);
  // Nothing skipped, nothing twice: every entity id once.
  std::set<std::string> targets;
  for (const auto& chunk : chunks) {
    std::size_t start = 0;
    while (start < chunk.size()) {
      const auto end = chunk.find('\n', start);
      targets.insert(nlohmann::json::parse(chunk.substr(start, end - start))["target"]["id"]);
      start = end + 1;
    }
  }
  EXPECT_EQ(targets.size(), 1001u);
}

TEST_F(AuditExportStreamTest, SlotIsHeldUntilTheStreamEnds) {
  write_events(3);
  auto csv = stream(ExportFormat::Csv);
  ASSERT_TRUE(csv.next().value());  // header
  ASSERT_TRUE(csv.next().value());  // the three events
  EXPECT_EQ(throttle_->running(kCaller), 1u);
  EXPECT_FALSE(csv.next().value());
  EXPECT_EQ(throttle_->running(kCaller), 0u);
  EXPECT_FALSE(csv.next().value());  // finished for good
  EXPECT_EQ(throttle_->running(kCaller), 0u);
}

TEST_F(AuditExportStreamTest, EmptyRange) {
  write_events(2);
  db::AuditFilter empty;
  empty.from = at("2024-01-01T00:00:00Z");
  empty.to = at("2024-01-01T00:00:00Z");
  auto csv = stream(ExportFormat::Csv, empty);
  EXPECT_EQ(drain(csv), std::vector<std::string>{std::string(kCsvHeader)});
  auto ndjson = stream(ExportFormat::Ndjson, empty);
  EXPECT_TRUE(drain(ndjson).empty());
  EXPECT_EQ(throttle_->running(kCaller), 0u);
}

TEST_F(AuditExportStreamTest, DroppedStreamGivesBackItsSlot) {
  write_events(1500);
  {
    auto ndjson = stream(ExportFormat::Ndjson);
    ASSERT_TRUE(ndjson.next().value());
    EXPECT_EQ(throttle_->running(kCaller), 1u);
  }
  EXPECT_EQ(throttle_->running(kCaller), 0u);
}

TEST_F(AuditExportStreamTest, FailedReadEndsTheStreamOnce) {
  write_events(1500);
  auto ndjson = stream(ExportFormat::Ndjson);
  ASSERT_TRUE(ndjson.next().value());
  ASSERT_TRUE(pool_->exec("ALTER TABLE activity_log RENAME TO activity_log_gone"));
  auto failed = ndjson.next();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::DatabaseError);
  EXPECT_TRUE(ndjson.finished());
  EXPECT_EQ(throttle_->running(kCaller), 0u);
  // No further read is made.
  ASSERT_TRUE(pool_->exec("ALTER TABLE activity_log_gone RENAME TO activity_log"));
  EXPECT_FALSE(ndjson.next().value());
}

}  // namespace
}  // namespace quorvel::logic::audit_export_test
