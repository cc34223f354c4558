// Signing secrets against the real schema: the start-up set-up (sealing, creation, concurrent
// starts, no key), reading rows through the opening rule, rotation with its verification grace,
// and emergency deactivation.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/secret_box.hpp"
#include "database/identity/jwt_secret.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/identity/jwt_secret.hpp"
#include "support/encryption_keys.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_database.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::jwt_secret_test {
namespace {

using crypto::EncryptionKey;
using db::JwtSecret;
using db::JwtSecretRepository;
using logic::JwtSecretLogic;

EncryptionKey make_key(std::uint8_t seed) { return testing::make_test_key(seed); }

// Two different keys: most tests run the logic with the first, and the second stands for a key
// that was changed, under which nothing sealed by the first can be opened.
const EncryptionKey kKey = make_key(1);
const EncryptionKey kOtherKey = make_key(101);

// The grace handed to the logic under test. The rotation test probes it at 29 and at 30 minutes,
// so those SQL intervals must change together with this value.
constexpr auto kGrace = std::chrono::minutes(30);

// One jwt_secrets row as stored.
struct StoredRow {
  Uuid id;
  // The raw column text, not opened: either clear, or sealed and then starting with "aes:".
  std::string secret;
  bool is_active = false;
  bool has_deactivated_at = false;
  bool has_revoked_at = false;
};

// GoogleTest builds a new fixture object for each test, so each one starts with its own migrated
// database and a pool connected to it. The helpers read and write the tables directly, which keeps
// the checks independent of the repository.
class JwtSecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = db::Pool::connect(db_.url());
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an empty
    // pool_.
    ASSERT_TRUE(pool) << pool.error().message();
    pool_ = *pool;
  }

  void run(std::string_view sql) { ASSERT_TRUE(pool_->exec(sql)) << sql; }

  // Passing no key builds the logic of a process without one. The tests that do so first skip
  // themselves if the process does have a key.
  JwtSecretLogic logic_with(std::optional<EncryptionKey> key) const {
    return JwtSecretLogic(JwtSecretRepository(pool_, std::move(key)), kGrace);
  }
  static bool process_has_key() { return testing::process_has_encryption_key(); }

  // The id is chosen here and returned because a sealed value is tied to the id of its row.
  // created_at is pasted into the statement as SQL, not bound as a parameter, so that an
  // expression such as "now() - interval '2 days'" is evaluated by the database. Pass nothing but
  // fixed expressions.
  Uuid insert_row(std::string_view stored, bool active, std::string_view created_at = "now()") {
    const Uuid id = Uuid::v4();
    EXPECT_TRUE(pool_->exec(
        "INSERT INTO jwt_secrets (id, secret, is_active, created_at) VALUES ($1, $2, $3, " +
            std::string(created_at) + ")",
        id, stored, active));
    return id;
  }

  // Gives the oldest row first. Deactivation and revocation are reduced to whether a time is set,
  // which is all that the callers compare.
  std::vector<StoredRow> rows() const {
    std::vector<StoredRow> out;
    auto result = pool_->exec(
        "SELECT id, secret, is_active, deactivated_at IS NOT NULL, revoked_at IS NOT NULL "
        "FROM jwt_secrets ORDER BY created_at");
    EXPECT_TRUE(result);
    // EXPECT_TRUE records the failure but does not stop, so this return prevents reading a failed
    // result.
    if (!result) return out;
    for (const auto& row : *result) {
      out.push_back({*Uuid::parse(row[0].c_str()), row[1].c_str(), row[2].as<bool>(),
                     row[3].as<bool>(), row[4].as<bool>()});
    }
    return out;
  }

  // Reads the table again on each call, so a test sees the state at that moment. The row is
  // returned as a copy, and an id that is not in the table gives an empty optional.
  std::optional<StoredRow> row_by_id(const Uuid& id) const {
    for (auto& row : rows()) {
      if (row.id == id) return row;
    }
    return std::nullopt;
  }

  std::size_t active_count() const {
    std::size_t count = 0;
    for (const auto& row : rows()) count += row.is_active ? 1 : 0;
    return count;
  }

  // A user with one access-token record and one refresh token, both unrevoked.
  void add_session() {
    // The new id feeds the username, the email and both token hashes, so a test can add several
    // sessions without collisions. The username takes the first eight characters of the id after a
    // "u".
    const Uuid user = Uuid::v4();
    ASSERT_TRUE(
        pool_->exec("INSERT INTO users (id, username, password_hash, first_name, last_name, email) "
                    "VALUES ($1, $2, 'x', 'A', 'B', $3)",
                    user, "u" + user.to_string().substr(0, 8), user.to_string() + "@example.com"));
    ASSERT_TRUE(
        pool_->exec("INSERT INTO jwt_tokens (user_id, token_hash, expires_at, session_started_at) "
                    "VALUES ($1, $2, now() + interval '1 hour', now())",
                    user, "hash-" + user.to_string()));
    ASSERT_TRUE(
        pool_->exec("INSERT INTO refresh_tokens (id, user_id, family_id, token_hash, expires_at, "
                    "session_started_at) VALUES ($1, $2, $3, $4, now() + interval '1 day', now())",
                    Uuid::v4(), user, Uuid::v4(), "refresh-" + user.to_string()));
  }

  // Returns the first column of the first row. A failed query is recorded as a test failure and
  // gives -1, which no COUNT can return.
  std::int64_t count(std::string_view sql) const {
    auto result = pool_->exec(sql);
    EXPECT_TRUE(result) << sql;
    return result ? (*result)[0][0].as<std::int64_t>() : -1;
  }

  // Declared before the pool, because members are destroyed in reverse order: the connections are
  // let go before the database object that they point to.
  testing::MigratedDatabase db_;
  std::shared_ptr<db::Pool> pool_;
};

