// The check an SSO sign-in start makes before it stores its login: whether the logins in flight
// leave room under [auth] sso_max_login_states (50,000 by default). Times the check at the fill
// levels it meets: a table of everyday size, half full, full of live logins (every start is
// refused: the bounded count and a purge that finds nothing), and full of expired logins (the
// first start after a quiet spell purges them and counts again). The insert of one login is
// timed beside it for scale. Each answer is checked against what the fill level must give.
//
// Usage: sso_login_room <database url> [rounds=50]
//   The database is migrated and written to: use a throwaway one. Build Release for figures.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "crypto/hash.hpp"
#include "crypto/random_token.hpp"
#include "database/identity/sso/sso_login_state.hpp"
#include "database/pool.hpp"
#include "lib/migrated_pool.hpp"
#include "logic/identity/sso/sso_authorize.hpp"

namespace {

using namespace quorvel;
using bench::check;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBound = 50'000;

void fail(std::string_view what) {
  std::cerr << what << "\n";
  std::exit(1);
}

struct Figures {
  double median_ms, p95_ms;
};

Figures figures(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double share) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(share * samples.size()))];
  };
  return {at(0.5), at(0.95)};
}

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Refills the table with `rows` logins of the provider, live or already expired.
void fill(db::Pool& pool, const std::string& provider, std::uint64_t rows, bool expired) {
  check(pool.exec("DELETE FROM sso_login_states"), "empty the table");
  check(pool.exec("INSERT INTO sso_login_states (id, state_hash, provider_id, nonce, "
                  "pkce_verifier, redirect_path, expires_at) SELECT gen_random_uuid(), "
                  "md5(i::text) || md5((i + 1)::text), $1::uuid, repeat('n', 43), "
                  "repeat('v', 43), '/' || repeat('p', 200), now() + $3::interval FROM "
                  "generate_series(1, $2::bigint) AS i",
                  provider, static_cast<std::int64_t>(rows),
                  expired ? std::string("-1 minute") : std::string("10 minutes")),
        "fill the table");
  check(pool.exec("ANALYZE sso_login_states"), "analyze");
}

void report(std::string_view name, const Figures& f) {
  std::cout << fmt::format("{}: median {:.3f} ms, p95 {:.3f} ms\n", name, f.median_ms, f.p95_ms);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: sso_login_room <database url> [rounds=50]");
  const int rounds = std::max(argc > 2 ? std::atoi(argv[2]) : 50, 1);
  auto pool = bench::connect_migrated(argv[1]);

  auto provider = pool->exec(
      "INSERT INTO sso_providers (id, slug, display_name, issuer_url, client_id, scopes, enabled, "
      "protocol) VALUES (gen_random_uuid(), 'bench', 'bench', 'https://idp.example.com', 'c', "
      "'{openid}', TRUE, 'oidc') RETURNING id::text");
  check(provider, "provider");
  const std::string provider_id = (*provider)[0][0].c_str();

  struct Level {
    std::string name;
    std::uint64_t rows;
    bool expired;
    bool room;
  };
  const std::vector<Level> levels = {
      {"200 live logins", 200, false, true},
      {"25,000 live logins", kBound / 2, false, true},
      {"50,000 live logins (full: refused)", kBound, false, false},
  };
  for (const auto& level : levels) {
    fill(*pool, provider_id, level.rows, level.expired);
    std::vector<double> samples;
    for (int i = 0; i < rounds; ++i) {
      const auto start = Clock::now();
      auto room = logic::room_for_sso_login(pool, kBound);
      samples.push_back(elapsed_ms(start));
      if (!room) fail("room: " + room.error().message());
      if (*room != level.room) fail(level.name + ": unexpected answer");
    }
    report("check, " + level.name, figures(std::move(samples)));
  }

  // The one check that clears a table full of expired logins: a fresh fill each round.
  std::vector<double> purging;
  for (int i = 0; i < std::min(rounds, 10); ++i) {
    fill(*pool, provider_id, kBound, /*expired=*/true);
    const auto start = Clock::now();
    auto room = logic::room_for_sso_login(pool, kBound);
    purging.push_back(elapsed_ms(start));
    if (!room || !*room) fail("a table of expired logins must make room");
  }
  report("check, 50,000 expired logins (purged)", figures(std::move(purging)));

  fill(*pool, provider_id, 200, false);
  const db::SsoLoginStateRepository logins(pool);
  std::vector<double> inserts;
  for (int i = 0; i < rounds; ++i) {
    const std::string state = crypto::generate_random_token();
    const auto start = Clock::now();
    auto stored = logins.insert_state(db::NewSsoLoginState{
        .state_hash = crypto::sha256_hex(state),
        .provider_id = Uuid::parse(provider_id).value(),
        .nonce = crypto::generate_random_token(),
        .pkce_verifier = crypto::generate_random_token(),
        .redirect_path = "/flags",
    });
    inserts.push_back(elapsed_ms(start));
    if (!stored) fail("insert: " + stored.error().message());
  }
  report("insert of one login, for scale", figures(std::move(inserts)));
  return 0;
}
