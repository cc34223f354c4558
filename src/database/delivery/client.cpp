/*
 * Reads and writes client rows in the clients table, and the origins of Web clients in
 * client_web_origins, and makes the API keys whose digests those rows store. The ClientRepository
 * methods work on the shared pool, and those that need several writes open and commit their own
 * transaction; the functions that take a Tx run on the caller's transaction and leave the commit
 * to it. Either way a statement's answer goes through the error mapping, is decoded into an
 * SdkClient, and then has its origins attached from the row, from a query for one client, or from
 * one query for a whole list. A Web client ends up with a list, possibly empty, and a Backend
 * client with none. The plain key exists only in memory: statements are given its SHA-256 digest.
 */
#include "database/delivery/client.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <unordered_map>
#include <utility>

#include "crypto/hash.hpp"
#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/failure.hpp"
#include "database/pool.hpp"
#include "database/query_builder.hpp"
#include "database/transaction.hpp"

namespace quorvel::db {
namespace {

// The position in this string is the drawn index: 0 gives A, 26 gives a, 52 gives 0 and 61 gives
// 9.
constexpr std::string_view kApiKeyAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// random_alphanumeric_48 draws six bits, 0 to 63, so the alphabet may not grow past 64 characters
// without a wider draw; the comment there also counts on exactly 62.
static_assert(kApiKeyAlphabet.size() == 62);

// Bounds the loop in generate_unique_api_key, so that a run of digests already in use ends in an
// error instead of querying forever.
constexpr int kApiKeyAttempts = 10;

// Every statement that answers client rows selects these, in this order.
constexpr std::string_view kClientColumns =
    "id, team_id, environment_id, name, description, enabled, client_type, api_key_hash";

// A Web client's origins come with the row, so a lookup costs one round trip; a Backend
// client's are never read.
const std::string kClientByIdSql = fmt::format(R"(
  SELECT {},
         CASE WHEN client_type = 'Web' THEN
           ARRAY(SELECT o.origin FROM client_web_origins o
                  WHERE o.client_id = clients.id ORDER BY o.origin)
         END AS web_origins
  FROM clients WHERE id = $1)",
                                               kClientColumns);

// The same row and origins as the lookup by id, found by the key's digest instead. Both must keep
// the column name web_origins, which the decoding reads.
const std::string kClientByKeyHashSql = fmt::format(R"(
  SELECT {},
         CASE WHEN client_type = 'Web' THEN
           ARRAY(SELECT o.origin FROM client_web_origins o
                  WHERE o.client_id = clients.id ORDER BY o.origin)
         END AS web_origins
  FROM clients WHERE api_key_hash = $1)",
                                                    kClientColumns);

// Whether an enabled Web client lists the origin: the browser's preflight carries no key, so
// it can only be told whether some client would take a request from there.
constexpr std::string_view kWebOriginListedSql = R"(
  SELECT EXISTS(
    SELECT 1 FROM client_web_origins o JOIN clients c ON c.id = o.client_id
    WHERE o.origin = $1 AND c.enabled AND c.client_type = 'Web') AS listed)";

// The row lock lasts until the transaction ends, so this has to run inside one, and before the
// values to be merged are read.
const std::string kLockClientSql =
    fmt::format("SELECT {} FROM clients WHERE id = $1 FOR UPDATE", kClientColumns);

// EXISTS answers exactly one row with one boolean, which is the shape client_exists_answer reads.
constexpr std::string_view kApiKeyDigestUsedSql =
    "SELECT EXISTS(SELECT 1 FROM clients WHERE api_key_hash = $1) AS exists";

constexpr std::string_view kClientNameUsedSql =
    "SELECT EXISTS(SELECT 1 FROM clients WHERE team_id = $1 AND name = $2) AS exists";

// RETURNING answers the stored row in the same columns as the selects, so client_from_row decodes
// it without a second query.
const std::string kInsertClientSql = fmt::format(R"(
  INSERT INTO clients (id, team_id, environment_id, name, description, enabled, client_type,
                       api_key_hash)
  VALUES ($1, $2, $3, $4, $5, $6, $7, $8)
  RETURNING {})",
                                                 kClientColumns);

