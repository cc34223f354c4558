/*
 * Sets the address policy shared by the whole process, either until the next change or for one
 * scope.
 */
#include "support/outbound_allow.hpp"

#include <utility>

namespace quorvel::testing {

void allow_loopback_outbound() {
  outbound::set_process_address_policy(
      outbound::AddressPolicy({config::IpNetwork::parse_range("127.0.0.0/8", "range").value(),
                               config::IpNetwork::parse_range("::1", "range").value()}));
}

ScopedAddressPolicy::ScopedAddressPolicy(outbound::AddressPolicy policy)
    : previous_(outbound::process_address_policy()) {
  // The initializer has already kept the old policy, so nested scopes must end in reverse order.
  outbound::set_process_address_policy(std::move(policy));
}

ScopedAddressPolicy::~ScopedAddressPolicy() { outbound::set_process_address_policy(*previous_); }

}  // namespace quorvel::testing
