// Memory of a server whose dashboard streams are never read: MEMBERS plain members of a team
// with REQUESTS pending approval requests (a page of about 1.4 MB) open STREAMS
// `approvalRequests` streams between them, each with a 4 KiB receive buffer, and never read
// them; then EVENTS approval events follow one another (an administrator cancels a request,
// which changes no size: the page lists every status). Prints the server's resident memory
// before the streams, once they are open, after each event and its peak, and how many streams
// the server took, refused, and ended before the last event.
//
// Usage: stream_backlog <http port> <server pid> <database url> [streams=200] [events=14]
//          [requests=120] [members=1]
//   The server must be a fresh one over a throwaway database (bench/insight/stream_backlog.sh).
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "database/pool.hpp"
#include "lib/loopback_http.hpp"
#include "lib/process_memory.hpp"
#include "lib/statement_count.hpp"

namespace {

using namespace quorvel;
using namespace std::chrono_literals;
using bench::check;
using nlohmann::json;

constexpr std::string_view kMemberPassword = "bench-member-password-1";

json body_of(const bench::Reply& reply, int status, std::string_view what) {
  if (reply.status != status) {
    std::cerr << what << ": " << reply.status << " " << reply.body.substr(0, 500) << "\n";
    std::exit(1);
  }
  return json::parse(reply.body);
}

// A team of the administrator's making, its plain members (no role) signed in, and `requests`
// pending stage-change requests of about 11 KB each as the listing writes them.
struct Team {
  std::string id;
  std::vector<std::string> member_tokens;
  std::vector<std::string> requests;
};

// A member of `team` without a role, signed in: the id and the token.
std::pair<std::string, std::string> add_member(std::uint16_t port, const std::string& admin,
                                               db::Pool& pool, const std::string& team, int n) {
  const std::string username = "bench-member-" + std::to_string(n);
  const auto member = body_of(bench::call(port, "POST", "/api/v1/users",
                                          json{{"username", username},
                                               {"password", kMemberPassword},
                                               {"firstName", "Bench"},
                                               {"lastName", "Member"},
                                               {"email", username + "@example.com"},
                                               {"isTemporaryPassword", false}}
                                              .dump(),
                                          admin),
                              201, "member");
  const std::string id = member.at("id");
  check(pool.exec("INSERT INTO user_teams (user_id, team_id) VALUES ($1::uuid, $2::uuid)", id,
                  team),
        "membership");
  const std::string token =
      body_of(bench::call(port, "POST", "/api/v1/auth/login",
                          json{{"username", username}, {"password", kMemberPassword}}.dump()),
              200, "member login")
          .at("token");
  return {id, token};
}

Team seed(std::uint16_t port, const std::string& admin, db::Pool& pool, int requests,
          int members) {
  Team team;
  team.id = body_of(bench::call(port, "POST", "/api/v1/teams",
                                json{{"name", "bench-backlog"}}.dump(), admin),
                    201, "team")
                .at("id");
  std::string member_id;
  for (int n = 1; n <= members; ++n) {
    auto [id, token] = add_member(port, admin, pool, team.id, n);
    if (member_id.empty()) member_id = id;
    team.member_tokens.push_back(std::move(token));
  }
  check(pool.exec("INSERT INTO approval_policies (id, team_id, name, applies_to, "
                  "required_approvers, approver_role_ids) VALUES (gen_random_uuid(), $1::uuid, "
                  "'four eyes', 'production_only', 4, "
                  "ARRAY['00000000-0000-0000-0000-000000000001']::uuid[])",
                  team.id),
        "policy");
  check(pool.exec("INSERT INTO features (id, key, feature_type, team_id) "
                  "SELECT gen_random_uuid(), 'backlog-flag-' || n, 'Simple', $1::uuid "
                  "FROM generate_series(1, $2) n",
                  team.id, requests),
        "flags");
  // Snapshots whose descriptions differ, so that each item's change diff carries both.
  constexpr std::string_view kSnapshot =
      "jsonb_build_object('schemaVersion', 1, 'feature', jsonb_build_object('key', f.key, "
      "'killSwitchEnabled', false, 'description', repeat('{}', 1000)), 'stages', "
      "jsonb_build_array(jsonb_build_object('environmentId', gen_random_uuid(), 'status', "
      "'{}')), 'variants', '[]'::jsonb, 'criteria', '[]'::jsonb, 'dependencies', '[]'::jsonb)";
  check(pool.exec(fmt::format(
                      "INSERT INTO approval_requests (policy_id, feature_id, change_type, "
                      "change_payload, requested_by, created_at) "
                      "SELECT p.id, f.id, 'stage_change', jsonb_build_object('snapshot_id', "
                      "gen_random_uuid()::text, 'stage_id', gen_random_uuid()::text, "
                      "'next_status', 'DEPLOYMENT_REQUESTED', 'previous_status', "
                      "'NOT_DEPLOYED', 'before_snapshot', {}, 'after_snapshot', {}), $2::uuid, "
                      "NOW() - row_number() OVER (ORDER BY f.key) * INTERVAL '1 minute' "
                      "FROM features f JOIN approval_policies p ON p.team_id = f.team_id "
                      "WHERE f.team_id = $1::uuid",
                      fmt::format(fmt::runtime(kSnapshot), "a", "NOT_DEPLOYED"),
                      fmt::format(fmt::runtime(kSnapshot), "b", "DEPLOYMENT_REQUESTED")),
                  team.id, member_id),
        "requests");
  auto ids = pool.exec(
      "SELECT r.id::text FROM approval_requests r JOIN features f ON f.id = r.feature_id "
      "WHERE f.team_id = $1::uuid ORDER BY r.created_at",
      team.id);
  check(ids, "request ids");
  for (const auto& row : *ids) team.requests.push_back(row[0].as<std::string>());
  return team;
}

// A stream socket that is never read past the answer's head. Its status: 101 when taken.
struct Reader {
  int fd = -1;
  int status = 0;
};

Reader open_stream(std::uint16_t port, const std::string& target, const std::string& token) {
  Reader reader;
  reader.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  ::setsockopt(reader.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(reader.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return reader;
  }
  bench::send_all(reader.fd, "GET " + target +
                                 " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                                 "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                 "Authorization: Bearer " +
                                 token + "\r\n\r\n");
  // Byte by byte up to the blank line: nothing of the frames behind it is taken.
  std::string head;
  char c = 0;
  while (!head.ends_with("\r\n\r\n") && ::recv(reader.fd, &c, 1, 0) == 1) head += c;
  if (head.size() > 12) reader.status = std::atoi(head.c_str() + 9);
  return reader;
}

// Whether the server has ended the connection (a close frame or the end may wait behind the
// frames it had written: the socket is not read, only asked whether its end has come).
bool ended(const Reader& reader) {
  pollfd watched{.fd = reader.fd, .events = POLLRDHUP, .revents = 0};
  return ::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: stream_backlog <http port> <server pid> <database url> [streams] "
                 "[events] [requests] [members]\n";
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const int pid = std::atoi(argv[2]);
  const int streams = argc > 4 ? std::max(1, std::atoi(argv[4])) : 200;
  const int events = argc > 5 ? std::max(1, std::atoi(argv[5])) : 14;
  const int requests = argc > 6 ? std::max(events, std::atoi(argv[6])) : 120;
  const int members = argc > 7 ? std::max(1, std::atoi(argv[7])) : 1;

  auto pool = db::Pool::connect(argv[3]);
  if (!pool) {
    std::cerr << "connect: " << pool.error().debug() << "\n";
    return 1;
  }
  const auto admin = bench::first_admin_token(port);
  if (!admin) return 1;
  const Team team = seed(port, *admin, **pool, requests, members);

  const std::string target = "/api/v1/ws?stream=approvalRequests&teamId=" + team.id + "&limit=200";
  const auto page = bench::call(port, "GET", "/api/v1/teams/" + team.id + "/approval-requests?limit=200",
                                "", team.member_tokens.front());
  body_of(page, 200, "page");
  const long before = bench::resident_kib(pid);
  std::cout << fmt::format(
      "{} pending requests, a page of {:.2f} MB; {} streams of {} members, {} events\n",
      team.requests.size(), static_cast<double>(page.body.size()) / 1e6, streams, members, events);

  std::vector<Reader> readers;
  for (int i = 0; i < streams; ++i) {
    const auto& token = team.member_tokens[static_cast<std::size_t>(i % members)];
    readers.push_back(open_stream(port, target, token));
  }
  const auto taken = std::ranges::count_if(readers, [](const Reader& r) { return r.status == 101; });
  const auto refused = static_cast<long>(readers.size()) - taken;
  std::this_thread::sleep_for(3s);  // the first documents
  const long opened = bench::resident_kib(pid);
  std::cout << fmt::format("resident before the streams {:.0f} MiB, with them open {:.0f} MiB "
                           "({} taken, {} refused with {})\n",
                           mib(before), mib(opened), taken, refused,
                           refused > 0 ? std::to_string(std::ranges::find_if(readers, [](const Reader& r) {
                                                          return r.status != 101;
                                                        })->status)
                                       : std::string("-"));

  for (int event = 1; event <= events; ++event) {
    const auto& request = team.requests[static_cast<std::size_t>(event - 1)];
    body_of(bench::call(port, "POST", "/api/v1/approval-requests/" + request + "/cancel", "{}",
                        *admin),
            200, "cancel");
    std::this_thread::sleep_for(1500ms);  // every stream's refresh
    const auto still = std::ranges::count_if(readers, [](const Reader& r) {
      return r.status == 101 && !ended(r);
    });
    std::cout << fmt::format("after event {:2}: resident {:6.0f} MiB, streams still open {}\n",
                             event, mib(bench::resident_kib(pid)), still);
  }
  const auto memory = bench::process_memory(std::to_string(pid));
  std::cout << fmt::format("peak resident {:.0f} MiB (+{:.0f} MiB over the start)\n",
                           mib(memory.peak_kib), mib(memory.peak_kib - before));
  for (const auto& reader : readers) ::close(reader.fd);
  return 0;
}