// Team, environment and key digest are not in the SET list, so an update cannot change them. An
// unknown id returns no row, which one_client turns into NotFound.
const std::string kUpdateClientSql = fmt::format(R"(
  UPDATE clients SET name = $1, description = $2, enabled = $3, client_type = $4 WHERE id = $5
  RETURNING {})",
                                                 kClientColumns);

constexpr std::string_view kDeleteClientSql = "DELETE FROM clients WHERE id = $1";

constexpr std::string_view kInsertOriginSql =
    "INSERT INTO client_web_origins (id, client_id, origin) VALUES ($1, $2, $3)";

constexpr std::string_view kDeleteOriginsSql =
    "DELETE FROM client_web_origins WHERE client_id = $1";

// Sorted like the arrays of the single lookups, so a client's origins come in the same order
// whichever way it was read.
constexpr std::string_view kOriginsOfClientSql =
    "SELECT origin FROM client_web_origins WHERE client_id = $1 ORDER BY origin";

// Fetches the origins of many clients in one round trip. Sorting by origin within a client lets
// the rows be appended to each list as they come.
constexpr std::string_view kOriginsOfClientsSql = R"(
  SELECT client_id, origin FROM client_web_origins
  WHERE client_id = ANY($1::uuid[]) ORDER BY client_id, origin)";

// The heads of the assembled list statements; the team id is bound right after them.
const std::string kClientListHead =
    fmt::format("SELECT {} FROM clients WHERE team_id = ", kClientColumns);
// The window count is taken after the WHERE but before LIMIT and OFFSET, so each returned row
// carries the full filtered total. With 45 matches, limit 20 and offset 40, five rows come back
// and each says 45; at offset 60 there is no row, and so no total.
const std::string kClientWindowHead = fmt::format(
    "SELECT {}, COUNT(*) OVER() AS total_count FROM clients WHERE team_id = ", kClientColumns);
constexpr std::string_view kClientCountHead = "SELECT COUNT(*) FROM clients WHERE team_id = ";

constexpr std::string_view kClientNameTaken = "Client with same name in team";
constexpr std::string_view kApiKeyExhausted = "Failed to generate unique API key";

// Random bytes from OpenSSL's per-thread generator, seeded and reseeded from the operating
// system. It does not fail once the process runs; if it ever did, handing out a guessable key
// would be worse than stopping.
void fill_client_key_random(void* data, std::size_t size) {
  // OpenSSL reports success with exactly 1; 0 and negative values are both failures. The size is
  // narrowed to int, so a buffer must stay below 2 GiB; the key generator asks for 256 bytes.
  if (RAND_priv_bytes(static_cast<unsigned char*>(data), static_cast<int>(size)) != 1) {
    std::abort();
  }
}

// Failures of the statements that the shared mapping does not convert (counts): logged once and
// passed on as DatabaseError.
ServiceError plain_client_failure(const ServiceError& failure) {
  // Only a DatabaseError carries a database failure worth logging here; other kinds go back
  // unchanged and unlogged.
  if (failure.kind() == ErrorKind::DatabaseError) log_failure(failure.database_failure());
  return failure;
}

// Reads the answer of a SELECT EXISTS statement. The emptiness test has to come first because the
// others index the first row; no row or a NULL counts as false.
Result<bool> client_exists_answer(Result<pqxx::result> outcome) {
  auto rows = mapped(std::move(outcome));
  if (!rows) return std::unexpected(rows.error());
  return decoded(
      [&] { return !rows->empty() && !(*rows)[0][0].is_null() && (*rows)[0][0].as<bool>(); });
}

// Throws on a missing column or a value of another type; callers decode inside `decoded`.
SdkClient client_from_row(const pqxx::row& row) {
  // Columns are read by name, so extra ones such as total_count or web_origins do no harm. The
  // origins stay unset even for a Web client: the caller has to attach them before handing the
  // client out.
  return SdkClient{
      .id = read_uuid(row["id"]),
      .team_id = read_uuid(row["team_id"]),
      .environment_id = read_uuid(row["environment_id"]),
      .name = read_text(row["name"]),
      .description = read_optional_text(row["description"]),
      .enabled = row["enabled"].as<bool>(),
      .client_type = read_client_type(row["client_type"].c_str()),
      .api_key_hash = read_text(row["api_key_hash"]),
      .web_origins = std::nullopt,
  };
}

