// The server's own share of a 50,000-reference code-reference upload (bench/lib/code_refs_scan),
// without the database: reading the document into the upload request, the normalisation and
// rules that follow, and the context each reference keeps for its row. What the whole upload
// costs is measured by bench/insight/code_refs_upload.sh.
//
// Usage: code_refs_decode [Google Benchmark flags, e.g. --benchmark_repetitions=5]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "config/sections.hpp"
#include "lib/code_refs_scan.hpp"
#include "logic/insight/code_refs/upload.hpp"
#include "logic/insight/code_refs/upload_request.hpp"
#include "rest/insight/code_refs/upload_body.hpp"

namespace {

using namespace quorvel;

constexpr int kFlagKeys = 12'500;
// The server's default settings.
const config::CodeRefsConfig kSettings{};

const std::string& scan() {
  static const std::string document =
      bench::scan_document(kFlagKeys, "1111111111111111111111111111111111111111");
  return document;
}

logic::UploadCodeRefsRequest read_scan() {
  auto request = rest::decode_upload_request(scan());
  if (!request) {
    std::fprintf(stderr, "the scan was refused: %s\n", request.error().c_str());
    std::abort();
  }
  return std::move(*request);
}

void BM_ReadUpload(benchmark::State& state) {
  for (auto _ : state) {
    auto request = read_scan();
    benchmark::DoNotOptimize(request.references.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * scan().size()));
}
BENCHMARK(BM_ReadUpload)->Unit(benchmark::kMillisecond);

void BM_CheckUpload(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto request = read_scan();
    state.ResumeTiming();
    logic::normalize_upload(request);
    auto valid = logic::validate_upload(request, kSettings.max_refs_per_upload);
    benchmark::DoNotOptimize(valid);
  }
}
BENCHMARK(BM_CheckUpload)->Unit(benchmark::kMillisecond);

void BM_KeptContexts(benchmark::State& state) {
  auto request = read_scan();
  logic::normalize_upload(request);
  for (auto _ : state) {
    std::size_t kept = 0;
    for (const auto& reference : request.references) {
      if (auto context = logic::kept_context(reference, kSettings.max_context_lines)) {
        kept += context->size();
      }
    }
    benchmark::DoNotOptimize(kept);
  }
}
BENCHMARK(BM_KeptContexts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
