// Evaluate: the state of one flag of the caller's team for one evaluation context, answered as a
// single boolean (whether the evaluated value is JSON true). No answer is kept between calls and
// nothing is written.
#pragma once

#include <boost/container/small_vector.hpp>

#include <string>
#include <string_view>
#include <utility>

#include "evaluation/model.hpp"
#include "grpc/client_credentials.hpp"
#include "proto/cindral.pb.h"

namespace quorvel::rpc {

struct FeatureEvaluationService;

// What Evaluate reads of its request: views into bytes that outlive the call's handling (the
// message as it arrived, or a decoded cindral::EvaluateRequest).
struct EvaluateCall {
  std::string_view feature_key;
  std::string_view environment_id;
  std::string_view client_id;
  std::string_view client_secret;
  // The context entries in request order, key then value.
  boost::container::small_vector<std::pair<std::string_view, std::string_view>, 8> context;
};

EvaluateCall evaluate_call_of(const cindral::EvaluateRequest& request);

// Reads the bytes of one uncompressed EvaluateRequest in place, without decoding a message: true
// when they are a message that decoding reads to exactly these fields, that is every field one
// of the request's (or of its context entries') text fields, as text of ASCII bytes; `call` then
// holds them, the last of a repeated text field winning as in decoding. False for anything else
// (an unknown field, another wire type, a byte past ASCII, a length past the end, a field
// number spelt in more than one byte), which must then be decoded in full; `call` is then
// unspecified.
bool read_evaluate_call(std::string_view bytes, EvaluateCall& call);

// The checks in this order: `client_id`, `client_secret`, `feature_key` present; the client's
// credentials; a non-empty `environment_id` naming the client's own environment (compared as
// UUIDs, PermissionDenied otherwise); a context within the limits of evaluation/context_limits
// (InvalidArgument naming the limit otherwise). Then the flag with its dependencies is loaded and
// evaluated.
RpcResult<cindral::EvaluateReply> evaluate(const FeatureEvaluationService& service,
                                           const EvaluateCall& call);
// The same, answered as whether the flag is on, without a reply message (the call's answer is
// one of two fixed messages).
RpcResult<bool> evaluate_enabled(const FeatureEvaluationService& service, const EvaluateCall& call);
RpcResult<cindral::EvaluateReply> evaluate(const FeatureEvaluationService& service,
                                           const cindral::EvaluateRequest& request);

// The evaluation's subject and attributes from the request's context entries, in order: an
// entry keyed exactly "bucketingKey" sets the targeting key (the last one wins) and stays out of
// the attributes; every other value enters them as a JSON string (the last one of a key wins).
// What `input` held of either before is replaced; attributes it holds under exactly the keys
// the entries bring are written over in place.
void read_evaluation_context(const EvaluateCall& call, evaluation::EvaluationInput& input);

// An input kept for call after call of small contexts (a thread's own), with the place each
// entry of the call it was last read for went to: a caller sends the same keys in the same order
// call after call, and once a call's keys are seen to be exactly those, each value is written
// straight over the one it replaces, with neither sorting nor looking up. Any other keys are read
// as read_evaluation_context reads them, and the places found again. Either way the input holds
// what read_evaluation_context would make of the call's entries. The places point into the
// input: nothing else may change its attributes or targeting key.
class HeldEvaluationInput {
 public:
  void read_context(const EvaluateCall& call);
  evaluation::EvaluationInput& input() { return input_; }

 private:
  bool same_keys(const EvaluateCall& call) const;
  // The places of the call's entries in the input just read for them: the attribute's text for
  // the last entry of each key, the targeting key for the last "bucketingKey" entry, none for an
  // entry that a later one of its key overrides.
  void lay_out(const EvaluateCall& call);

  evaluation::EvaluationInput input_;
  bool laid_out_ = false;
  // The keys of the call last read, one after the other, and where each ends.
  std::string keys_;
  boost::container::small_vector<std::size_t, 16> key_ends_;
  boost::container::small_vector<std::string*, 16> places_;
};

}  // namespace quorvel::rpc
