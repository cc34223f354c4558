// The one Evaluate request the gRPC evaluate benchmarks send: checkout-express
// (bench/lib/evaluation_flags.sql) for a context it is on for, so that every answer is the flag
// on and a refusal or a missing flag (an empty reply, just as quick) shows as a wrong answer.
#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <string>
#include <utility>
#include <vector>

#include "proto/cindral.pb.h"

inline const std::string kEvaluateMethod = "/cindral.FeatureEvaluation/Evaluate";

// A buffer's bytes as one text, for comparing an answer with the expected one.
inline std::string buffer_bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  (void)buffer.Dump(&slices);
  std::string out;
  for (const auto& slice : slices) {
    out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return out;
}

inline cindral::EvaluateRequest bench_evaluate_request(const std::string& client_id,
                                                       const std::string& secret,
                                                       const std::string& environment_id) {
  cindral::EvaluateRequest request;
  request.set_feature_key("checkout-express");
  request.set_environment_id(environment_id);
  request.set_client_id(client_id);
  request.set_client_secret(secret);
  for (const auto& [key, value] : {std::pair{"bucketingKey", "user-4711"}, {"plan", "pro"},
                                   {"email", "ann@example.com"}, {"country", "de"},
                                   {"version", "1.4.2"}}) {
    auto* entry = request.add_context();
    entry->set_key(key);
    entry->set_value(value);
  }
  return request;
}