std::string fresh_value() { return *db::generate_secret_bytes(); }

TEST(JwtSecretValueTest, GeneratedValuesAre44CharactersOfBase64AndDiffer) {
  const std::string a = fresh_value();
  const std::string b = fresh_value();
  // This is the base64 length of 32 bytes: ten groups of 3 bytes give 40 characters, and the
  // remaining 2 bytes give 4 more, the last of which is the padding sign checked next.
  EXPECT_EQ(a.size(), 44u);
  EXPECT_EQ(a.back(), '=');
  EXPECT_NE(a, b);
  // A usable value: the opening rule accepts it as a clear secret.
  EXPECT_EQ(crypto::open_jwt_secret(a, Uuid::v4(), nullptr), a);
}

TEST_F(JwtSecretTest, EnsureCreatesOneSealedSecretAndLaterStartsKeepIt) {
  testing::LogCapture logs;
  const auto logic = logic_with(kKey);

  auto first = logic.ensure_active_secret();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 44u);
  EXPECT_TRUE(logs.contains(spdlog::level::warn, "No active JWT secret found, generating new one"));
  EXPECT_TRUE(
      logs.contains(spdlog::level::info, "Generated new JWT secret for application startup"));

  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].is_active);
  ASSERT_TRUE(stored[0].secret.starts_with("aes:")) << "written in clear";
  // Opens the raw column text with the id of its row, which shows that the value handed to the
  // caller is the one that was stored.
  EXPECT_EQ(crypto::open_jwt_secret(stored[0].secret, stored[0].id, &kKey), *first);
  // Sealed for its own row: under another id it does not open.
  EXPECT_EQ(crypto::open_jwt_secret(stored[0].secret, Uuid::v4(), &kKey), std::nullopt);

  // Drops the messages of the first start, so the count below covers the second one alone.
  logs.clear();
  auto second = logic.ensure_active_secret();
  ASSERT_TRUE(second) << second.error().message();
  // A later start must return the existing value; a new one would make tokens signed before the
  // restart fail to verify.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(logs.count("Found existing active JWT secret"), 1u);
  EXPECT_EQ(rows().size(), 1u);

  auto active = logic.get_active_secret();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->value, *first);
  EXPECT_EQ(active->id, stored[0].id);
}

