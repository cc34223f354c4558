// The remote-evaluation endpoints (/ofrep/...) are called by OpenFeature providers holding an
// SDK client's API key, not a token: the guard admits them here, by the key alone, and hands
// the handlers the client it names.
//
// Every refusal of a key reads the same (401, one body), whether the key was guessed, belongs
// to a disabled client, was rotated away or comes with a second, different key, so an answer
// tells nothing about which. A Web
// client's key is taken only from the browser origins listed on it (403 from any other, and
// from a request that names no origin).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/message.hpp"
#include "http/route.hpp"

namespace quorvel::app {
struct AppState;
}

namespace quorvel::logic {
class SdkClientCache;
}

namespace quorvel::middleware {

inline constexpr std::string_view kRemoteEvaluationPrefix = "/ofrep/";

// Whether the path lies below /ofrep/.
bool is_remote_evaluation_path(std::string_view path);

// The key a request presents: X-API-Key, else the token of "Authorization: Bearer <key>".
// Conflicting when the request names two keys: X-API-Key or a bearer Authorization given twice
// with different values (an Authorization that is no bearer one beside a bearer one counts as
// different), or X-API-Key and a bearer Authorization naming different keys. The same key given
// in several fields is one key.
http::PresentedCredential presented_sdk_key(const http::Request& request);

// The answers of the remote-evaluation frame's refusals, in the protocol's error shape.
http::Response sdk_key_refused();
http::Response sdk_origin_refused();

// The seconds a provider is asked to wait (Retry-After) while the database is unreachable: the
// longest the server's own change listener waits before it tries the database again, so an
// evaluation asked for after them finds the database back as soon as the server does.
inline constexpr std::uint64_t kRemoteEvaluationRetryAfterSecs = 5;

// The answer of a request the server failed to answer, in the general error body: 503 with
// Retry-After while the database is unreachable, so that providers back off (and serve their code
// defaults meanwhile), 500 for any other failure.
http::Response remote_evaluation_failed(const app::AppState& app);

// Admits the request when its key names an enabled client (from a listed origin, for a Web
// client), attaching a logic::SdkCaller; refuses it otherwise.
http::HandlerResult admit_sdk_key(http::RequestContext& ctx, const http::Next& next,
                                  const logic::SdkClientCache& clients);

}  // namespace quorvel::middleware
