/*
 * Checks that the database answers by running a constant query that reads no table, passing on
 * only its error.
 */
#include "database/health_probe.hpp"

#include <string_view>

namespace quorvel::db {
namespace {

constexpr std::string_view kHealthProbeSql = "SELECT 1";

}  // namespace

Result<void> run_health_probe(Executor& executor) {
  auto outcome = executor.exec(kHealthProbeSql);
  if (!outcome) return fail(std::move(outcome.error()));
  return {};
}

}  // namespace quorvel::db