TEST_F(JwtSecretTest, ConcurrentStartsEndWithExactlyOneActiveSecret) {
  // A second pool gives the other start its own connections, as a second server process would
  // have.
  auto other_pool = db::Pool::connect(db_.url());
  ASSERT_TRUE(other_pool);
  const JwtSecretLogic a(JwtSecretRepository(pool_, kKey), kGrace);
  const JwtSecretLogic b(JwtSecretRepository(*other_pool, kKey), kGrace);

  for (int round = 0; round < 5; ++round) {
    // An empty table makes both starts want to create a secret, which is the race under test. Five
    // rounds give the threads more chances to overlap.
    run("DELETE FROM jwt_secrets");
    // Both results begin as errors, so a thread that never stored its outcome fails the assertions
    // below.
    Result<std::string> from_a = fail(ServiceError::invalid_input("not run"));
    Result<std::string> from_b = from_a;
    std::thread ta([&] { from_a = a.ensure_active_secret(); });
    std::thread tb([&] { from_b = b.ensure_active_secret(); });
    // Each thread writes its own variable, and both are read only after the joins, so the results
    // need no lock.
    ta.join();
    tb.join();
    ASSERT_TRUE(from_a) << from_a.error().message();
    ASSERT_TRUE(from_b) << from_b.error().message();
    // The start that comes second must return the secret of the first, not one of its own that was
    // never stored as active.
    EXPECT_EQ(*from_a, *from_b);
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_EQ(active_count(), 1u);
  }
}

TEST_F(JwtSecretTest, FirstStartWithKeySealsClearRowsOfOlderVersions) {
  const std::string active_value = fresh_value();
  const std::string old_value = fresh_value();
  const Uuid old_id = insert_row(old_value, false, "now() - interval '2 days'");
  const Uuid empty_id = insert_row("", false, "now() - interval '1 day'");
  const Uuid active_id = insert_row(active_value, true);

  testing::LogCapture logs;
  auto ensured = logic_with(kKey).ensure_active_secret();
  ASSERT_TRUE(ensured) << ensured.error().message();
  // Tokens signed before keep verifying: the value is unchanged.
  EXPECT_EQ(*ensured, active_value);
  // The count covers inactive rows and the empty value as well, not just the active secret.
  EXPECT_EQ(logs.count("Sealed 3 JWT signing secret(s) with QUORVEL_ENCRYPTION_KEY"), 1u);
  EXPECT_EQ(logs.count("Found existing active JWT secret"), 1u);

  const auto stored = rows();
  ASSERT_EQ(stored.size(), 3u);
  for (const auto& row : stored) EXPECT_TRUE(row.secret.starts_with("aes:")) << row.id.to_string();
  // Each value opens only with the id of its own row, so the rows must have been sealed one by one
  // under their ids.
  EXPECT_EQ(crypto::open_jwt_secret(row_by_id(active_id)->secret, active_id, &kKey), active_value);
  EXPECT_EQ(crypto::open_jwt_secret(row_by_id(old_id)->secret, old_id, &kKey), old_value);
  // An empty value stays unusable once sealed.
  EXPECT_EQ(crypto::open_jwt_secret(row_by_id(empty_id)->secret, empty_id, &kKey), std::nullopt);

  logs.clear();
  ASSERT_TRUE(logic_with(kKey).ensure_active_secret());
  // Sealing happens once: on the second start the rows already carry the "aes:" form and must not
  // be sealed over again.
  EXPECT_EQ(logs.count("Sealed 3 JWT signing secret(s) with QUORVEL_ENCRYPTION_KEY"), 0u);
}

struct NoKeyCase {
  // Used as the suffix of the generated test name, so it has to be unique among the cases and made
  // of letters and digits.
  std::string name;
  std::optional<std::string> active_stored;  // the active row's stored text; none: empty table
};

