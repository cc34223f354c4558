// The fakes of outside services listen on loopback, which outgoing calls refuse unless allowed:
// they allow it for the process as an operator would with `[network] outbound_allow`.
#pragma once

#include <memory>

#include "outbound/address_policy.hpp"

namespace quorvel::testing {

// 127.0.0.0/8 and ::1 allowed to every outgoing call of this process from now on.
void allow_loopback_outbound();

// The process's address policy replaced for one scope, and the one before put back after.
class ScopedAddressPolicy {
 public:
  explicit ScopedAddressPolicy(outbound::AddressPolicy policy);
  ~ScopedAddressPolicy();
  ScopedAddressPolicy(const ScopedAddressPolicy&) = delete;
  ScopedAddressPolicy& operator=(const ScopedAddressPolicy&) = delete;

 private:
  std::shared_ptr<const outbound::AddressPolicy> previous_;
};

}  // namespace quorvel::testing
