#include "rest/delivery/developer.hpp"

#include <string_view>

#include "app/app_state.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "database/pool.hpp"
#include "logic/delivery/developer_status.hpp"
#include "rest/error.hpp"
#include "rest/health.hpp"

namespace quorvel::rest {
namespace {

constexpr std::string_view kDeveloperLogTarget = "cindral_backend::rest::developer";

// The database client's own words where there are any: that is what an operator needs to see
// in the log.
std::string probe_failure_text(const ServiceError& error) {
  return error.kind() == ErrorKind::DatabaseError ? error.database_failure().message
                                                  : error.message();
}

http::HandlerResult ofrep_status(http::RequestContext& context) {
  if (auto healthy = logic::check_database_health(*context.app().pool); !healthy) {
    // The text stays in the log; the answer carries no database message.
    log::get(kDeveloperLogTarget)
        ->error("database health check failed: {}", probe_failure_text(healthy.error()));
    return std::unexpected(ApiError::internal());
  }
  const auto origin = request_origin(context.request());
  const auto base_url = origin.scheme + "://" + origin.host + "/api/v1";
  return http::Response::json(200, logic::to_json(logic::ofrep_status_response(base_url, now())));
}

}  // namespace

std::vector<http::Route> developer_routes() {
  return {{.method = "GET",
           .pattern = "/api/v1/developer/ofrep-status",
           .operation = "ofrep_status",
           .handler = ofrep_status}};
}

}  // namespace quorvel::rest