class JwtSecretNoKeyTest : public JwtSecretTest, public ::testing::WithParamInterface<NoKeyCase> {};

// Without a key no new secret may be written, so start-up must fail whenever the active secret
// is missing or unusable, and leave the table as it was.
TEST_P(JwtSecretNoKeyTest, StartWithoutKeyAndWithoutUsableSecretFails) {
  if (process_has_key()) GTEST_SKIP() << "QUORVEL_ENCRYPTION_KEY is set for this process";
  const auto& param = GetParam();
  if (param.active_stored) insert_row(*param.active_stored, true);
  // Taken after the optional insert, so the comparison at the end shows only what the start itself
  // changed.
  const auto before = rows();

  auto ensured = logic_with(std::nullopt).ensure_active_secret();
  ASSERT_FALSE(ensured);
  // The same error is expected for an empty table and for an unusable secret, since in both cases
  // a new secret would be needed and could not be sealed.
  EXPECT_EQ(ensured.error().kind(), ErrorKind::EncryptionKeyMissing);
  EXPECT_EQ(ensured.error().message(), "QUORVEL_ENCRYPTION_KEY is not configured");

  const auto after = rows();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].secret, before[i].secret);
    EXPECT_EQ(after[i].is_active, before[i].is_active);
  }
}

// The sealed case has nothing to open it with. The three clear values fail the opening rule in
// different ways: empty, too short, and of the right length of 44 but not base64, so a length
// check alone would let the last one through.
INSTANTIATE_TEST_SUITE_P(
    Cases, JwtSecretNoKeyTest,
    ::testing::Values(NoKeyCase{"EmptyTable", std::nullopt},
                      NoKeyCase{"SealedActive",
                                "aes:" + *crypto::seal(kKey, fresh_value(), "jwt_secrets:x")},
                      NoKeyCase{"EmptyClearActive", ""}, NoKeyCase{"ShortClearActive", "abc"},
                      NoKeyCase{"ClearActiveNotBase64", std::string(44, '*')}),
    [](const auto& info) { return info.param.name; });

TEST_F(JwtSecretTest, StartWithoutKeyStillReadsAUsableClearSecretAndWarns) {
  if (process_has_key()) GTEST_SKIP() << "QUORVEL_ENCRYPTION_KEY is set for this process";
  const std::string value = fresh_value();
  insert_row(value, true);
  // An inactive clear row, which raises the number in the warning to 2: the message counts all
  // clear secrets, not just the active one.
  insert_row(fresh_value(), false, "now() - interval '1 day'");

  testing::LogCapture logs;
  auto ensured = logic_with(std::nullopt).ensure_active_secret();
  ASSERT_TRUE(ensured) << ensured.error().message();
  EXPECT_EQ(*ensured, value);
  EXPECT_TRUE(logs.contains(
      spdlog::level::warn,
      "QUORVEL_ENCRYPTION_KEY is not set or not valid: 2 JWT signing secret(s) are stored in "
      "clear text. Set the key to seal them at the next start."));
  for (const auto& row : rows()) EXPECT_FALSE(row.secret.starts_with("aes:"));

  // Nor does a rotation or a direct store write a clear secret.
  JwtSecretRepository repository(pool_);
  // Called on the repository itself, so the refusal is shown to hold below the logic layer too.
  auto stored = repository.generate_secret(std::nullopt);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind(), ErrorKind::EncryptionKeyMissing);
  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  auto rotated = logic_with(std::nullopt).rotate_secret_in_tx(*tx, std::nullopt);
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.error().kind(), ErrorKind::EncryptionKeyMissing);
  // Even committed, the refused rotation has changed nothing.
  ASSERT_TRUE(tx->commit());
  // The counts show that the refusal came without an insert and without switching the old secret
  // off. Had the old one been deactivated first, the commit would have left nothing to sign with.
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(active_count(), 1u);
}