// The one client row a statement about `id` must answer; NotFound carrying `id` without one.
Result<SdkClient> one_client(Result<pqxx::result> outcome, const Uuid& id) {
  auto row = one_row(std::move(outcome), id);
  if (!row) return std::unexpected(row.error());
  return decoded([&] { return client_from_row(*row); });
}

// The client's origins when it is a Web client, read on `executor`.
Result<void> fill_own_origins(Executor& executor, SdkClient& client) {
  // A client that is not Web gets no list at all, even if it carried one before, which keeps it
  // distinct from a Web client whose list is empty.
  if (client.client_type != ClientType::Web) {
    client.web_origins.reset();
    return {};
  }
  // Reading on the same executor matters inside a transaction: origins inserted there but not yet
  // committed are visible only to it.
  auto origins = load_client_web_origins(executor, client.id);
  if (!origins) return std::unexpected(origins.error());
  client.web_origins = std::move(*origins);
  return {};
}

// One statement per origin, in the given order.
Result<void> insert_client_origins(Executor& executor, const Uuid& client_id,
                                   const std::vector<std::string>& origins) {
  // Stops at the first failure, with the earlier origins already inserted, so this belongs in a
  // transaction that is then not committed. An empty list runs no statement and succeeds.
  for (const auto& origin : origins) {
    auto inserted = executor.exec(kInsertOriginSql, Uuid::v4(), client_id, origin);
    // A repeated origin is the caller's mistake (RecordAlreadyExists), not a server failure.
    if (!inserted) return std::unexpected(map_database_error(inserted.error()));
  }
  return {};
}

Result<Tx> begin_client_tx(Pool& pool) {
  auto tx = pool.begin();
  if (!tx) return std::unexpected(map_database_error(tx.error()));
  return tx;
}

// The value is handed out only after the commit succeeded; when the commit fails it is dropped and
// the caller sees just the error.
template <class T>
Result<T> committed_client_result(Tx& tx, T value) {
  if (auto committed = tx.commit(); !committed) {
    return std::unexpected(map_database_error(committed.error()));
  }
  return value;
}

// The team condition and the filters, each value bound to the next placeholder.
void push_client_filter(QueryBuilder& query, const Uuid& team_id, const ClientFilter& filter) {
  // The team id must be bound first, because each statement head ends in "team_id = ". A filter
  // that is not set adds neither text nor a parameter: with a name and a type but no enabled flag,
  // the team is $1, the name $2 and the type $3.
  query.push_bind(team_id);
  if (filter.name) query.push(" AND name ILIKE ").push_bind(like_contains_pattern(*filter.name));
  if (filter.enabled) query.push(" AND enabled = ").push_bind(*filter.enabled);
  if (filter.client_type) {
    query.push(" AND client_type = ").push_bind(client_type_word(*filter.client_type));
  }
}

// A window of the team's clients by name with the filtered total of the same query; the total
// is counted separately only when the window lies past the end.
Result<SdkClientPage> client_window(Pool& pool, const Uuid& team_id, const ClientFilter& filter,
                                    std::int64_t offset, std::int64_t limit) {
  // The window's bounds are used as given, so both callers bring offset and limit into range
  // first.
  QueryBuilder query;
  query.push(kClientWindowHead);
  push_client_filter(query, team_id, filter);
  query.push(" ORDER BY name LIMIT ").push_bind(limit).push(" OFFSET ").push_bind(offset);
  auto rows = mapped(pool.exec_bound(query.sql, query.params));
  if (!rows) return std::unexpected(rows.error());

  SdkClientPage page;
  // No rows can mean that nothing matches or that the offset is past the end. The separate count
  // tells them apart, so a page too far still reports the real total.
  if (rows->empty()) {
    auto total = count_filtered_clients(pool, team_id, filter);
    if (!total) return std::unexpected(total.error());
    page.total = *total;
    return page;
  }
  // Each row repeats the same total, so the first one is enough.
  auto total = decoded([&] { return (*rows)[0]["total_count"].as<std::int64_t>(); });
  if (!total) return std::unexpected(total.error());
  page.total = *total;
  auto clients = decode_client_rows(*rows);
  if (!clients) return std::unexpected(clients.error());
  // The window statement does not select origins; this adds them with at most one more query,
  // however many clients the page holds.
  if (auto attached = attach_client_web_origins(pool, *clients); !attached) {
    return std::unexpected(attached.error());
  }
  page.items = std::move(*clients);
  return page;
}

}  // namespace

