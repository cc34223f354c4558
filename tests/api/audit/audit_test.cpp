// The audit endpoints over HTTP through the whole chain: who may read the trail, the schema,
// the event list with its cursor (also while writers commit out of order), the streamed
// CSV / NDJSON export with its per-caller limit, a client that goes away mid-export, and a
// read that fails mid-export.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/audit/activity_log.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/audit/audit_export.hpp"
#include "support/log_capture.hpp"
#include "support/test_app.hpp"
#include "support/eventually.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::audit_test {
namespace {

using nlohmann::json;

constexpr std::string_view kEvents = "/api/v1/audit/events";
constexpr std::string_view kExport = "/api/v1/audit/export";
// Covers events 1 to 3 of write_known_events() and leaves out the fourth, dated 2023-12-31. The
// .750 fraction in `from` shows two treatments in the CSV test: the download's file name drops it
// (20240101T000000Z), while the audit row keeps it.
constexpr std::string_view kRange = "from=2024-01-01T00:00:00.750Z&to=2024-02-01T00:00:00Z";

// A bare TCP connection, for a client that stops reading or sees a body cut short.
class RawConnection {
 public:
  RawConnection(std::uint16_t port, int receive_buffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // The buffer has to be shrunk before connect, because TCP settles its window scaling in the
    // handshake. A small buffer makes a reader that has stopped hold up the server sooner. Zero
    // keeps the system default.
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    // Bounds each recv to 30 seconds, so a server that neither sends nor closes makes read()
    // return what it has instead of hanging the test.
    timeval timeout{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~RawConnection() { close(); }

  void send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
    // end the whole test process. A partial send also counts as a failure, which suits the short
    // request heads sent here.
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("send failed");
    }
  }
  // Reads until `at_least` bytes arrived or the server closed.
  std::string read(std::size_t at_least = SIZE_MAX) {
    std::string received;
    char buffer[4096];
    // The limit is checked between reads, so the result can be longer than asked: with at_least =
    // 8192 it may reach 8191 + 4096 = 12287 bytes. The default of SIZE_MAX means reading until the
    // connection ends.
    while (received.size() < at_least) {
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero is an orderly close and a negative value is an error or the receive timeout. All of
      // them end the loop, and the caller gets the bytes collected so far.
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the descriptor lets a test close early and the destructor run afterwards. A
    // second ::close on the old number could hit a descriptor opened in the meantime.
    fd_ = -1;
  }

 private:
  int fd_;
};

// `Connection: close` makes the server end the connection after its reply, which is what lets
// RawConnection::read() without a limit return once the body is over.
std::string get_request(std::string_view target, std::string_view token) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
         std::string(token) + "\r\nConnection: close\r\n\r\n";
}

// GoogleTest builds a new fixture for each test, so each one has its own TestApp and administrator
// token. The export throttle is reached through a process-level function instead, so the tests
// that take slots check that they are given back.
class AuditApiTest : public ::testing::Test {
 protected:
  HttpReply get(std::string_view target, std::optional<std::string> token = std::nullopt) {
    // Without a token the request goes out as the administrator. A request with no credentials at
    // all has to call app_.request() directly, as the access test does.
    return app_.request("GET", target, token ? *token : admin_token_);
  }

  std::string admin_id() { return *app_.scalar("SELECT id FROM users WHERE username = 'admin'"); }

  // Three events in January 2024 and one before it, all of one transaction.
  void write_known_events() {
    // The values are chosen for the exports: a description starting with `=`, an entity id
    // starting with `-`, embedded commas and quotes, and metadata as an object, an array and NULL.
    // Changing one means changing the expected CSV text too.
    app_.execute(
        "INSERT INTO activity_log (id, activity_type, entity_type, entity_id, actor_id, "
        "actor_name, description, metadata, created_at) VALUES "
        "('00000000-0000-4000-8000-000000000001', 'feature_created', 'feature', 'f-1', "
        " (SELECT id FROM users WHERE username = 'admin'), 'admin', '=HYPERLINK(\"x\")', "
        " '{\"feature_key\": \"flag-a\", \"b\": 1}', '2024-01-10T00:00:00Z'),"
        "('00000000-0000-4000-8000-000000000002', 'policy_deny', 'audit', 'x', NULL, NULL, "
        " 'plain, with comma', NULL, '2024-01-11T00:00:00Z'),"
        "('00000000-0000-4000-8000-000000000003', 'custom_thing', 'thing', '-7', NULL, NULL, "
        " 'say \"hi\"', '[1, 2]', '2024-01-12T00:00:00.5Z'),"
        "('00000000-0000-4000-8000-000000000004', 'feature_created', 'feature', 'f-0', NULL, "
        " NULL, 'too early', NULL, '2023-12-31T23:59:59Z')");
    // A new row may take a moment to show up in the list. The four rows come from one statement
    // and so become visible together, which makes waiting for the single `thing` row enough for
    // all of them.
    ASSERT_TRUE(eventually([&] {
      return get(std::string(kEvents) + "?entityType=thing").json()["items"].size() == 1;
    }));
  }

