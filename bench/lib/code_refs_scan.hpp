// The scan the code-reference benchmarks upload: 50,000 references over `2 * flag_keys` keys
// (the first half naming flags "flag-00000" ...), each with two context lines, as one JSON
// document of about 8 MiB.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace quorvel::bench {

inline constexpr int kScanReferences = 50'000;

inline std::string scan_document(int flag_keys, const std::string& commit) {
  nlohmann::json references = nlohmann::json::array();
  for (int i = 0; i < kScanReferences; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "flag-%05d", i % (2 * flag_keys));
    char path[64];
    std::snprintf(path, sizeof path, "src/mod-%03d/file-%04d.tsx", i % 500, i % 4000);
    const int line = 1 + (i * 7) % 900;
    references.push_back({{"key", key},
                          {"path", path},
                          {"line", line},
                          {"kind", i % 3 == 0 ? "literal" : "sdk_call"},
                          {"context",
                           {{{"line", line - 1}, {"text", "const on = isOn(key);"}},
                            {{"line", line + 1}, {"text", "if (on) return next();"}}}}});
  }
  return nlohmann::json{
      {"repository", {{"name", "github.com/acme/shop"}, {"defaultBranch", "main"}}},
      {"branch", "main"},
      {"commitSha", commit},
      {"scannerVersion", "2.4.1"},
      {"filesScanned", 4000},
      {"keysSearched", 2 * flag_keys},
      {"references", std::move(references)}}
      .dump();
}

}  // namespace quorvel::bench
