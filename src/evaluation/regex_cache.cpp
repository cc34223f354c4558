#include "evaluation/regex_cache.hpp"

#include <re2/re2.h>

#include <cstdint>
#include <mutex>

#include "core/inline_attempt.hpp"

namespace quorvel::evaluation {

namespace {

// Compiling costs far more than a search: an answer tried where nothing may wait leaves a new
// pattern to the blocking pool unless it is small (core/inline_attempt.hpp).
constexpr std::uint64_t kCompileWork = 16 * 1024;
constexpr std::uint64_t kCompileWorkPerByte = 64;

std::unique_ptr<const re2::RE2> compile_targeting_pattern(std::string_view pattern) {
  // Perl-style syntax over UTF-8 (RE2's defaults). A bad pattern is the rule author's mistake,
  // answered by the condition being false, not something to write to standard error.
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto compiled = std::make_unique<const re2::RE2>(
      re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!compiled->ok()) return nullptr;
  return compiled;
}

}  // namespace

RegexCache::RegexCache() = default;
RegexCache::~RegexCache() = default;

const re2::RE2* RegexCache::find_or_compile(std::string_view pattern) {
  {
    std::shared_lock lock(mutex_);
    if (auto found = entries_.find(pattern); found != entries_.end()) return found->second.get();
  }
  inline_attempt::charge(kCompileWork + pattern.size() * kCompileWorkPerByte);
  auto compiled = compile_targeting_pattern(pattern);
  compilations_.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock lock(mutex_);
  // When another evaluation stored the pattern meanwhile, its entry stays and ours is dropped.
  return entries_.try_emplace(std::string(pattern), std::move(compiled)).first->second.get();
}

RegexCache& regex_cache() {
  static RegexCache cache;
  return cache;
}

bool regex_finds(RegexCache& cache, std::string_view pattern, std::string_view text) {
  const re2::RE2* compiled = cache.find_or_compile(pattern);
  if (compiled == nullptr) return false;
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *compiled);
}

}  // namespace quorvel::evaluation
