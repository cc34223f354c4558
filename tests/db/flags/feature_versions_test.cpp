// Version history against the real schema: numbering (also of two transactions recording at
// once), the list and the reads.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "database/flags/feature_versions.hpp"
#include "database/transaction.hpp"
#include "db/feature_fixture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::feature_versions_test {
namespace {

using db::FeatureVersionRow;
using json::Json;

// Records flag versions and checks how they are numbered, paged, read singly and refused. record()
// commits one version in a transaction of its own, while tests that need the transaction open, or
// expect a failure, call db::record_feature_version themselves. Numbers run from 1 for each flag,
// and a recording holds the flag's row until its transaction ends, so a second one waits to learn
// its number. Reads through features_ run outside those transactions and therefore need the commit
// first.
class FeatureVersionsTest : public testing::FeatureDatabaseTest {
 protected:
  // A failed recording is reported as a test failure and yields a default row, so the caller's
  // comparisons still run instead of the value access throwing.
  FeatureVersionRow record(const Uuid& flag, std::string_view source = "update",
                           Json snapshot = Json{{"n", 1}}) {
    auto tx = pool_->begin().value();
    auto row = db::record_feature_version(tx, flag, snapshot, Json::array(), std::nullopt,
                                          std::nullopt, source);
    EXPECT_TRUE(row) << row.error().debug();
    EXPECT_TRUE(tx.commit());
    return row.value_or(FeatureVersionRow{});
  }

  Uuid team_ = add_team("payments");
  Uuid flag_ = add_feature(team_, "checkout");
};

TEST_F(FeatureVersionsTest, NumbersStartAtOneAndFollowEachOtherWhateverTheSource) {
  EXPECT_EQ(record(flag_, "update").version_number, 1);
  EXPECT_EQ(record(flag_, "kill_switch").version_number, 2);
  EXPECT_EQ(record(flag_, "rollback").version_number, 3);
  const FeatureVersionRow fourth = record(flag_);
  EXPECT_EQ(fourth.version_number, 4);
  EXPECT_EQ(fourth.change_summary, Json::array());
  EXPECT_EQ(fourth.actor_id, std::nullopt);
  EXPECT_EQ(fourth.actor_name, std::nullopt);
  // Compared as text to show that an empty array is stored as such, not as a null.
  EXPECT_EQ(scalar("SELECT change_summary::text FROM feature_versions WHERE id = $1", fourth.id),
            "[]");
  // Another flag counts on its own.
  EXPECT_EQ(record(add_feature(team_, "other")).version_number, 1);
}

TEST_F(FeatureVersionsTest, ConcurrentRecordingsWaitAndTakeConsecutiveNumbers) {
  // Each round takes a new flag, so the waiting recording gets 2 when the first one commits and 1
  // when it is rolled back.
  for (const bool first_commits : {true, false}) {
    const Uuid flag = add_feature(team_, first_commits ? "commits" : "rolls-back");
    auto first = pool_->begin().value();
    ASSERT_TRUE(db::record_feature_version(first, flag, Json::object(), Json::array(), std::nullopt,
                                           std::nullopt, "update"));
    // The async policy is required: a deferred task would run only at get(), and wait_for would
    // report deferred instead of timeout. The task begins its own transaction, because the wait
    // arises only between two of them.
    auto second = std::async(std::launch::async, [&] {
      auto tx = pool_->begin().value();
      auto row = db::record_feature_version(tx, flag, Json::object(), Json::array(), std::nullopt,
                                            std::nullopt, "update");
      EXPECT_TRUE(tx.commit());
      return row.value().version_number;
    });
    // The second waits on the flag's row lock while the first is open.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    if (first_commits) {
      ASSERT_TRUE(first.commit());
      EXPECT_EQ(second.get(), 2);
    } else {
      { auto dropped = std::move(first); }
      // Moving the transaction into a block that ends at once destroys it uncommitted, which rolls
      // it back and releases the row. Its number 1 was never committed, so the second recording
      // takes it.
      EXPECT_EQ(second.get(), 1);
    }
  }
}

TEST_F(FeatureVersionsTest, ListsNewestFirstWithTheTotalAndReadsOneVersion) {
  const Uuid actor = add_user("editor");
  std::vector<FeatureVersionRow> rows;
  // The snapshot's n is one less than the version number, so rows[2] is version 3 with n = 2.
  for (int i = 0; i < 5; ++i) rows.push_back(record(flag_, "update", Json{{"n", i}}));

  const auto numbers = [](const db::FeatureVersionPage& page) {
    std::vector<int> out;
    for (const auto& version : page.versions) out.push_back(version.version_number);
    return out;
  };
  // The arguments are the flag, the offset and the limit. With five versions, offset 0 gives 5 and
  // 4, offset 4 gives only 1, and offset 5 gives an empty page that still reports the total of 5.
  auto page = features_.list_feature_versions(flag_, 0, 2).value();
  EXPECT_EQ(numbers(page), (std::vector<int>{5, 4}));
  EXPECT_EQ(page.total, 5);
  EXPECT_EQ(numbers(features_.list_feature_versions(flag_, 4, 2).value()), std::vector<int>{1});
  page = features_.list_feature_versions(flag_, 5, 2).value();
  EXPECT_TRUE(page.versions.empty());
  EXPECT_EQ(page.total, 5);
  // An unknown flag is an empty history, not an error.
  EXPECT_EQ(features_.list_feature_versions(Uuid::v4(), 0, 10).value().total, 0);

  auto read = features_.get_feature_version(flag_, rows[2].id);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, rows[2]);
  EXPECT_EQ(read->snapshot, (Json{{"n", 2}}));

  // A version of another flag is not found under this one.
  const Uuid other = add_feature(team_, "other");
  // This version is committed and exists, so the refusal below can only come from asking for it
  // under the wrong flag.
  const FeatureVersionRow foreign = record(other);
  auto missing = features_.get_feature_version(flag_, foreign.id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().id(), foreign.id);
  auto tx = pool_->begin().value();
  EXPECT_EQ(db::get_feature_version_in_transaction(tx, other, foreign.id).value(), foreign);

  // The actor's name outlives the actor; the versions do not outlive their flag.
  auto with_actor = db::record_feature_version(tx, other, Json::object(), Json::array(), actor,
                                               "Editor Name", "update");
  ASSERT_TRUE(with_actor);
  ASSERT_TRUE(tx.commit());
  run("DELETE FROM users WHERE id = $1", actor);
  auto kept = features_.get_feature_version(other, with_actor->id).value();
  EXPECT_EQ(kept.actor_id, std::nullopt);
  EXPECT_EQ(kept.actor_name, "Editor Name");
  run("DELETE FROM features WHERE id = $1", flag_);
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_versions WHERE feature_id = $1", flag_), 0);
}

TEST_F(FeatureVersionsTest, RecordingFailuresAreDatabaseErrors) {
  // The first pair has a real flag with a source that is refused, the second an accepted source
  // with a flag that does not exist. The strings are spelled out as std::string so that both pairs
  // have one type. Each pair gets its own transaction, since PostgreSQL rejects further statements
  // in one where a statement has failed.
  for (const auto& [flag, source] :
       {std::pair{flag_, std::string("edit")}, std::pair{Uuid::v4(), std::string("update")}}) {
    auto tx = pool_->begin().value();
    auto row = db::record_feature_version(tx, flag, Json::object(), Json::array(), std::nullopt,
                                          std::nullopt, source);
    ASSERT_FALSE(row) << source;
    EXPECT_EQ(row.error().kind(), ErrorKind::DatabaseError);
  }
}

}  // namespace
}  // namespace quorvel::feature_versions_test
