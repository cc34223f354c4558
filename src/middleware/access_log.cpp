#include "middleware/access_log.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <string>

#include "app/app_state.hpp"
#include "core/log.hpp"
#include "middleware/client_ip.hpp"

namespace quorvel::middleware {
namespace {

// Inline routes run the chain on an I/O thread, which must never wait for a sink.
spdlog::logger& access_logger() {
  static const auto logger = log::get_async(kAccessLogTarget);
  return *logger;
}

// A record's text, "METHOD PATH -> STATUS (N ms) [CLIENT]", is put together by hand in a buffer
// on the caller's stack: the layer runs on every request, and a format string read and applied
// again each time, or the heap copies of the request's parts, cost more than the record itself.
using RecordBuffer = fmt::basic_memory_buffer<char, 256>;

// Room made once for a whole part and its pieces copied in one after the other: fmt's own
// append goes round a loop that reserves and copies, a call per piece.
char* grow(RecordBuffer& out, std::size_t size) {
  const std::size_t at = out.size();
  out.resize(at + size);
  return out.data() + at;
}

char* put(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

// The part known before the inner layers run.
void append_record_head(RecordBuffer& out, std::string_view method, std::string_view path) {
  constexpr std::string_view kSpace = " ";
  constexpr std::string_view kArrow = " -> ";
  char* at = grow(out, method.size() + kSpace.size() + path.size() + kArrow.size());
  at = put(at, method);
  at = put(at, kSpace);
  at = put(at, path);
  put(at, kArrow);
}

void append_record_tail(RecordBuffer& out, unsigned status, std::uint64_t elapsed_ms,
                        std::string_view client) {
  constexpr std::string_view kOpen = " (";
  constexpr std::string_view kMillis = " ms) [";
  constexpr std::string_view kClose = "]";
  const fmt::format_int status_digits(status);
  const fmt::format_int elapsed_digits(elapsed_ms);
  char* at = grow(out, status_digits.size() + kOpen.size() + elapsed_digits.size() +
                           kMillis.size() + client.size() + kClose.size());
  at = put(at, std::string_view(status_digits.data(), status_digits.size()));
  at = put(at, kOpen);
  at = put(at, std::string_view(elapsed_digits.data(), elapsed_digits.size()));
  at = put(at, kMillis);
  at = put(at, client);
  put(at, kClose);
}

// Dotted decimal as the socket gives it: four numbers of 0-255 without leading zeros.
bool is_canonical_ipv4(std::string_view text) {
  int parts = 0;
  while (true) {
    std::size_t digits = 0;
    int value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + (text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[0] == '0')) return false;
    text.remove_prefix(digits);
    if (++parts == 4) return text.empty();
    if (text.empty() || text.front() != '.') return false;
    text.remove_prefix(1);
  }
}

// The client as the record names it. A plain IPv4 peer with no forwarded header, what nearly
// every request is, names itself: its text is the canonical form the resolver would give back,
// so it is taken as it is rather than parsed and formatted again on every request.
std::string client_text(const middleware::ClientIpResolver* resolver,
                        const http::Request& request) {
  if (request.peer_address && is_canonical_ipv4(*request.peer_address) &&
      !request.headers.contains("x-forwarded-for")) {
    return *request.peer_address;
  }
  const auto address = middleware::ClientIpResolver::resolve(resolver, request);
  return address ? address->to_string() : std::string("-");
}

// One answer object from the inner layers to the caller: every way out returns `result`
// itself, so it is built in place rather than moved.
http::HandlerResult logged_access(spdlog::logger& logger,
                                  const middleware::ClientIpResolver* resolver,
                                  http::RequestContext& ctx, const http::Next& next) {
  const auto start = std::chrono::steady_clock::now();
  // Written down now: the inner layers may change or move parts of the request.
  const auto& request = ctx.request();
  RecordBuffer line;
  append_record_head(line, request.method,
                     request.path.empty() ? std::string_view("/") : std::string_view(request.path));
  const std::string client = client_text(resolver, request);

  http::HandlerResult result = next(ctx);
  if (result) {
    const auto elapsed = whole_millis(std::chrono::steady_clock::now() - start);
    append_record_tail(line, result->status, elapsed, client);
    logger.log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
  }
  return result;
}

http::HandlerResult log_access(const middleware::ClientIpResolver* resolver,
                               http::RequestContext& ctx, const http::Next& next) {
  auto& logger = access_logger();
  if (!logger.should_log(spdlog::level::info)) return next(ctx);
  return logged_access(logger, resolver, ctx, next);
}

}  // namespace

http::Middleware make_access_log() {
  return [](http::RequestContext& ctx, const http::Next& next) {
    return log_access(ctx.app().client_ip.get(), ctx, next);
  };
}

std::uint64_t whole_millis(std::chrono::steady_clock::duration elapsed) {
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::string access_record(std::string_view method, std::string_view path, unsigned status,
                          std::uint64_t elapsed_ms, std::string_view client) {
  RecordBuffer line;
  append_record_head(line, method, path);
  append_record_tail(line, status, elapsed_ms, client);
  return fmt::to_string(line);
}

}  // namespace quorvel::middleware