// These words are what the client_type column stores, and the SQL above compares with 'Web'
// literally, so a change here has to be made there and in the stored rows too.
std::string_view client_type_word(ClientType type) {
  return type == ClientType::Web ? "Web" : "Backend";
}

// Any word other than exactly "Web" reads as Backend; there is no error for an unknown one.
ClientType read_client_type(std::string_view word) {
  return word == "Web" ? ClientType::Web : ClientType::Backend;
}

std::string random_alphanumeric_48() {
  // Each character takes the top six bits of a 32-bit value; 62 and 63 are drawn again, so that
  // every character of the alphabet is equally likely.
  std::array<std::uint32_t, 64> values{};
  // Starting at the end makes the first pass of the loop fill the array before anything is taken
  // from it.
  std::size_t next = values.size();
  std::string key;
  key.reserve(kApiKeyLength);
  while (key.size() < kApiKeyLength) {
    if (next == values.size()) {
      fill_client_key_random(values.data(), sizeof(values));
      next = 0;
    }
    // Shifting out 26 bits leaves 0 to 63: 0x04000000 becomes 1, the letter B, while 0xFFFFFFFF
    // becomes 63 and is skipped. Taking a remainder by 62 instead would favour the first
    // characters.
    const std::uint32_t index = values[next++] >> 26;
    if (index < kApiKeyAlphabet.size()) key += kApiKeyAlphabet[index];
  }
  // The key can be worked out from these values, so they are wiped. OPENSSL_cleanse is used
  // because a plain memset on a dying array may be optimised away.
  OPENSSL_cleanse(values.data(), sizeof(values));
  return key;
}

// Draws keys until one has a digest that no client row holds, and returns the plain key together
// with that digest. The check reserves nothing; the digest is taken only once the caller stores
// it.
Result<GeneratedApiKey> generate_unique_api_key(Executor& executor) {
  for (int attempt = 0; attempt < kApiKeyAttempts; ++attempt) {
    GeneratedApiKey generated;
    generated.key = random_alphanumeric_48();
    generated.digest = crypto::sha256_hex(generated.key);
    auto used = client_exists_answer(executor.exec(kApiKeyDigestUsedSql, generated.digest));
    if (!used) {
      // A key that will not be returned is wiped before its string is released, here and after a
      // collision below.
      OPENSSL_cleanse(generated.key.data(), generated.key.size());
      return std::unexpected(used.error());
    }
    if (!*used) return generated;
    OPENSSL_cleanse(generated.key.data(), generated.key.size());
  }
  // Reached only when each attempt drew a digest already in use; a failed query has returned its
  // own error earlier.
  return fail(ServiceError::invalid_input(std::string(kApiKeyExhausted)));
}

// Runs on a pool or on a transaction alike. A client without origins, or an id that does not
// exist, gives an empty list and no error.
Result<std::vector<std::string>> load_client_web_origins(Executor& executor,
                                                         const Uuid& client_id) {
  auto rows = executor.exec(kOriginsOfClientSql, client_id);
  if (!rows) return std::unexpected(plain_client_failure(rows.error()));
  return decoded([&] {
    std::vector<std::string> origins;
    origins.reserve(rows->size());
    for (const auto& row : *rows) origins.push_back(read_text(row[0]));
    return origins;
  });
}