  // Counts the audit rows that exports leave behind. The count comes back as text, so tests
  // compare it with strings such as "0".
  std::string exported_rows() {
    return *app_.scalar("SELECT count(*) FROM activity_log WHERE activity_type = 'audit_exported'");
  }

  TestApp app_;
  // Must stay below app_: members are initialised in declaration order, and the token is requested
  // from the running app.
  std::string admin_token_ = app_.admin_token();
};

// --- access ----------------------------------------------------------------------------------

TEST_F(AuditApiTest, OnlySystemAdministratorsReadTheTrail) {
  app_.create_user("viewer", "viewer-password-1");
  const auto viewer = app_.token("viewer", "viewer-password-1");
  for (std::string_view path :
       {"/api/v1/audit/events", "/api/v1/audit/schema", "/api/v1/audit/export?format=csv"}) {
    EXPECT_EQ(app_.request("GET", path).status, 401u) << path;
    const auto refused = app_.request("GET", path, viewer);
    EXPECT_EQ(refused.status, 403u) << path;
    EXPECT_EQ(refused.json()["error"], "forbidden") << path;
    EXPECT_EQ(refused.json()["code"], "policy_denied") << path;
    // The schema itself contains feature_created as its first type, so finding that text here
    // would mean the content was sent along with the refusal.
    EXPECT_EQ(refused.body.find("feature_created"), std::string::npos) << path;
  }
  // A refused export must not be recorded as an export that took place.
  EXPECT_EQ(exported_rows(), "0");
}

// --- schema ----------------------------------------------------------------------------------

TEST_F(AuditApiTest, SchemaListsTheCatalogue) {
  const auto reply = get("/api/v1/audit/schema?ignored=1&types=x");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  // Unknown parameters are ignored: the body is byte for byte the one of the plain request.
  EXPECT_EQ(reply.body, get("/api/v1/audit/schema").body);
  const auto body = reply.json();
  ASSERT_EQ(body.size(), 2u);
  // nlohmann::json sorts object keys, so with the size of 2 this proves which keys exist, not
  // their order on the wire.
  EXPECT_EQ(body.begin().key(), "schemaVersion");
  EXPECT_EQ(body["schemaVersion"], 1);
  const auto& types = body["types"];
  // The count, the first entry and the last entry pin the catalogue and its order. Appending a
  // type changes both the 125 and the expected last entry.
  ASSERT_EQ(types.size(), 125u);
  EXPECT_EQ(types.front(), json::parse(R"({"type":"feature_created","category":"feature",
      "outcome":"success","description":"A feature was created."})"));
  EXPECT_EQ(types.back()["type"], "edge_relay_removed");
  EXPECT_EQ(types.back()["category"], "system");
  auto find = [&](std::string_view type) {
    for (const auto& entry : types) {
      if (entry["type"] == type) return entry;
    }
    // An unknown type yields a null value. Indexing that gives null again, so the comparisons
    // below fail as ordinary expectations and do not throw.
    return json();
  };
  EXPECT_EQ(find("policy_deny")["outcome"], "denied");
  EXPECT_EQ(find("freeze_blocked")["outcome"], "blocked");
  EXPECT_EQ(find("rollout_template.created")["category"], "pipeline");
  // The key order within an entry can only be seen in the raw text, since parsing sorts the keys.
  EXPECT_NE(
      reply.body.find(
          R"({"type":"feature_created","category":"feature","outcome":"success","description":)"),
      std::string::npos);
}

// --- list ------------------------------------------------------------------------------------

TEST_F(AuditApiTest, ListRefusesBadParametersWithTheirMessages) {
  struct Case {
    std::string query;
    std::string message;
  };
  const std::string limit = "limit must be between 1 and 1000";
  // Percent escapes are decoded before the check: `10%20` becomes "10" with a trailing space, and
  // `%2B%2F` becomes "+/". The query with both a bad `from` and a bad `actorId` fixes the order of
  // the checks, because only `from` is reported. A repeated parameter is refused before its values
  // matter.
  for (const auto& c : std::vector<Case>{
           {"limit=0", limit},
           {"limit=1001", limit},
           {"limit=-5", limit},
           {"limit=1.5", limit},
           {"limit=", limit},
           {"limit=10%20", limit},
           {"limit=99999999999999999999999", limit},
           {"order=DESC", "unknown order \"DESC\": use asc or desc"},
           {"order=", "unknown order \"\": use asc or desc"},
           {"cursor=abc=", "invalid cursor"},
           {"cursor=%2B%2F", "invalid cursor"},
           {"from=yesterday", "from must be an RFC 3339 time"},
           {"to=2024-01-01T00:00:00+01:00", "to must be an RFC 3339 time"},
           {"from=2024-02-01T00:00:00Z&to=2024-01-01T00:00:00Z", "from must not be after to"},
           {"from=bad&actorId=bad", "from must be an RFC 3339 time"},
           {"actorId=", "actorId must be a UUID"},
           {"teamId=x", "teamId must be a UUID"},
           {"categories=Feature", "unknown category \"Feature\""},
           {"limit=5&limit=6", "invalid query: invalid type: sequence, expected a string"},
       }) {
    const auto reply = get(std::string(kEvents) + "?" + c.query);
    EXPECT_EQ(reply.status, 400u) << c.query;
    // Comparing the whole object demands that `code` and `details` are present as null, and that
    // no further key appears.
    EXPECT_EQ(reply.json(), (json{{"error", "invalid_input"},
                                  {"message", c.message},
                                  {"code", nullptr},
                                  {"details", nullptr}}))
        << c.query;
  }
  // A leading plus sign (%2B10) and leading zeros still make a valid number. `format` means
  // nothing to the list, and parameter names are case sensitive, so `From` is an unknown name and
  // its bad value is never looked at.
  for (std::string_view fine :
       {"limit=%2B10", "limit=0010", "format=bogus", "From=bad", "order=desc&limit=1000"}) {
    EXPECT_EQ(get(std::string(kEvents) + "?" + std::string(fine)).status, 200u) << fine;
  }
}

TEST_F(AuditApiTest, ListPagesWithItsCursor) {
  write_known_events();
  // Two of the known events, 1 and 4, have the entity type `feature`, so a limit of 1 spreads them
  // over two pages.
  const std::string base = std::string(kEvents) + "?entityType=feature&limit=1";
  auto first = get(base);
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  auto page = first.json();
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page.begin().key(), "items");
  ASSERT_EQ(page["items"].size(), 1u);
  // One transaction: id order.
  EXPECT_EQ(page["items"][0]["event_id"], "00000000-0000-4000-8000-000000000001");
  const auto& event = page["items"][0];
  EXPECT_EQ(event["source"]["installation_id"], *app_.scalar("SELECT id FROM installation"));
  EXPECT_EQ(event["actor"]["id"], admin_id());
  // The key is taken from `feature_key` in the metadata, not from the entity id, which is f-1.
  EXPECT_EQ(event["target"]["key"], "flag-a");
  EXPECT_EQ(event["occurred_at"], "2024-01-10T00:00:00.000000Z");

