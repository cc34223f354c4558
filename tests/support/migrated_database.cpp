#include "support/migrated_database.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <pqxx/connection>
#include <pqxx/nontransaction>
#include <stdexcept>

#include "database/migrations.hpp"
#include "database/pool.hpp"

namespace quorvel::testing {
namespace {

// The template's name changes with the migrations, so a test server that outlives a change
// never hands out a stale schema.
std::string template_name() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (const auto& migration : db::embedded_migrations()) {
    const auto checksum = migration.checksum();
    EVP_DigestUpdate(ctx, checksum.data(), checksum.size());
  }
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return "quorvel_template_" + hex;
}

bool database_exists(pqxx::connection& admin, const std::string& name) {
  pqxx::nontransaction tx(admin);
  return !tx.exec_params("SELECT 1 FROM pg_database WHERE datname = $1", name).empty();
}

std::string build_template() {
  const std::string name = template_name();
  pqxx::connection admin(TestDatabase::admin_url());
  {
    pqxx::nontransaction tx(admin);
    // Any fixed key will do: only template builders take it.
    tx.exec("SELECT pg_advisory_lock(7216354091)");
  }
  auto unlock = [&] {
    pqxx::nontransaction tx(admin);
    tx.exec("SELECT pg_advisory_unlock(7216354091)");
  };
  try {
    if (!database_exists(admin, name)) {
      // Built under another name and renamed when complete, so no test ever copies a
      // half-migrated template left behind by an interrupted run.
      const std::string building = name + "_building";
      {
        pqxx::nontransaction tx(admin);
        tx.exec("DROP DATABASE IF EXISTS " + admin.quote_name(building) + " WITH (FORCE)");
        tx.exec("CREATE DATABASE " + admin.quote_name(building));
      }
      {
        auto pool = db::Pool::connect(TestDatabase::url_for(building));
        if (!pool) throw std::runtime_error("template: " + pool.error().debug());
        if (auto migrated = db::run_migrations(**pool); !migrated) {
          throw std::runtime_error("template migrations failed: " + migrated.error());
        }
      }
      pqxx::nontransaction tx(admin);
      tx.exec("ALTER DATABASE " + admin.quote_name(building) + " RENAME TO " +
              admin.quote_name(name));
    }
  } catch (...) {
    unlock();
    throw;
  }
  unlock();
  return name;
}

}  // namespace

const std::string& migrated_template() {
  static const std::string name = build_template();
  return name;
}

}  // namespace quorvel::testing