// Fills in the origins of a decoded list in place, with one query for all its Web clients instead
// of one each.
Result<void> attach_client_web_origins(Executor& executor, std::vector<SdkClient>& clients) {
  std::vector<Uuid> web_ids;
  for (const auto& client : clients) {
    if (client.client_type == ClientType::Web) web_ids.push_back(client.id);
  }
  // Without a Web client there is nothing to ask, so the round trip is saved.
  if (web_ids.empty()) return {};

  auto rows = executor.exec(kOriginsOfClientsSql, web_ids);
  if (!rows) return std::unexpected(plain_client_failure(rows.error()));
  auto grouped = decoded([&] {
    std::unordered_map<Uuid, std::vector<std::string>> by_client;
    by_client.reserve(web_ids.size());
    for (const auto& row : *rows) {
      // The first row of a client creates its list; later rows append, which keeps the order of
      // the query.
      by_client[read_uuid(row[0])].push_back(read_text(row[1]));
    }
    return by_client;
  });
  if (!grouped) return std::unexpected(grouped.error());

  // A Web client missing from the map has no origins and gets an empty list, not an unset one.
  // Lists are moved out of the map, so an id may appear only once in `clients`.
  for (auto& client : clients) {
    if (client.client_type != ClientType::Web) continue;
    auto found = grouped->find(client.id);
    client.web_origins =
        found == grouped->end() ? std::vector<std::string>() : std::move(found->second);
  }
  return {};
}

// One row that cannot be decoded fails the whole list; no partial list is returned. Origins are
// still unset afterwards, and attach_client_web_origins supplies them.
Result<std::vector<SdkClient>> decode_client_rows(const pqxx::result& rows) {
  return decoded([&] {
    std::vector<SdkClient> clients;
    clients.reserve(rows.size());
    for (const auto& row : rows) clients.push_back(client_from_row(row));
    return clients;
  });
}

// Applies the same filter as the list statements, so the total agrees with what they select. A
// COUNT without GROUP BY answers one row even when nothing matches, so the first row is read
// without a test.
Result<std::int64_t> count_filtered_clients(Executor& executor, const Uuid& team_id,
                                            const ClientFilter& filter) {
  QueryBuilder query;
  query.push(kClientCountHead);
  push_client_filter(query, team_id, filter);
  auto rows = executor.exec_bound(query.sql, query.params);
  if (!rows) return std::unexpected(plain_client_failure(rows.error()));
  return decoded([&] { return (*rows)[0][0].as<std::int64_t>(); });
}