  const std::string cursor = page["nextCursor"];
  auto second = get(base + "&cursor=" + cursor).json();
  ASSERT_EQ(second["items"].size(), 1u);
  // Event 4 is dated 2023, before event 1, and still comes second: the trail follows the order of
  // writing, not created_at.
  EXPECT_EQ(second["items"][0]["event_id"], "00000000-0000-4000-8000-000000000004");
  // The end of the trail, for now: an empty page echoes the cursor it was given.
  const std::string last = second["nextCursor"];
  auto end = get(base + "&cursor=" + last).json();
  EXPECT_EQ(end, (json{{"items", json::array()}, {"nextCursor", last}}));
  // The same cursor read backwards.
  auto back = get(std::string(kEvents) + "?entityType=feature&order=desc&cursor=" + last).json();
  // The cursor stands on event 4 and excludes it, so reading backwards from there leaves only
  // event 1.
  ASSERT_EQ(back["items"].size(), 1u);
  EXPECT_EQ(back["items"][0]["event_id"], "00000000-0000-4000-8000-000000000001");

  // With no events and no cursor in the request there is nothing to echo, so nextCursor is null.
  auto none = get(std::string(kEvents) + "?entityType=nothing").json();
  EXPECT_EQ(none, (json{{"items", json::array()}, {"nextCursor", nullptr}}));