TEST_F(JwtSecretTest, StartReplacesAnActiveSecretThatCannotBeOpenedAndEndsEverySession) {
  // Leaves an active secret sealed under a different key, as if the key had been changed between
  // two starts.
  const auto other = JwtSecretRepository(pool_, kOtherKey).generate_secret(std::nullopt);
  ASSERT_TRUE(other);
  add_session();
  add_session();

  testing::LogCapture logs;
  const auto logic = logic_with(kKey);
  auto ensured = logic.ensure_active_secret();
  ASSERT_TRUE(ensured) << ensured.error().message();
  EXPECT_NE(*ensured, *other->secret);
  // The usual message for an empty table must not appear here, because this replacement has
  // another cause and ends the sessions.
  EXPECT_EQ(logs.count("No active JWT secret found, generating new one"), 0u);
  // The numbers come from the two add_session calls, each of which adds one access token and one
  // refresh token. The id in the text is that of the row that could not be opened.
  EXPECT_TRUE(logs.contains(
      spdlog::level::err,
      "The active JWT signing secret " + other->id.to_string() +
          " cannot be decrypted (QUORVEL_ENCRYPTION_KEY is missing or different, or the stored "
          "value was changed); generated a new one and revoked 2 access token(s) and 2 refresh "
          "token(s). Every user must sign in again."));

  // The unreadable row is kept and merely deactivated, so the table still shows which secret was
  // replaced.
  auto old_row = row_by_id(other->id);
  ASSERT_TRUE(old_row);
  EXPECT_FALSE(old_row->is_active);
  EXPECT_TRUE(old_row->has_deactivated_at);
  EXPECT_EQ(active_count(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jwt_tokens WHERE NOT is_revoked"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM refresh_tokens WHERE revoked_at IS NULL"), 0);
  auto active = logic.get_active_secret_value();
  ASSERT_TRUE(active);
  EXPECT_EQ(*active, *ensured);
}

TEST_F(JwtSecretTest, RowsAreReadThroughTheOpeningRule) {
  const JwtSecretRepository repository(pool_, kKey);
  auto sealed = repository.generate_secret(std::nullopt);
  ASSERT_TRUE(sealed);
  // store returns the clear value although the sealed form was written; reading agrees.
  ASSERT_TRUE(sealed->secret);
  EXPECT_TRUE(row_by_id(sealed->id)->secret.starts_with("aes:"));
  // Looking up an id gives two layers: whether the query worked, and whether the row exists.
  // Whether its value could be opened is a third question, answered by the optional secret inside
  // the record.
  auto read = repository.get_by_id(sealed->id);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, *sealed);

  // A sealed value copied to another row does not open there.
  const Uuid copy = insert_row(row_by_id(sealed->id)->secret, false, "now() - interval '1 hour'");
  // The creation times are an hour apart, so the order expected from list_all further down is
  // fixed.
  const Uuid clear = insert_row(fresh_value(), false, "now() - interval '2 hours'");
  const Uuid broken = insert_row("aes:not-base64", false, "now() - interval '3 hours'");

  auto copied = repository.get_by_id(copy);
  ASSERT_TRUE(copied && *copied);
  // The row is found, but its value is empty: the sealed text belongs to the id it was copied
  // from.
  EXPECT_EQ((*copied)->secret, std::nullopt);
  EXPECT_EQ((*repository.get_by_id(broken))->secret, std::nullopt);
  EXPECT_TRUE((*repository.get_by_id(clear))->secret);
  // Under another key nothing sealed opens; the clear row still reads.
  const JwtSecretRepository other(pool_, kOtherKey);
  EXPECT_EQ((*other.get_by_id(sealed->id))->secret, std::nullopt);

  auto unknown = repository.get_by_id(Uuid::v4());
  ASSERT_TRUE(unknown);
  // An unknown id is an empty optional, unlike a row that exists but cannot be opened.
  EXPECT_FALSE(*unknown);

  auto all = repository.list_all();
  ASSERT_TRUE(all);
  std::vector<Uuid> order;
  for (const auto& secret : *all) order.push_back(secret.id);
  // Newest first, and the rows that cannot be opened are listed along with the others instead of
  // being dropped.
  EXPECT_EQ(order, (std::vector<Uuid>{sealed->id, copy, clear, broken}));

  const auto logic = logic_with(kOtherKey);
  testing::LogCapture logs;
  // Unlike a start, this read does not replace a secret that it cannot open. The caller gets the
  // same general error as when there is no active secret, and the real cause is told only in the
  // log.
  auto unreadable = logic.get_active_secret();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), ServiceError::invalid_input("No active JWT secret available"));
  EXPECT_TRUE(logs.contains(spdlog::level::err, "The active JWT secret " + sealed->id.to_string() +
                                                    " cannot be decrypted with "
                                                    "QUORVEL_ENCRYPTION_KEY"));
}

