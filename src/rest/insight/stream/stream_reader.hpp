// Who reads a dashboard live stream, whether the access policy lets them read its kind of data,
// and whether their login still holds. Everything here may query the store (through the
// credential cache when it is in memory): the session runs it off the I/O threads.
#pragma once

#include <optional>
#include <string>

#include "logic/access/authenticated_user.hpp"
#include "logic/access/policy_vocabulary.hpp"
#include "rest/insight/stream/stream_loaders.hpp"
#include "rest/insight/stream/stream_query.hpp"

namespace quorvel::app {
struct AppState;
}

namespace quorvel::rest::stream {

// Why a stream is refused or ended: `error` is one of "invalid_input", "unauthorized",
// "internal", "policy_denied".
struct StreamFailure {
  std::string error;
  std::string message;

  bool operator==(const StreamFailure&) const = default;
};

struct StreamReader {
  // The caller as the guard admitted them; roles and the administrator flag follow every
  // successful session check.
  std::optional<logic::AuthenticatedUser> identity;
  // The policy actor, looked up once per stream.
  std::optional<logic::PolicyActor> actor;
};

logic::ResourceKind stream_resource_kind(StreamKind kind);

// May the reader read this kind of stream (in the query's team, if it names one)?
std::optional<StreamFailure> resolve_stream_reader(StreamReader& reader, const app::AppState& app,
                                                   const StreamQuery& query, StreamKind kind);

enum class CheckForm {
  // The 5-second re-check and the re-check after a revocation: an outage keeps the stream open.
  Periodic,
  // Before a timed refresh of the activity page: the rights must be known to build it.
  Refresh,
};

struct CheckOutcome {
  // Set: close the stream with it.
  std::optional<StreamFailure> close;
  // The administrator flag the activity loader is to use (false when the login could not be
  // looked up).
  bool admin = false;
};

// Is the reader's login still live, and may they still read the stream?
CheckOutcome check_stream_session(StreamReader& reader, const app::AppState& app,
                                  const StreamQuery& query, StreamKind kind, CheckForm form);

}  // namespace quorvel::rest::stream
