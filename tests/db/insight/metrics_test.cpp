// The metric store and service against the real schema: definitions, SDK clients authenticated
// before their events, events checked per metric type and stored whole or not at all,
// conversions kept once, and the aggregates and their reading window.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "database/delivery/client.hpp"
#include "database/insight/metrics.hpp"
#include "db/feature_fixture.hpp"
#include "logic/insight/metrics.hpp"
#include "scheduler/metrics_aggregator.hpp"
#include "support/log_capture.hpp"

namespace quorvel::metrics_test {
namespace {

using namespace std::chrono;
using db::MetricType;
using logic::MetricError;
using logic::MetricEventInput;

// Midnight UTC of a fixed day. Every time these tests pass is an offset from it, so the hour
// buckets come out the same whenever the suite runs.
const Timestamp kDay = Timestamp(sys_days(year(2026) / 3 / 14));

Timestamp at(int hour, int minute) { return kDay + hours(hour) + minutes(minute); }

// Gives each test two teams, an environment and an enabled client. Both store_ and service_ work
// on the same pool, so rows written through one can be read through the other or with plain SQL.
class MetricsTest : public testing::FeatureDatabaseTest {
 protected:
  // Defines the metric through the service. On a refusal it records a test failure and returns an
  // empty Metric, so the calling test keeps running. The error text is only evaluated when the
  // check fails, which matters because error() must not be read on a success.
  db::Metric add_metric(const std::string& key, MetricType type, const Uuid& team) {
    auto created = service_.create_metric(team, key, key + " name", std::nullopt, type,
                                          std::nullopt, std::nullopt);
    EXPECT_TRUE(created) << created.error().display();
    return created.value_or(db::Metric{});
  }
  db::Metric add_metric(const std::string& key, MetricType type) {
    return add_metric(key, type, team_);
  }

  // A valid event that tests copy and then change in one field. Its defaults decide the grouping
  // later on: flag "checkout", variant "blue", no environment, and 10:15, which falls in the 10:00
  // hour bucket.
  static MetricEventInput event(std::string key, double value, std::string user = "user-1") {
    return {.metric_key = std::move(key),
            .feature_key = "checkout",
            .variant = "blue",
            .value = value,
            .user_context = std::move(user),
            .environment_id = std::nullopt,
            .timestamp = at(10, 15),
            .metadata = std::nullopt};
  }

  // Counts the stored rows straight from the table, so a check does not depend on what the service
  // reports as stored.
  long events_of(const db::Metric& metric) {
    return count("SELECT COUNT(*) FROM metric_events WHERE metric_id = $1", metric.id);
  }

  // Members are initialized in the order they are declared, so the teams must stay above the
  // environment, and both above the client that uses them.
  Uuid team_ = add_team("growth");
  Uuid other_team_ = add_team("billing");
  Uuid production_ = add_environment(team_, "production");
  db::CreatedSdkClient client_ = add_keyed_client(team_, production_, "web");
  db::MetricsRepository store_{pool_};
  // The service owns its two repositories through the unique_ptrs. store_ is a separate object
  // that lets a test reach the database without the service's checks.
  logic::MetricLogic service_{std::make_unique<db::MetricsRepository>(pool_),
                              std::make_unique<db::ClientRepository>(pool_)};
};

TEST_F(MetricsTest, DefinitionsAreTrimmedAndUniquePerTeam) {
  // The key and name lose their outer spaces and the blank unit becomes null, while the
  // description is stored untouched.
  auto created = service_.create_metric(team_, "  signup ", " Sign-up ", std::string("  "),
                                        MetricType::Conversion, std::string(" "),
                                        nlohmann::json{{"goal", "up"}});
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->key, "signup");
  EXPECT_EQ(created->name, "Sign-up");
  EXPECT_EQ(created->description, "  ") << "a blank description is kept as given";
  EXPECT_EQ(created->unit, std::nullopt);
  EXPECT_EQ(created->success_criteria, (nlohmann::json{{"goal", "up"}}));