// Starts each test with one active secret made by a normal start, whose value and id are
// remembered, and with a user to rotate as. Tests can then tell the first secret from those made
// later.
class JwtSecretRotationTest : public JwtSecretTest {
 protected:
  void SetUp() override {
    // Has to come first: it opens the pool that the logic and the insert below use.
    JwtSecretTest::SetUp();
    logic_.emplace(logic_with(kKey));
    auto first = logic().ensure_active_secret();
    ASSERT_TRUE(first);
    first_value_ = *first;
    first_id_ = logic().get_active_secret()->id;
    user_ = Uuid::v4();
    ASSERT_TRUE(
        pool_->exec("INSERT INTO users (id, username, password_hash, first_name, last_name, email) "
                    "VALUES ($1, 'admin', 'x', 'A', 'B', 'admin@example.com')",
                    user_));
  }

  // Commits before returning, because the checks that follow read through the pool, outside this
  // transaction, and would not see uncommitted rows.
  logic::Rotation rotate() {
    auto tx = pool_->begin();
    EXPECT_TRUE(tx);
    auto rotated = logic().rotate_secret_in_tx(*tx, user_);
    EXPECT_TRUE(rotated) << rotated.error().message();
    EXPECT_TRUE(tx->commit());
    return *rotated;
  }

  // An error and a secret that may not verify both come back as empty, but an error also fails the
  // test, so an empty result in a passing test means that the secret was refused.
  std::optional<std::string> verifying(std::optional<Uuid> kid) {
    auto secret = logic().get_verification_secret(kid);
    EXPECT_TRUE(secret);
    return secret ? *secret : std::nullopt;
  }

  const JwtSecretLogic& logic() const { return *logic_; }

  // Optional because the logic is built from pool_, which is not connected until SetUp runs.
  std::optional<JwtSecretLogic> logic_;
  std::string first_value_;
  Uuid first_id_;
  Uuid user_;
};

TEST_F(JwtSecretRotationTest, RotationReplacesTheActiveSecretAndKeepsTheOldOneForTheGrace) {
  const auto rotation = rotate();
  EXPECT_EQ(rotation.previous_secret_id, first_id_);
  EXPECT_EQ(rotation.secret.created_by, user_);
  EXPECT_TRUE(rotation.secret.is_active);
  ASSERT_TRUE(rotation.secret.secret);
  const std::string new_value = *rotation.secret.secret;
  EXPECT_NE(new_value, first_value_);
  // The caller received the clear value above, while the table holds the sealed form.
  EXPECT_TRUE(row_by_id(rotation.secret.id)->secret.starts_with("aes:"));
  EXPECT_EQ(active_count(), 1u);

  auto active = logic().get_active_secret();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->id, rotation.secret.id);
  // Takes the clear value, not the id, so the old value must be refused although its row still
  // exists.
  EXPECT_EQ(*logic().is_active_secret(new_value), true);
  EXPECT_EQ(*logic().is_active_secret(first_value_), false);

  // The new secret verifies by its id and for tokens without kid; the old one only by its id.
  EXPECT_EQ(verifying(rotation.secret.id), new_value);
  EXPECT_EQ(verifying(std::nullopt), new_value);
  EXPECT_EQ(verifying(first_id_), first_value_);
  // An id that matches no row is no error; it just gives nothing to verify with.
  EXPECT_EQ(verifying(Uuid::v4()), std::nullopt);

  // The grace runs from deactivated_at for exactly the access-token lifetime.
  run("UPDATE jwt_secrets SET deactivated_at = now() - interval '29 minutes' WHERE is_active = "
      "false");
  // At 29 minutes the old secret is still inside the grace of 30.
  EXPECT_EQ(verifying(first_id_), first_value_);
  run("UPDATE jwt_secrets SET deactivated_at = now() - interval '30 minutes' WHERE is_active = "
      "false");
  // By the time of this read the age is 30 minutes plus the moment between the two statements, so
  // the limit has just been passed.
  EXPECT_EQ(verifying(first_id_), std::nullopt);
}