  // Of the known events only policy_deny belongs to access_policy, and it lies inside the range.
  auto filtered = get(std::string(kEvents) + "?categories=access_policy&" + std::string(kRange));
  EXPECT_EQ(filtered.json()["items"].size(), 1u);
}

TEST_F(AuditApiTest, EmptyPageNeedsNoInstallation) {
  write_known_events();
  // Each event carries the installation id in its source, so a page with events cannot be built
  // without this row, while an empty page never needs it.
  app_.execute("DELETE FROM installation");
  const auto reply = get(std::string(kEvents) + "?entityType=nothing");
  EXPECT_EQ(reply.status, 200u);
  // The capture has to exist before the failing request. The client only gets a generic message;
  // the cause goes to the log.
  LogCapture logs;
  const auto failed = get(std::string(kEvents) + "?entityType=thing");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.json()["message"], "Internal server error");
  bool logged = false;
  for (const auto& record : logs.records()) {
    logged |= record.target == "cindral_backend::rest::audit" &&
              record.message.starts_with("Audit log read failed: ");
  }
  EXPECT_TRUE(logged);
}

// Two writers commit in the opposite order of their transaction ids while a poller follows
// the trail one event at a time: it receives every event exactly once.
TEST_F(AuditApiTest, PollingLosesAndRepeatsNothingWhileCommitsComeOutOfOrder) {
  const std::string base = std::string(kEvents) + "?entityType=poll&limit=1";
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  // Reads on from the shared cursor until a page comes back empty, appending to `seen`. The cursor
  // survives between calls, so each call continues where the last one stopped. With one event per
  // page, every step depends on the cursor being right.
  auto poll = [&] {
    while (true) {
      auto page = get(base + (cursor ? "&cursor=" + *cursor : "")).json();
      if (!page["nextCursor"].is_null()) cursor = page["nextCursor"].get<std::string>();
      if (page["items"].empty()) return;
      for (const auto& item : page["items"]) seen.push_back(item["description"]);
    }
  };
  // Taking an Executor lets the same helper write through the pool, where the row commits at once,
  // or inside an open transaction, where it stays hidden until commit.
  auto write = [&](db::Executor& executor, std::string description) {
    auto row =
        db::insert_activity_row(executor, db::NewActivity{.activity_type = "thing_done",
                                                          .entity_type = "poll",
                                                          .entity_id = "x",
                                                          .description = std::move(description)});
    ASSERT_TRUE(row) << row.error().debug();
  };

  // Gives the poller a cursor, so the events that follow are found by continuing and not by a
  // fresh start.
  write(*app_.pool(), "first");
  ASSERT_TRUE(eventually([&] {
    poll();
    return seen.size() == 1;
  }));
  // PostgreSQL assigns a transaction its id at its first write, so `early` has to insert before
  // `late` does to get the lower id.
  auto early = app_.pool()->begin().value();
  write(early, "early");
  auto late = app_.pool()->begin().value();
  write(late, "late");
  write(*app_.pool(), "after");
  ASSERT_TRUE(late.commit());
  poll();
  // "late" and "after" are committed by now, but the older transaction is still open. Handing them
  // out would move the cursor past the place of "early", which would then never be delivered.
  EXPECT_EQ(seen, std::vector<std::string>{"first"});

  ASSERT_TRUE(early.commit());
  // Waiting for at least four, not exactly four, lets a repeated event through to the comparison
  // below, where it shows up in the list.
  ASSERT_TRUE(eventually([&] {
    poll();
    return seen.size() >= 4;
  }));
  // The commits came in the order after, late, early, which is the exact reverse of what the
  // poller receives. The transaction ids decide the order.
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "early", "late", "after"}));
}