ClientRepository::ClientRepository(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

Result<SdkClient> ClientRepository::get_client(const Uuid& id) const {
  auto rows = pool_->exec(kClientByIdSql, id);
  // The result is passed as a copy because the origins are read from the same row below. Copying a
  // pqxx result shares its data, and a failed query returns here before `rows` is dereferenced.
  auto client = one_client(rows, id);
  if (!client) return client;
  if (client->client_type == ClientType::Web) {
    auto origins = decoded([&] { return read_text_array((*rows)[0]["web_origins"]); });
    if (!origins) return std::unexpected(origins.error());
    client->web_origins = std::move(*origins);
  }
  return client;
}

Result<std::optional<SdkClient>> ClientRepository::find_client_by_key_hash(
    std::string_view api_key_hash) const {
  auto rows = mapped(pool_->exec(kClientByKeyHashSql, api_key_hash));
  if (!rows) return std::unexpected(rows.error());
  // An unknown key is an ordinary answer, an empty optional inside a success, whereas get_client
  // reports a missing id as NotFound.
  if (rows->empty()) return std::optional<SdkClient>();
  return decoded([&] {
    SdkClient client = client_from_row((*rows)[0]);
    if (client.client_type == ClientType::Web) {
      client.web_origins = read_text_array((*rows)[0]["web_origins"]);
    }
    return std::optional<SdkClient>(std::move(client));
  });
}

Result<bool> ClientRepository::web_origin_listed(std::string_view origin) const {
  return client_exists_answer(pool_->exec(kWebOriginListedSql, origin));
}

// Returns all matching clients without a limit, sorted by name, using one query for the rows and
// at most one for the origins.
Result<std::vector<SdkClient>> ClientRepository::list_team_clients(
    const Uuid& team_id, const ClientFilter& filter) const {
  QueryBuilder query;
  query.push(kClientListHead);
  push_client_filter(query, team_id, filter);
  query.push(" ORDER BY name");
  auto rows = mapped(pool_->exec_bound(query.sql, query.params));
  if (!rows) return std::unexpected(rows.error());
  auto clients = decode_client_rows(*rows);
  if (!clients) return clients;
  if (auto attached = attach_client_web_origins(*pool_, *clients); !attached) {
    return std::unexpected(attached.error());
  }
  return clients;
}

Result<SdkClientPage> ClientRepository::list_team_clients_page(const Uuid& team_id,
                                                               const ClientFilter& filter,
                                                               std::int32_t page,
                                                               std::int32_t page_size) const {
  // A page size of zero or less asks for the total alone: no client rows are read and the items
  // stay empty.
  if (page_size <= 0) {
    auto total = count_filtered_clients(*pool_, team_id, filter);
    if (!total) return std::unexpected(total.error());
    return SdkClientPage{.items = {}, .total = *total};
  }
  // Both factors are 32-bit, so the product cannot overflow 64 bits.
  const std::int64_t offset =
      (static_cast<std::int64_t>(std::max(page, 1)) - 1) * static_cast<std::int64_t>(page_size);
  // Pages count from 1, and a smaller number is taken as 1: page 3 of size 20 starts at offset 40,
  // page 0 at offset 0.
  return client_window(*pool_, team_id, filter, offset, page_size);
}

// Takes a raw offset instead of a page number. A negative offset becomes 0 and a limit below 1
// becomes 1, so unlike the paged form this one has no way to ask for the total only.
Result<SdkClientPage> ClientRepository::list_team_clients_offset(const Uuid& team_id,
                                                                 const ClientFilter& filter,
                                                                 std::int64_t offset,
                                                                 std::int64_t limit) const {
  return client_window(*pool_, team_id, filter, std::max<std::int64_t>(offset, 0),
                       std::max<std::int64_t>(limit, 1));
}

// The name check, the key, the row and its origins share one transaction, and every failure
// returns before the commit, so a client is not stored without its origins.
Result<CreatedSdkClient> ClientRepository::create_client(const Uuid& team_id,
                                                         const NewSdkClient& client) const {
  auto tx = begin_client_tx(*pool_);
  if (!tx) return std::unexpected(tx.error());

  auto taken = client_exists_answer(tx->exec(kClientNameUsedSql, team_id, client.name));
  if (!taken) return std::unexpected(taken.error());
  if (*taken) return fail(ServiceError::already_exists(std::string(kClientNameTaken)));

  auto key = generate_unique_api_key(*tx);
  if (!key) return std::unexpected(key.error());

  const Uuid id = Uuid::v4();
  // Only the digest is bound here; the plain key stays in `key` until the answer is built.
  auto stored = one_client(tx->exec(kInsertClientSql, id, team_id, client.environment_id,
                                    client.name, client.description, client.enabled,
                                    client_type_word(client.client_type), key->digest),
                           id);
  if (!stored) return std::unexpected(stored.error());

  // Origins given for a Backend client are ignored rather than refused.
  if (client.client_type == ClientType::Web && client.web_origins) {
    if (auto origins = insert_client_origins(*tx, id, *client.web_origins); !origins) {
      return std::unexpected(origins.error());
    }
  }
  // Reads the origins back instead of copying the request, so the answer has them sorted as later
  // lookups return them.
  if (auto origins = fill_own_origins(*tx, *stored); !origins) {
    return std::unexpected(origins.error());
  }
  // The one place where the plain key leaves the repository. It cannot be read again later, since
  // the row holds just the digest.
  return committed_client_result(
      *tx, CreatedSdkClient{.client = std::move(*stored), .api_key = std::move(key->key)});
}

Result<SdkClient> ClientRepository::update_client(const Uuid& id,
                                                  const SdkClientChanges& changes) const {
  auto tx = begin_client_tx(*pool_);
  if (!tx) return std::unexpected(tx.error());

  // Locked until the commit, so that two partial changes cannot undo each other's fields.
  auto current = one_client(tx->exec(kLockClientSql, id), id);
  if (!current) return current;

  // A field missing from the changes keeps its stored value. For the description this means that a
  // stored text can be replaced, even by an empty one, but not set back to NULL. The references
  // point into `changes` and `current`, which both outlive the statement.
  const std::string& name = changes.name ? *changes.name : current->name;
  const std::optional<std::string>& description =
      changes.description ? changes.description : current->description;
  const bool enabled = changes.enabled.value_or(current->enabled);
  const ClientType type = changes.client_type.value_or(current->client_type);

  auto updated = one_client(
      tx->exec(kUpdateClientSql, name, description, enabled, client_type_word(type), id), id);
  if (!updated) return updated;

  // A given list replaces the stored one whole, and an unset list leaves it alone. With a and b
  // stored, giving b and c leaves b and c, and an empty list removes all. Deleting first keeps b
  // from being refused as a repeated origin.
  if (changes.web_origins) {
    if (auto cleared = tx->exec(kDeleteOriginsSql, id); !cleared) {
      return std::unexpected(plain_client_failure(cleared.error()));
    }
    if (auto origins = insert_client_origins(*tx, id, *changes.web_origins); !origins) {
      return std::unexpected(origins.error());
    }
  }
  // Goes by the type just written, so a client changed to Backend answers without origins.
  if (auto origins = fill_own_origins(*tx, *updated); !origins) {
    return std::unexpected(origins.error());
  }
  return committed_client_result(*tx, std::move(*updated));
}

Result<void> ClientRepository::delete_client(const Uuid& id) const {
  auto deleted = affected_rows(pool_->exec(kDeleteClientSql, id));
  if (!deleted) return std::unexpected(deleted.error());
  // Deleting a missing row is no error to PostgreSQL, so the row count is what reveals an unknown
  // id.
  if (*deleted == 0) return std::unexpected(no_row_error(id));
  return {};
}

// Either condition may be absent, and with neither every client is counted. The joiner is WHERE
// until a condition has been written and AND after that, so the enabled flag alone gives "WHERE
// enabled = $1" and both give "WHERE team_id = $1 AND enabled = $2".
Result<std::int64_t> ClientRepository::count_clients(std::optional<Uuid> team_id,
                                                     std::optional<bool> enabled) const {
  QueryBuilder query;
  query.push("SELECT COUNT(*) FROM clients");
  const char* joiner = " WHERE ";
  if (team_id) {
    query.push(joiner).push("team_id = ").push_bind(*team_id);
    joiner = " AND ";
  }
  if (enabled) query.push(joiner).push("enabled = ").push_bind(*enabled);
  auto rows = pool_->exec_bound(query.sql, query.params);
  if (!rows) return std::unexpected(plain_client_failure(rows.error()));
  return decoded([&] { return (*rows)[0][0].as<std::int64_t>(); });
}

// The new repository shares this one's pool; no connection is opened for it.
std::unique_ptr<ClientRepository> ClientRepository::rebind() const {
  return std::make_unique<ClientRepository>(pool_);
}

// --- Statements on the caller's transaction -----------------------------------------------------

namespace {

// Key share: the environment cannot be deleted or re-keyed before the client row that will
// reference it commits, and concurrent creations do not wait on each other.
constexpr std::string_view kLockTeamEnvironmentSql =
    "SELECT id FROM environments WHERE id = $1 AND team_id = $2 FOR KEY SHARE";

constexpr std::string_view kDeleteClientRelaysSql = "DELETE FROM edge_relays WHERE client_id = $1";

// The inner select locks the client's nodes in key order before any is deleted, so transactions
// that take these locks in the same order cannot deadlock on them. The "C" collation compares
// bytes, which makes that order independent of the database's locale.
constexpr std::string_view kDeleteClientNodesSql = R"(
  DELETE FROM edge_nodes WHERE node_key IN (
    SELECT node_key FROM edge_nodes WHERE client_id = $1
    ORDER BY node_key COLLATE "C" FOR UPDATE))";

// Overwrites the digest, so once this commits the old key no longer finds the client.
const std::string kReplaceClientKeySql =
    fmt::format("UPDATE clients SET api_key_hash = $1 WHERE id = $2 RETURNING {}", kClientColumns);

}  // namespace

