// A transport for the clients of outside services that a test hands in place of libcurl: every
// call gets one prepared outcome, and the requests with the bounds they were sent under are kept
// for the test to read.
#pragma once

#include <utility>
#include <vector>

#include "outbound/outgoing_http.hpp"

namespace quorvel::testing {

class RecordingHttp final : public outbound::OutgoingHttp {
 public:
  explicit RecordingHttp(outbound::OutgoingResult result) : result_(std::move(result)) {}
  outbound::OutgoingResult send(const outbound::OutgoingRequest& request,
                                const outbound::OutgoingLimits& limits) const override {
    requests.push_back(request);
    this->limits.push_back(limits);
    return result_;
  }
  // Read by the test once the calls are made; not guarded against calls from several threads.
  mutable std::vector<outbound::OutgoingRequest> requests;
  mutable std::vector<outbound::OutgoingLimits> limits;

 private:
  outbound::OutgoingResult result_;
};

}  // namespace quorvel::testing