// --- export ----------------------------------------------------------------------------------

TEST_F(AuditApiTest, ExportRefusesBadRequestsAndWritesNothing) {
  struct Case {
    std::string query;
    std::string message;
  };
  // The cases also fix the order of the checks. A missing format is reported before a bad `from`,
  // and a bad `from` before the missing `to`. The decoded quote in `xml%22` appears escaped inside
  // the quoted message.
  for (const auto& c : std::vector<Case>{
           {"from=bad", "format is required (csv or ndjson)"},
           {"format=CSV", "unknown format \"CSV\": use csv or ndjson"},
           {"format=xml%22", "unknown format \"xml\\\"\": use csv or ndjson"},
           {"format=csv&from=bad", "from must be an RFC 3339 time"},
           {"format=csv&from=2024-01-01T00:00:00Z", "from and to are required for an export"},
           {"format=ndjson&to=2024-01-01T00:00:00Z", "from and to are required for an export"},
           {"format=csv&format=csv&" + std::string(kRange),
            "invalid query: invalid type: sequence, expected a string"},
           {"format=csv&categories=nope&" + std::string(kRange), "unknown category \"nope\""},
       }) {
    const auto reply = get(std::string(kExport) + "?" + c.query);
    EXPECT_EQ(reply.status, 400u) << c.query;
    EXPECT_EQ(reply.json()["message"], c.message) << c.query;
    EXPECT_EQ(reply.json()["error"], "invalid_input") << c.query;
  }
  EXPECT_EQ(exported_rows(), "0");
  // None of the refused requests may leave a slot taken, or the administrator would run into the
  // export limit without a single export running.
  EXPECT_EQ(logic::process_export_audit_throttle()->running(*Uuid::parse(admin_id())), 0u);
}