TEST_F(JwtSecretRotationTest, InactiveSecretsWithoutGraceVerifyNothing) {
  rotate();
  // Revoked inside its grace.
  run("UPDATE jwt_secrets SET revoked_at = now() WHERE is_active = false");
  // The deactivation time is still recent, so it is the revocation alone that ends the grace.
  EXPECT_EQ(verifying(first_id_), std::nullopt);
  // Deactivated before deactivation times were recorded.
  run("UPDATE jwt_secrets SET revoked_at = NULL, deactivated_at = NULL WHERE is_active = false");
  // With no deactivation time the end of the grace cannot be worked out, and the secret is refused
  // instead of being accepted without limit.
  EXPECT_EQ(verifying(first_id_), std::nullopt);
}

// Forces a fixed order in place of a race: the first rotation holds its transaction open, the
// second is seen waiting on a lock, and only then does the first commit.
TEST_F(JwtSecretRotationTest, ConcurrentRotationsLeaveOneActiveSecret) {
  auto other_pool = db::Pool::connect(db_.url());
  ASSERT_TRUE(other_pool);
  const JwtSecretLogic other(JwtSecretRepository(*other_pool, kKey), kGrace);

  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  auto first = logic().rotate_secret_in_tx(*tx, user_);
  ASSERT_TRUE(first);

  Result<logic::Rotation> second = fail(ServiceError::invalid_input("not run"));
  std::thread waiting([&] {
    // The second rotation needs its own transaction on its own pool, as one transaction cannot
    // wait for itself. A failed assertion in here ends the thread's function, not the test.
    auto other_tx = (*other_pool)->begin();
    ASSERT_TRUE(other_tx);
    second = other.rotate_secret_in_tx(*other_tx, user_);
    if (second) {
      ASSERT_TRUE(other_tx->commit());
    }
  });
  // Commit only once the second rotation is queued behind the first one's row lock.
  while (count("SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
               "datname = current_database()") == 0) {
    // The query looks at the current database only, so a lock wait in another database on the same
    // server cannot end the loop early.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Releases the row lock, which lets the waiting rotation go on. Joining before this commit would
  // block for good.
  ASSERT_TRUE(tx->commit());
  waiting.join();

  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(first->previous_secret_id, first_id_);
  // It waited on the row that the first rotation replaced, which is no longer active.
  EXPECT_EQ(second->previous_secret_id, std::nullopt);
  EXPECT_EQ(active_count(), 1u);
  // The later rotation wins: its secret is the active one, and the secret of the first rotation
  // has been switched off again.
  EXPECT_EQ(logic().get_active_secret()->id, second->secret.id);
}

TEST_F(JwtSecretRotationTest, DeactivateAllEndsEverySessionButKeepsSignInPossible) {
  const auto rotation = rotate();
  // Whole microseconds since the epoch, so the time can be compared exactly as an integer. After
  // one rotation a single row is inactive, the first secret, so the query returns just its time.
  const auto deactivated_before = count(
      "SELECT (EXTRACT(EPOCH FROM deactivated_at) * 1000000)::bigint FROM jwt_secrets WHERE "
      "is_active = false");
  add_session();

  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  auto done = logic().deactivate_all_in_tx(*tx, user_);
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_TRUE(tx->commit());

  // Two secrets are revoked: the one from SetUp, still inside its grace, and the active one from
  // the rotation. The fresh secret is not part of the count.
  EXPECT_EQ(done->revoked_secrets, 2u);
  EXPECT_EQ(done->revoked_access_tokens, 1u);
  EXPECT_EQ(done->revoked_refresh_tokens, 1u);
  ASSERT_TRUE(done->fresh_secret);
  ASSERT_TRUE(done->fresh_secret->secret);

  // A new login can be signed at once, with a secret nobody held before.
  auto active = logic().get_active_secret();
  ASSERT_TRUE(active) << active.error().message();
  EXPECT_EQ(active->id, done->fresh_secret->id);
  EXPECT_EQ(active->value, *done->fresh_secret->secret);
  // The active value must differ from both earlier ones, or tokens signed with a revoked secret
  // would verify again.
  EXPECT_NE(active->value, first_value_);
  EXPECT_NE(active->value, *rotation.secret.secret);
  EXPECT_TRUE(row_by_id(active->id)->secret.starts_with("aes:"));
  EXPECT_EQ(active_count(), 1u);

  // Every old secret is revoked: the one in its grace stops verifying at once, and keeps the
  // time it was deactivated.
  EXPECT_EQ(verifying(first_id_), std::nullopt);
  EXPECT_EQ(verifying(rotation.secret.id), std::nullopt);
  EXPECT_TRUE(row_by_id(first_id_)->has_revoked_at);
  EXPECT_TRUE(row_by_id(rotation.secret.id)->has_revoked_at);
  // The fresh secret has to be left out of the revocation, otherwise nobody could sign in after
  // it.
  EXPECT_FALSE(row_by_id(active->id)->has_revoked_at);
  EXPECT_EQ(count("SELECT (EXTRACT(EPOCH FROM deactivated_at) * 1000000)::bigint FROM "
                  "jwt_secrets WHERE id = '" +
                  first_id_.to_string() + "'"),
            deactivated_before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jwt_tokens WHERE NOT is_revoked"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM refresh_tokens WHERE revoked_at IS NULL"), 0);

  // The next start finds the fresh secret.
  auto ensured = logic().ensure_active_secret();
  ASSERT_TRUE(ensured);
  // The start must keep the fresh secret; another replacement here would end the sessions opened
  // since the deactivation.
  EXPECT_EQ(*ensured, active->value);
}