  // Each row is refused for one reason. U+3000 is a wide space outside ASCII, so the blank check
  // has to know Unicode spaces. "signup " collides with the existing "signup" only because
  // trimming happens before the uniqueness check.
  const struct {
    const char* key;
    const char* name;
    MetricError expected;
  } refusals[] = {
      {" \t", "n", MetricError::invalid_input("metric key cannot be empty")},
      {"k", "\u3000", MetricError::invalid_input("metric name cannot be empty")},
      {"signup ", "again", MetricError::already_exists("signup")},
  };
  for (const auto& r : refusals) {
    auto refused = service_.create_metric(team_, r.key, r.name, std::nullopt, MetricType::Numeric,
                                          std::nullopt, std::nullopt);
    ASSERT_FALSE(refused) << r.key;
    EXPECT_EQ(refused.error(), r.expected) << r.key;
  }
  // Other teams and other letter cases are other metrics.
  EXPECT_TRUE(service_.create_metric(other_team_, "signup", "n", std::nullopt, MetricType::Numeric,
                                     std::nullopt, std::nullopt));
  // value() unwraps the query's success, and the inner nullopt means no row was found. The store
  // compares keys exactly, so "SIGNUP" does not find "signup".
  EXPECT_EQ(store_.find_metric_by_key(team_, "SIGNUP").value(), std::nullopt);
  auto listed = service_.list_metrics(team_);
  ASSERT_TRUE(listed);
  // One entry shows two things: the refused definitions left no row behind, and the other team's
  // "signup" does not leak into this team's list.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), *created);
}

TEST_F(MetricsTest, ClientIsCheckedBeforeItsEventsAreStored) {
  testing::LogCapture logs;
  add_metric("clicks", MetricType::Numeric);
  // The last argument creates the client disabled. It still has a working secret, which the final
  // case of the table needs.
  auto disabled = add_keyed_client(team_, production_, "old", false);
  const std::string id = client_.client.id.to_string();
  // A fresh random id, well formed but belonging to no client, so it passes parsing and fails at
  // the lookup.
  const Uuid missing = Uuid::v4();
  const std::vector<MetricEventInput> events{event("clicks", 1)};

  // The table also fixes the order of the checks. With id "x" and no secret the missing secret is
  // reported, so presence is tested before the id is parsed. A disabled client with a wrong secret
  // gets the mismatch error, so the disabled state is told only to a caller who knows the secret.
  // Unlike metric keys, the id is not trimmed.
  const struct {
    const char* name;
    std::string client_id;
    std::string secret;
    MetricError expected;
  } cases[] = {
      {"no id", "", client_.api_key, MetricError::invalid_input("client_id is required")},
      {"no secret", "x", "", MetricError::invalid_input("client_secret is required")},
      {"id with a space", " " + id, client_.api_key,
       MetricError::invalid_input("invalid client_id")},
      {"no such client", missing.to_string(), client_.api_key,
       MetricError::client_not_found(missing)},
      {"wrong secret", id, client_.api_key + "x",
       MetricError::unauthenticated("client_secret mismatch")},
      {"disabled, wrong secret", disabled.client.id.to_string(), "nope",
       MetricError::unauthenticated("client_secret mismatch")},
      {"disabled", disabled.client.id.to_string(), disabled.api_key,
       MetricError::permission_denied("client is disabled")},
  };
  for (const auto& c : cases) {
    // Despite its name, authenticate_client also stores the batch and returns the number of events
    // stored. That is why the refusals are followed by a count of the event table.
    auto refused = service_.authenticate_client(c.client_id, c.secret, events);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.expected) << c.name;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM metric_events"), 0);
  // A missing client is a refused input that callers can tell apart from the others.
  const auto unknown = service_.authenticate_client(missing.to_string(), client_.api_key, events);
  // The kind is the same InvalidInput that a malformed request gets, so callers have to use
  // names_unknown_client() to recognise this case.
  EXPECT_EQ(unknown.error().kind(), logic::MetricErrorKind::InvalidInput);
  EXPECT_EQ(unknown.error().message(), "Record not found for id " + missing.to_string());
  EXPECT_TRUE(unknown.error().names_unknown_client());
  EXPECT_FALSE(service_.authenticate_client(id, "wrong", events).error().names_unknown_client());

  // Without events no client is looked up; other id forms are the same client.
  EXPECT_EQ(service_.authenticate_client(missing.to_string(), "s", {}).value(), 0u);
  // Builds the same id without hyphens and in upper case. The cast to unsigned char is needed
  // because toupper is undefined for negative char values.
  std::string simple_upper;
  for (char c : id) {
    if (c != '-') simple_upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // One event stored shows that the id is parsed to a UUID before the lookup and not compared as
  // text.
  EXPECT_EQ(service_.authenticate_client(simple_upper, client_.api_key, events).value(), 1u);
}

TEST_F(MetricsTest, EventsAreCheckedPerMetricTypeAndStoredWholeOrNotAtAll) {
  const auto signup = add_metric("signup", MetricType::Conversion);
  const auto latency = add_metric("latency", MetricType::Duration);

  // A bad event anywhere stores nothing of its batch.
  const struct {
    // The " nope " case expects "metric nope not found", so the key is trimmed before it is looked
    // up and the message carries the trimmed form.
    const char* name;
    MetricEventInput bad;
    MetricError expected;
  } refusals[] = {
      {"blank key", event("  ", 1), MetricError::invalid_input("metric_key cannot be empty")},
      {"blank user", event("latency", 1, " "),
       MetricError::invalid_input("user_context is required")},
      {"unknown metric", event(" nope ", 1), MetricError::not_found("metric nope not found")},
      {"negative conversion", event("signup", -0.5),
       MetricError::invalid_input("conversion metric value cannot be negative")},
  };
  for (const auto& r : refusals) {
    // A valid event goes first, so an implementation that stored events one by one would leave a
    // row behind and break the zero count further down.
    auto refused = service_.track_events(team_, {event("latency", 3), r.bad});
    ASSERT_FALSE(refused) << r.name;
    EXPECT_EQ(refused.error(), r.expected) << r.name;
  }
  // Texts are counted in characters against their columns.
  auto long_user = event("latency", 1, std::string(256, 'u'));
  auto long_feature = event("latency", 1);
  // Still one character too long after trimming: 256 against a limit of 255. The padding therefore
  // cannot be what causes the refusal.
  long_feature.feature_key = " " + std::string(256, 'f') + " ";
  auto long_variant = event("latency", 1);
  long_variant.variant = std::string(101, 'v');
  const struct {
    const char* name;
    MetricEventInput bad;
    MetricError expected;
  } too_long[] = {
      {"user", long_user,
       MetricError::invalid_input("user_context must be 255 characters or fewer")},
      {"flag", long_feature,
       MetricError::invalid_input("feature_key must be 255 characters or fewer")},
      {"variant", long_variant,
       MetricError::invalid_input("variant must be 100 characters or fewer")},
  };
  for (const auto& r : too_long) {
    auto refused = service_.track_events(team_, {event("latency", 3), r.bad});
    ASSERT_FALSE(refused) << r.name;
    EXPECT_EQ(refused.error(), r.expected) << r.name;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM metric_events"), 0);
  // As long as the columns hold, in characters of several bytes.
  std::string widest_user;
  // Each "é" takes two bytes in UTF-8, so the user is 255 characters but 510 bytes long. A limit
  // counted in bytes would refuse it.
  for (int i = 0; i < 255; ++i) widest_user += "é";
  auto widest = event("latency", 1, widest_user);
  widest.feature_key = std::string(255, 'f');
  widest.variant = std::string(100, 'v');
  ASSERT_EQ(service_.track_events(team_, {widest}).value(), 1u);
  // Empties the table again, because the failed store insert below is checked by a total count of
  // zero.
  ASSERT_TRUE(pool_->exec("DELETE FROM metric_events"));

  // An environment that is not the team's, known to another team or to none, refuses the batch
  // by the first one named; the store itself refuses one that does not exist.
  const Uuid nowhere = Uuid::v4();
  // This environment exists but belongs to the other team, so it separates an ownership check from
  // a mere existence check.
  const Uuid elsewhere = add_environment(other_team_, "production");
  auto in = [&](const Uuid& environment) {
    auto e = event("latency", 2);
    e.environment_id = environment;
    return e;
  };
  // The order within the batch decides which id is named. In the last case the ids are elsewhere,
  // nowhere, elsewhere, and the error names elsewhere. Events without an environment are passed
  // over, as in the first case.
  const struct {
    const char* name;
    std::vector<MetricEventInput> batch;
    Uuid named;
  } foreign[] = {
      {"no such environment", {in(production_), event("latency", 1), in(nowhere)}, nowhere},
      {"another team's", {in(production_), in(elsewhere)}, elsewhere},
      {"the first of two", {in(elsewhere), in(nowhere), in(elsewhere)}, elsewhere},
  };
  // An environment of another team and one that does not exist give the same not-found error, so
  // the answer does not reveal which of the two it was.
  for (const auto& f : foreign) {
    auto refused = service_.track_events(team_, f.batch);
    ASSERT_FALSE(refused) << f.name;
    EXPECT_EQ(refused.error(),
              MetricError::not_found("Record not found for id " + f.named.to_string()))
        << f.name;
  }
  // Metric keys are resolved within the given team. "latency" is defined for team_ alone, so the
  // other team gets a not-found error for it.
  EXPECT_EQ(service_.track_events(other_team_, {in(elsewhere)}).error(),
            MetricError::not_found("metric latency not found"))
      << "the environment is checked after the events themselves";
  // Built by hand and given to the store directly, because the service would refuse the unknown
  // environment before any insert.
  auto stray = db::NewMetricEvent{.metric_id = latency.id,
                                  .feature_key = std::nullopt,
                                  .environment_id = nowhere,
                                  .user_context = "u",
                                  .variant = std::nullopt,
                                  .value = 1,
                                  .metadata = std::nullopt,
                                  .is_conversion = false,
                                  .occurred_at = at(9, 0)};
  auto fine = stray;
  fine.environment_id = production_;
  // Two valid rows come before the stray one. The zero count afterwards shows that the failure
  // undid them as well.
  auto failed = store_.insert_events({fine, fine, stray});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::DatabaseError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM metric_events"), 0);

  // The metric key and flag are trimmed and the blank variant becomes null, but the user text is
  // kept exactly, spaces included. The value -3 is accepted because the negative check applies to
  // conversion metrics and not to this duration metric.
  auto spaced = event(" latency", -3, " user 2 ");
  spaced.feature_key = "  checkout  ";
  spaced.variant = "   ";
  spaced.metadata = nlohmann::json{{"page", "/"}};
  auto stored = service_.track_events(
      team_, {event("signup", 7), event("signup", 0, "user-2"), spaced, event("latency", -3)});
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(*stored, 4u);
  // A conversion is stored as 1 whatever positive value was sent: the 7 above comes back as 1,
  // marked as a conversion.
  EXPECT_EQ(scalar("SELECT value || ' ' || is_conversion FROM metric_events WHERE metric_id = $1 "
                   "AND user_context = 'user-1'",
                   signup.id),
            "1 true");
  // A zero on a conversion metric is an exposure: the user was counted but did not convert, so
  // is_conversion is false.
  EXPECT_EQ(scalar("SELECT value || ' ' || is_conversion FROM metric_events WHERE metric_id = $1 "
                   "AND user_context = 'user-2'",
                   signup.id),
            "0 false");
  // Finding the row by ' user 2 ' proves that the user text was not trimmed. The space after the
  // colon in the expected JSON is how Postgres prints jsonb.
  EXPECT_EQ(
      scalar("SELECT feature_key || '|' || COALESCE(variant, 'none') || '|' || metadata::text "
             "FROM metric_events WHERE user_context = ' user 2 '"),
      R"(checkout|none|{"page": "/"})");
  EXPECT_EQ(events_of(latency), 2);

  // A conversion is kept once, in one batch and across batches; exposures (0) are all kept.
  auto again = service_.track_events(
      team_, {event("signup", 1), event("signup", 1), event("signup", 0, "user-2")});
  ASSERT_TRUE(again);
  // Both conversions of user-1 repeat the one stored above, so only the exposure is new. The table
  // goes from two signup rows to three.
  EXPECT_EQ(*again, 1u);
  EXPECT_EQ(events_of(signup), 3);
}

TEST_F(MetricsTest, ConversionsWithoutFlagEnvironmentOrVariantAreOneConversion) {
  const auto signup = add_metric("signup", MetricType::Conversion);
  // Makes conversions that differ in variant alone. The null columns matter because a plain unique
  // index in Postgres treats nulls as different from each other, so repeats with nulls would slip
  // through it.
  auto bare = [&](std::optional<std::string> variant) {
    return db::NewMetricEvent{.metric_id = signup.id,
                              .feature_key = std::nullopt,
                              .environment_id = std::nullopt,
                              .user_context = "u",
                              .variant = std::move(variant),
                              .value = 1,
                              .metadata = std::nullopt,
                              .is_conversion = true,
                              .occurred_at = at(9, 0)};
  };
  // The two events without a variant collapse into one and "red" counts as its own conversion,
  // which gives two rows.
  auto first = store_.insert_events({bare(std::nullopt), bare(std::nullopt), bare("red")});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 2u);
  auto plain = bare(std::nullopt);
  plain.is_conversion = false;
  // The first event repeats the conversion of the previous batch and is dropped. The two identical
  // plain events are both kept, since only conversions are deduplicated.
  auto second = store_.insert_events({bare(std::nullopt), plain, plain});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 2u) << "only the events that are no conversion";
  EXPECT_TRUE(store_.insert_events({}).value().empty());

  // A large batch comes back in input order without its repeated conversions, every value as
  // it was given.
  const double values[] = {0.1 + 0.2, 1e308, -4.5e-300, std::numeric_limits<double>::infinity()};
  std::vector<db::NewMetricEvent> batch;
  std::vector<std::string> expected_users;
  // Events i and i + 150 share user, variant and conversion flag, because 5 and 3 both divide 150.
  // Of the 300 events 100 are conversions, and 50 of those repeat an earlier one, leaving 250
  // rows. The repeats carry another value (150 % 4 is 2), so the value plays no part in
  // recognising them.
  for (int i = 0; i < 300; ++i) {
    auto e = bare("v" + std::to_string(i % 5));
    e.user_context = "user-" + std::to_string(i % 150);
    e.is_conversion = i % 3 == 0;
    e.value = values[i % 4];
    // The index stored as metadata marks each row, so comparing it below proves the input order
    // and not just the count.
    e.metadata = nlohmann::json{{"i", i}};
    batch.push_back(e);
  }
  auto placed = store_.insert_events(batch);
  ASSERT_TRUE(placed) << placed.error().debug();
  // This counter hides the at() time helper for the rest of the test, so at(9, 0) could not be
  // called below this line.
  std::size_t at = 0;
  std::set<std::string> conversions;
  for (int i = 0; i < 300; ++i) {
    const auto& e = batch[static_cast<std::size_t>(i)];
    // Repeats the store's rule in memory: the first conversion of a user and variant is kept, and
    // a later one is skipped without moving on in the returned rows.
    if (e.is_conversion && !conversions.insert(e.user_context + *e.variant).second) continue;
    ASSERT_LT(at, placed->size());
    const auto& row = (*placed)[at++];
    EXPECT_EQ(row.metadata, e.metadata) << i;
    // Exact equality is intended. A value such as 0.1 + 0.2 would come back changed if it were
    // written with too few digits.
    EXPECT_EQ(row.value, e.value) << i;
    EXPECT_EQ(row.is_conversion, e.is_conversion) << i;
  }
  EXPECT_EQ(at, placed->size());
  EXPECT_EQ(placed->size(), 250u) << "50 conversions repeat one 150 events earlier";
}

TEST_F(MetricsTest, AggregatesReplaceTheirBucketsAndReadBackByWindow) {
  const auto signup = add_metric("signup", MetricType::Conversion);
  add_metric("score", MetricType::Numeric);
  std::vector<MetricEventInput> events;
  // Ten users per metric, four with value 1 and six with 0. Both metrics get the same numbers, so
  // any difference in their conversion figures comes from the metric type.
  for (int i = 0; i < 10; ++i) {
    auto e = event("signup", i < 4 ? 1 : 0, "u" + std::to_string(i));
    auto n = event("score", i < 4 ? 1 : 0, "u" + std::to_string(i));
    events.push_back(e);
    events.push_back(n);
  }
  // These events have no variant and fall in the 11:00 hour, so they form a group of their own
  // with a null variant.
  for (double v : {1.0, 2.0, 3.0, 4.0}) {
    auto e = event("score", v);
    e.timestamp = at(11, 30);
    e.variant = std::nullopt;
    e.feature_key = "checkout";
    events.push_back(e);
  }
  auto noon = event("score", 5);
  noon.timestamp = at(12, 0);
  // Differs from the other 10:15 scores by its environment, which is enough to give it a separate
  // aggregate row.
  auto elsewhere = event("score", 5);
  elsewhere.environment_id = production_;
  events.push_back(noon);
  events.push_back(elsewhere);
  ASSERT_TRUE(service_.track_events(team_, events));

  // The five groups are signup at 10:00, score at 10:00 with and without an environment, and score
  // at 11:00 and 12:00.
  EXPECT_EQ(service_.aggregate_metrics(at(0, 0), at(23, 0), "hour").value(), 5u);
  // Computed again with one more event: the rows are replaced, not added.
  auto extra = event("score", 1, "late");
  extra.timestamp = at(11, 45);
  extra.variant = std::nullopt;
  ASSERT_TRUE(service_.track_events(team_, {extra}));
  EXPECT_EQ(service_.aggregate_metrics(at(0, 0), at(23, 0), "hour").value(), 5u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM metric_aggregations"), 5);

  // The window opens at 10:20, yet the 10:00 rows are expected: a bucket that the window's start
  // falls into is included whole.
  auto rows = service_.results_by_feature("checkout", team_, std::nullopt, at(10, 20), at(12, 5));
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 5u);
  EXPECT_EQ((*rows)[0].time_bucket, at(12, 0)) << "newest first";
  const auto& eleven = (*rows)[1];
  EXPECT_EQ(eleven.time_bucket, at(11, 0));
  EXPECT_EQ(eleven.variant, std::nullopt);
  EXPECT_EQ(eleven.sample_size, 5);
  // The five values in order are 1, 1, 2, 3, 4, so the median is 2. The high percentiles are
  // values that really occurred: interpolating would give 3.8 for p95 where 4 is expected. The
  // mean is 11 / 5, with the late event included.
  EXPECT_EQ(eleven.p50_value, 2.0);
  EXPECT_EQ(eleven.p95_value, 4.0);
  EXPECT_EQ(eleven.p99_value, 4.0);
  EXPECT_EQ(eleven.mean_value, 11.0 / 5);
  EXPECT_EQ(eleven.conversion_count, 0);
  for (std::size_t i = 2; i < rows->size(); ++i) {
    const auto& row = (*rows)[i];
    EXPECT_EQ(row.time_bucket, at(10, 0));
    // The production row holds a single event, so the figures for ten users below do not apply to
    // it.
    if (row.environment_id) continue;
    EXPECT_EQ(row.sample_size, 10);
    const bool conversion = row.metric_id == signup.id;
    EXPECT_EQ(row.metric_type, conversion ? MetricType::Conversion : MetricType::Numeric);
    // Four conversions out of ten samples give the rate 0.4. The numeric metric has the same four
    // ones but reports no conversions.
    EXPECT_EQ(row.conversion_count, conversion ? 4 : 0);
    EXPECT_EQ(row.conversion_rate, conversion ? 0.4 : 0.0);
  }

  // Without a team the environment alone selects the rows, leaving the one production row.
  auto in_production =
      service_.results_by_feature("checkout", std::nullopt, production_, at(10, 20), at(12, 5));
  ASSERT_TRUE(in_production);
  ASSERT_EQ(in_production->size(), 1u) << "rows without environment are left out";
  EXPECT_EQ(service_.results_by_feature("checkout", other_team_, std::nullopt, at(0, 0), at(23, 0))
                ->size(),
            0u);

  // Bucket names are matched exactly, so the capital letter is enough for a refusal.
  EXPECT_EQ(service_.aggregate_metrics(at(0, 0), at(1, 0), "Hour").error(),
            MetricError::invalid_input("bucket must be 'hour' or 'day'"));
  EXPECT_EQ(
      service_.results_by_feature(" ", std::nullopt, std::nullopt, at(0, 0), at(1, 0)).error(),
      MetricError::invalid_input("feature_key is required"));
}

TEST_F(MetricsTest, HourlyRunsKeepTheWholeFiguresOfTheirOldestHour) {
  add_metric("score", MetricType::Numeric);
  // Two events on either side of 10:30, so a run that started at the half hour would see only the
  // second one.
  auto early = event("score", 1);
  early.timestamp = at(10, 10);
  auto late = event("score", 3);
  late.timestamp = at(10, 50);
  ASSERT_TRUE(service_.track_events(team_, {early, late}));

  ManualClock clock(at(11, 5));
  scheduler::aggregate_recent_metrics(service_, clock);
  // A day later the window reaches back into 10:00 of the first day: the run must take the
  // whole hour, not only its part after 10:30.
  clock.set(at(10, 30) + hours(24));
  // Now is 10:30 on the next day. Going back 24 hours gives 10:30, which is then rounded down to
  // 10:00.
  EXPECT_EQ(scheduler::metrics_aggregation_window(clock.now()),
            (scheduler::MetricsAggregationWindow{at(10, 0), at(10, 30) + hours(24)}));
  scheduler::aggregate_recent_metrics(service_, clock);
  // Both events count: two samples with the sum 1 + 3 = 4. Because a run replaces its buckets,
  // starting at 10:30 would have overwritten the first run's figures with "1 3".
  EXPECT_EQ(scalar("SELECT sample_size || ' ' || sum_value FROM metric_aggregations"), "2 4");

  // The task runs at once and then hourly, and says so when it starts.
  const auto task = scheduler::metrics_aggregator_task(service_.rebind());
  EXPECT_EQ(task.start_message, "Starting metrics aggregator with interval 3600s");
  // Must agree with the 3600 seconds named in the start message.
  EXPECT_EQ(task.period, hours(1));
  EXPECT_EQ(task.first_delay, steady_clock::duration::zero());
}

}  // namespace
}  // namespace quorvel::metrics_test