TEST_F(AuditApiTest, CsvExportOfKnownEvents) {
  write_known_events();
  // The excludeTypes filter is given so that it can be found again, as exclude_types, in the audit
  // row checked further down.
  const auto reply =
      get(std::string(kExport) + "?format=csv&excludeTypes=audit_exported&" + std::string(kRange));
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(reply.header("Cache-Control"), "no-store");
  EXPECT_EQ(reply.header("Content-Disposition"),
            "attachment; filename=\"quorvel-audit-20240101T000000Z-20240201T000000Z.csv\"");
  // The body is streamed, so its length is not known when the head is sent; chunked encoding takes
  // the place of Content-Length.
  EXPECT_EQ(reply.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(reply.header("Content-Length"));
  const std::string admin = admin_id();
  // A value starting with `=` or `-` gets a leading apostrophe, so that a spreadsheet takes it as
  // text: `-7` becomes `'-7`. Fields with commas or quotes are quoted and their inner quotes
  // doubled. Metadata is written compactly, with `b` ahead of `feature_key` although it was
  // inserted after it, and NULL becomes {}. An event without an actor has the actor type `system`.
  EXPECT_EQ(reply.body,
            std::string(logic::kCsvHeader) +
                "00000000-0000-4000-8000-000000000001,2024-01-10T00:00:00.000000Z,"
                "feature_created,feature,success," +
                admin +
                ",admin,user,feature,f-1,flag-a,,,"
                "\"'=HYPERLINK(\"\"x\"\")\",\"{\"\"b\"\":1,\"\"feature_key\"\":\"\"flag-a\"\"}\"\n"
                "00000000-0000-4000-8000-000000000002,2024-01-11T00:00:00.000000Z,policy_deny,"
                "access_policy,denied,,,system,audit,x,,,,\"plain, with comma\",{}\n"
                "00000000-0000-4000-8000-000000000003,2024-01-12T00:00:00.500000Z,custom_thing,"
                "system,success,,,system,thing,'-7,,,,\"say \"\"hi\"\"\",\"[1,2]\"\n");

  // The export is audited, with the accepted filters and the format.
  EXPECT_EQ(exported_rows(), "1");
  EXPECT_EQ(*app_.scalar("SELECT actor_id::text || '|' || actor_name || '|' || entity_type || "
                         "'|' || entity_id || '|' || description FROM activity_log WHERE "
                         "activity_type = 'audit_exported'"),
            admin + "|admin|audit|export|Audit log exported (csv)");
  // Both sides are parsed, so the spacing and key order of the stored text do not matter.
  EXPECT_EQ(json::parse(*app_.scalar(
                "SELECT metadata::text FROM activity_log WHERE activity_type = 'audit_exported'")),
            json::parse(R"({"format":"csv","from":"2024-01-01T00:00:00.750Z",
                "to":"2024-02-01T00:00:00Z","filters":{"exclude_types":["audit_exported"]}})"));
  // Checked without waiting: by the time the client has the whole reply, the slot has to be free.
  EXPECT_EQ(logic::process_export_audit_throttle()->running(*Uuid::parse(admin)), 0u);
}

TEST_F(AuditApiTest, NdjsonExportHoldsTheListsEvents) {
  write_known_events();
  const auto reply =
      get(std::string(kExport) + "?format=ndjson&entityType=feature&" + std::string(kRange));
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(reply.header("Content-Disposition"),
            "attachment; filename=\"quorvel-audit-20240101T000000Z-20240201T000000Z.ndjson\"");
  const auto listed = get(std::string(kEvents) + "?entityType=feature&" + std::string(kRange));
  const auto items = listed.json()["items"];
  ASSERT_EQ(items.size(), 1u);
  // The file holds one event, so the body is a single line that ends in a newline and parses as
  // one JSON value.
  ASSERT_TRUE(reply.body.ends_with("}\n"));
  EXPECT_EQ(json::parse(reply.body), items[0]);
  // The very text of the list, not only the same values.
  EXPECT_NE(listed.body.find(reply.body.substr(0, reply.body.size() - 1)), std::string::npos);
  EXPECT_EQ(*app_.scalar("SELECT metadata->>'format' FROM activity_log WHERE activity_type = "
                         "'audit_exported'"),
            "ndjson");
}

TEST_F(AuditApiTest, EmptyRangeIsStillAnAuditedExport) {
  write_known_events();
  // Event 1 lies exactly on this instant and is still not exported, so `to` is exclusive. Equal
  // bounds are accepted and simply give an empty range: the CSV keeps its header, the NDJSON has
  // no bytes at all.
  const std::string range = "from=2024-01-10T00:00:00Z&to=2024-01-10T00:00:00Z";
  const auto csv = get(std::string(kExport) + "?format=csv&" + range);
  ASSERT_EQ(csv.status, 200u);
  EXPECT_EQ(csv.body, logic::kCsvHeader);
  const auto ndjson = get(std::string(kExport) + "?format=ndjson&" + range);
  ASSERT_EQ(ndjson.status, 200u);
  EXPECT_EQ(ndjson.body, "");
  EXPECT_EQ(exported_rows(), "2");
}

TEST_F(AuditApiTest, ThirdConcurrentExportIsRefused) {
  const auto admin = *Uuid::parse(admin_id());
  auto throttle = logic::process_export_audit_throttle();
  // Two exports of the administrator still running.
  auto one = throttle->acquire_export_slot(admin);
  auto two = throttle->acquire_export_slot(admin);
  ASSERT_TRUE(one && two);

  const std::string target = std::string(kExport) + "?format=csv&" + std::string(kRange);
  const auto refused = get(target);
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.header("Retry-After"), "5");
  EXPECT_EQ(refused.json()["error"], "rate_limited");
  EXPECT_EQ(refused.json()["message"], "Too many requests");
  EXPECT_EQ(exported_rows(), "0");

  // The limit is per caller: another administrator can export while the first has no slot left.
  app_.create_user("second", "second-password-1", /*is_admin=*/true);
  EXPECT_EQ(get(target, app_.token("second", "second-password-1")).status, 200u);

  // The slots are given back in two ways, here by an explicit release and below by resetting the
  // holder. After the first, an export fits in again and leaves only `two` counted.
  logic::release_export_slot(*one);
  EXPECT_EQ(get(target).status, 200u);
  EXPECT_EQ(throttle->running(admin), 1u);
  two.reset();
  EXPECT_EQ(throttle->running(admin), 0u);
}