// Asking on the caller's transaction also counts a client that the transaction itself has inserted
// or renamed but not yet committed.
Result<bool> client_name_taken(Tx& tx, const Uuid& team_id, std::string_view name) {
  return client_exists_answer(tx.exec(kClientNameUsedSql, team_id, name));
}

// Checks and locks in one step. An environment that belongs to another team gives the same
// NotFound as one that does not exist. The lock holds until the caller's transaction ends, so call
// this before inserting the client.
Result<void> lock_team_environment_for_client(Tx& tx, const Uuid& team_id,
                                              const Uuid& environment_id) {
  auto row = one_row(tx.exec(kLockTeamEnvironmentSql, environment_id, team_id), environment_id);
  if (!row) return std::unexpected(row.error());
  return {};
}

// Inserts without checking the name or making a key: the caller does that first, with
// client_name_taken and generate_unique_api_key, and passes in the digest. After an error the
// transaction must not be committed, as the client row may already be in it.
Result<SdkClient> insert_client_in_tx(Tx& tx, const Uuid& team_id, const NewSdkClient& client,
                                      std::string_view api_key_hash) {
  const Uuid id = Uuid::v4();
  auto stored = one_client(
      tx.exec(kInsertClientSql, id, team_id, client.environment_id, client.name, client.description,
              client.enabled, client_type_word(client.client_type), api_key_hash),
      id);
  if (!stored) return stored;
  if (client.client_type == ClientType::Web && client.web_origins) {
    if (auto origins = insert_client_origins(tx, id, *client.web_origins); !origins) {
      return std::unexpected(origins.error());
    }
  }
  if (auto origins = fill_own_origins(tx, *stored); !origins) {
    return std::unexpected(origins.error());
  }
  return stored;
}

