// The bucket of a weighted split: where a subject falls on the 0..100 scale for one flag. It
// depends only on the flag key and the targeting key, so every evaluator (this server on any
// machine, SDKs, edge nodes) puts the same subject into the same variant.
#pragma once

#include <string_view>

namespace quorvel::evaluation {

// SHA-256 of the bytes of `bucket_key`, ":" and `targeting_key`; its first 8 bytes read as a
// big-endian unsigned 64-bit integer, converted to the nearest double, times 2^-64, times
// 100.0, converted to the nearest float. Each step rounds exactly once, as written.
float split_bucket(std::string_view bucket_key, std::string_view targeting_key);

}  // namespace quorvel::evaluation