TEST_F(JwtSecretRotationTest, RevokingEverySecretAloneLeavesNothingToSignWith) {
  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  // The lower-level step by itself: it revokes and creates no replacement, which
  // deactivate_all_in_tx adds on top.
  auto revoked = db::revoke_all_secrets_in_tx(*tx);
  ASSERT_TRUE(revoked);
  // Only the secret created by SetUp exists, as this test does not rotate.
  EXPECT_EQ(*revoked, 1u);
  ASSERT_TRUE(tx->commit());

  testing::LogCapture logs;
  auto active = logic().get_active_secret();
  ASSERT_FALSE(active);
  EXPECT_EQ(active.error(), ServiceError::invalid_input("No active JWT secret available"));
  EXPECT_TRUE(logs.contains(spdlog::level::err,
                            "No active JWT secret found and application should have one"));
  EXPECT_EQ(*logic().is_active_secret(first_value_), false);
  // Without a key id the active secret would be used. As there is none, the result is empty and
  // not an error.
  EXPECT_EQ(verifying(std::nullopt), std::nullopt);

  // A start after it creates a fresh secret.
  auto ensured = logic().ensure_active_secret();
  ASSERT_TRUE(ensured);
  // The revoked secret must not be taken up again by the next start.
  EXPECT_NE(*ensured, first_value_);
}

}  // namespace
}  // namespace quorvel::jwt_secret_test