TEST_F(AuditApiTest, StreamingExportsHoldTheirSlotsUntilTheirClientsLeave) {
  // About twenty megabytes of NDJSON, far more than the socket buffers hold.
  app_.execute(
      "INSERT INTO activity_log (activity_type, entity_type, entity_id, description, "
      "created_at) SELECT 'feature_updated', 'bulk', 'f-' || n, repeat('x', 400), "
      "'2024-01-15T00:00:00Z' FROM generate_series(1, 40000) AS n");
  ASSERT_TRUE(eventually([&] {
    return get(std::string(kEvents) + "?entityType=bulk&limit=1").json()["items"].size() == 1;
  }));
  const auto admin = *Uuid::parse(admin_id());
  auto throttle = logic::process_export_audit_throttle();

  const std::string target =
      std::string(kExport) + "?format=ndjson&entityType=bulk&" + std::string(kRange);
  RawConnection first(app_.server().port(), 4096);
  RawConnection second(app_.server().port(), 4096);
  for (auto* client : {&first, &second}) {
    client->send(get_request(target, admin_token_));
    // Receiving this much proves that the export is under way and holds its slot. After that the
    // client reads nothing more, so the server cannot finish and the count of 2 below is stable.
    const auto start = client->read(8192);
    ASSERT_TRUE(start.starts_with("HTTP/1.1 200")) << start.substr(0, 200);
  }
  // Both still streaming: a third export of the same caller waits its turn.
  EXPECT_EQ(throttle->running(admin), 2u);
  EXPECT_EQ(get(target).status, 429u);

  first.close();  // gone without reading on
  // The server notices the lost client in its own time, so the count is polled. It must fall to 1,
  // as the second client still holds its slot.
  EXPECT_TRUE(eventually([&] { return throttle->running(admin) == 1; }));
  second.close();
  EXPECT_TRUE(eventually([&] { return throttle->running(admin) == 0; }));
  // The two slots are free again.
  EXPECT_EQ(
      get(std::string(kExport) + "?format=csv&from=2024-01-01T00:00:00Z&to=2024-01-01T00:00:00Z")
          .status,
      200u);
}

// The head with status 200 has been sent by the time the read fails, so the status can no longer
// report it. The only sign left for the client is a body without its final chunk.
TEST_F(AuditApiTest, ReadFailureEndsTheBodyEarly) {
  // A number no double can hold: the row cannot be decoded, so the first read fails.
  app_.execute(
      "INSERT INTO activity_log (activity_type, entity_type, entity_id, description, metadata, "
      "created_at) VALUES ('t', 'poison', 'x', 'd', '{\"n\": 1e400}', '2024-01-15T00:00:00Z')");
  const auto admin = *Uuid::parse(admin_id());
  LogCapture logs;
  for (std::string_view format : {"ndjson", "csv"}) {
    std::string received;
    std::string body;
    // Until the row is visible to the reader: before that the file is complete and empty.
    ASSERT_TRUE(eventually([&] {
      // Each attempt needs a new connection, because the request asks the server to close after
      // the reply.
      RawConnection client(app_.server().port());
      client.send(get_request(std::string(kExport) + "?format=" + std::string(format) +
                                  "&entityType=poison&" + std::string(kRange),
                              admin_token_));
      received = client.read();
      const auto head_end = received.find("\r\n\r\n");
      body = head_end == std::string::npos ? "" : received.substr(head_end + 4);
      // `0\r\n\r\n` is the empty chunk that completes a chunked body. While it is there, the
      // export ended normally and the row was not yet visible, so the attempt is repeated.
      return !body.ends_with("0\r\n\r\n");
    })) << received;
    ASSERT_TRUE(received.starts_with("HTTP/1.1 200")) << received;
    // The CSV header goes out before the first read, while NDJSON has nothing to send until an
    // event has been decoded.
    if (format == "ndjson") {
      EXPECT_EQ(body, "") << "not a single byte";
    } else {
      EXPECT_NE(body.find(std::string(logic::kCsvHeader)), std::string::npos);
    }
    // A failed export has to give back its slot just like a finished one.
    EXPECT_TRUE(
        eventually([&] { return logic::process_export_audit_throttle()->running(admin) == 0; }));
  }
  bool logged = false;
  for (const auto& record : logs.records()) {
    logged |= record.target == "cindral_backend::rest::audit" &&
              record.message.starts_with("Audit export ended early: ");
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace quorvel::testing::audit_test
