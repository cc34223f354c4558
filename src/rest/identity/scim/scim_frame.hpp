// What every SCIM handler runs around its own work: the bearer SCIM token found and its two
// quotas applied, the body of a write read only once the caller is known, the answer written as
// a SCIM document, and a failure of an admitted caller kept as its provider's last error.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "core/json.hpp"
#include "core/uuid.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "http/message.hpp"
#include "http/route.hpp"
#include "logic/delivery/channels.hpp"
#include "logic/identity/scim/scim_caller.hpp"
#include "logic/identity/scim/scim_error.hpp"
#include "rest/identity/scim/scim_response.hpp"

namespace quorvel::db {
class Pool;
}
namespace quorvel::middleware {
class ClientIpResolver;
}

namespace quorvel::rest {

struct ScimLimiter;
class ScimWorkGate;

// What a handler body works with besides its caller.
struct ScimRequestContext {
  std::shared_ptr<db::Pool> pool;
  std::string base_url;  // links of resources start with it
  // Where a committed change of a user tells open sessions; none when nobody listens.
  const logic::SessionRevocations::Sender* session_revocations = nullptr;
};

// What the frame needs of the application.
struct ScimFrame {
  ScimRequestContext request_context;
  std::shared_ptr<ScimLimiter> limiter;
  const middleware::ClientIpResolver* client_ip = nullptr;
  // Taken around the whole request; none: not bounded.
  std::shared_ptr<ScimWorkGate> work_gate;
};

ScimFrame scim_frame_of(const http::RequestContext& context);

// The token of the Authorization header: the whole trimmed value when it begins "qvscim_" and
// holds no white space (a bare token), else "bearer" in any letter case, one space and the
// trimmed rest, which must begin "qvscim_". A value with a byte outside tab and 0x20..0x7E, or
// any other form, has none. Nor has a request that gives the header more than once with
// different tokens (or with a token and without one): it is answered as a wrong token is.
std::optional<std::string> extract_scim_token(const http::Request& request);

// The caller of the request's token. An address whose unknown-token quota is spent is refused
// 429 before anything else is asked, so that nobody without a token can keep the pool's
// connections busy; a token without a row then costs one cell of that quota (401, or 429 once
// spent). A known token spends its own quota (429). Nothing of this is recorded as the
// provider's error.
logic::ScimResult<logic::ScimCaller> authenticate_scim_request(const http::Request& request,
                                                               const ScimFrame& frame);

// Whether the handler reads a JSON body (POST, PUT, PATCH).
enum class ScimBody { None, Json };

using ScimHandlerBody = std::function<logic::ScimResult<http::Response>(
    const ScimRequestContext&, const logic::ScimCaller&, const json::Json* body)>;

// What a handler checks of its path before its body is read.
using ScimPathCheck = std::function<logic::ScimResult<void>()>;

// The path's `id` in one of the four forms of a UUID; any other text names no resource (404
// "Resource not found").
logic::ScimResult<Uuid> scim_path_id(const http::RequestContext& context);

// That read as the check of a write's path, so that an id naming nothing is answered before the
// body is looked at.
ScimPathCheck scim_path_id_check(const http::RequestContext& context);

// Takes a turn of the work gate (429 with Retry-After 1 when none comes: the SCIM share of the
// server is in use), then authenticates, then runs `path_check` when given, then checks and
// parses a body the handler reads, then runs the handler; a failure after authentication is
// stored as the provider's last error before it is answered. A streamed answer is written
// after the turn is given back, so it must not need the database.
http::Response run_scim_request(const ScimFrame& frame, const http::Request& request,
                                ScimBody body_use, const ScimHandlerBody& handler,
                                const ScimPathCheck& path_check = {});

// One transaction on the pool around `change(db::Tx&)`, which returns a ScimResult: committed
// when the change succeeded, else rolled back as it goes. A transaction that cannot begin or
// commit is a server failure logged as "transaction" or "commit".
template <class Change>
auto in_scim_transaction(const ScimRequestContext& request, Change&& change)
    -> logic::ScimResult<typename std::invoke_result_t<Change, db::Tx&>::value_type> {
  auto tx = request.pool->begin();
  if (!tx) return std::unexpected(log_scim_internal_error("transaction", tx.error()));
  auto outcome = change(*tx);
  if (!outcome) return outcome;
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(log_scim_internal_error("commit", committed.error()));
  }
  return outcome;
}

}  // namespace quorvel::rest
