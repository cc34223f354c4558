// Compiled patterns of REGEX targeting conditions. Every evaluation of the process shares one
// cache: a pattern is compiled once (barring two evaluations racing on a new one) and kept for
// the life of the process, and a pattern that does not compile is remembered as such.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace re2 {
class RE2;
}

namespace quorvel::evaluation {

class RegexCache {
 public:
  RegexCache();
  ~RegexCache();
  RegexCache(const RegexCache&) = delete;
  RegexCache& operator=(const RegexCache&) = delete;

  // The compiled pattern, valid as long as the cache, or nullptr when the pattern does not
  // compile. Lookups share the lock; a new pattern is compiled outside it and the first
  // insertion of a pattern wins.
  const re2::RE2* find_or_compile(std::string_view pattern);

  // How many times a pattern was compiled (for the cache's own checks).
  std::size_t compilations() const { return compilations_.load(std::memory_order_relaxed); }

 private:
  struct PatternHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };

  mutable std::shared_mutex mutex_;
  // A null entry marks a pattern that does not compile.
  std::unordered_map<std::string, std::unique_ptr<const re2::RE2>, PatternHash, std::equal_to<>>
      entries_;
  std::atomic<std::size_t> compilations_{0};
};

// The cache of the process, created on first use.
RegexCache& regex_cache();

// Whether `pattern` finds a match anywhere in `text` (no implicit anchors). False when the
// pattern does not compile.
bool regex_finds(RegexCache& cache, std::string_view pattern, std::string_view text);

}  // namespace quorvel::evaluation