// The first half of a change on the caller's transaction: the locked client is merged with the
// changes and then given to write_client_in_tx, with no other writer able to alter the row in
// between.
Result<SdkClient> lock_client_in_tx(Tx& tx, const Uuid& id) {
  auto client = one_client(tx.exec(kLockClientSql, id), id);
  if (!client) return client;
  if (auto origins = fill_own_origins(tx, *client); !origins) {
    return std::unexpected(origins.error());
  }
  return client;
}

// Writes each updatable field as it stands in `merged`, so that must start from a locked, current
// client. The origins to store come from the separate argument; `merged.web_origins` is not read,
// and an unset argument keeps the stored ones.
Result<SdkClient> write_client_in_tx(Tx& tx, const SdkClient& merged,
                                     const std::optional<std::vector<std::string>>& web_origins) {
  auto updated =
      one_client(tx.exec(kUpdateClientSql, merged.name, merged.description, merged.enabled,
                         client_type_word(merged.client_type), merged.id),
                 merged.id);
  if (!updated) return updated;
  if (web_origins) {
    if (auto cleared = tx.exec(kDeleteOriginsSql, merged.id); !cleared) {
      return std::unexpected(map_database_error(cleared.error()));
    }
    if (auto origins = insert_client_origins(tx, merged.id, *web_origins); !origins) {
      return std::unexpected(origins.error());
    }
  }
  if (auto origins = fill_own_origins(tx, *updated); !origins) {
    return std::unexpected(origins.error());
  }
  return updated;
}

Result<void> delete_client_in_tx(Tx& tx, const Uuid& id) {
  // The order counts: the relay and node rows that name the client go before the client itself.
  // Each statement takes the id as its only parameter. Row counts are not looked at, so an unknown
  // id succeeds here, unlike in delete_client.
  for (std::string_view sql : {kDeleteClientRelaysSql, kDeleteClientNodesSql, kDeleteClientSql}) {
    if (auto deleted = tx.exec(sql, id); !deleted) {
      return std::unexpected(map_database_error(deleted.error()));
    }
  }
  return {};
}

// Takes the digest of a key the caller has already generated, and answers NotFound when the client
// does not exist. The plain key is the caller's to hand out, after its commit.
Result<SdkClient> replace_client_key_in_tx(Tx& tx, const Uuid& id, std::string_view api_key_hash) {
  auto updated = one_client(tx.exec(kReplaceClientKeySql, api_key_hash, id), id);
  if (!updated) return updated;
  if (auto origins = fill_own_origins(tx, *updated); !origins) {
    return std::unexpected(origins.error());
  }
  return updated;
}

}  // namespace quorvel::db
