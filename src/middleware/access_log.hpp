// The access log layer: one Info record per request that the chain answers, written after the
// inner layers and the handler have produced the answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/route.hpp"

namespace quorvel::middleware {

inline constexpr std::string_view kAccessLogTarget = "cindral_backend::middleware::access_log";

// Resolves the client with the resolver of the application data (without one, the TCP peer is
// the client). An error value of the inner layers is passed on unchanged and leaves no record.
http::Middleware make_access_log();

// Whole milliseconds, the remainder dropped; 0 for a negative span.
std::uint64_t whole_millis(std::chrono::steady_clock::duration elapsed);

// "GET /api/v1/health -> 200 (3 ms) [10.0.0.5]"; `client` is "-" when no address is known.
std::string access_record(std::string_view method, std::string_view path, unsigned status,
                          std::uint64_t elapsed_ms, std::string_view client);

}  // namespace quorvel::middleware
