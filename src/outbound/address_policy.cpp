/*
 * Decides whether an outgoing connection may go to an address, by matching it against a fixed
 * table of internal ranges and then against the operator's allowed networks. A caller turns a
 * socket address into an IpAddress with socket_ip, passes it to refusal, and words a refusal with
 * refusal_text. One policy serves the process behind a mutex; readers hold a shared pointer, so
 * replacing the policy does not disturb them.
 */
#include "outbound/address_policy.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

namespace quorvel::outbound {
namespace {

using config::IpAddress;
using config::IpNetwork;

struct InternalRange {
  IpNetwork range;
  std::string_view kind;
};

IpNetwork v4(std::uint8_t a, std::uint8_t b, unsigned prefix) {
  return IpNetwork(IpAddress::v4({a, b, 0, 0}), prefix);
}
IpNetwork v6(std::uint8_t first, std::uint8_t second, unsigned prefix) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = first;
  bytes[1] = second;
  return IpNetwork(IpAddress::v6(bytes), prefix);
}

const std::vector<InternalRange>& internal_ranges() {
  static const std::vector<InternalRange> ranges = [] {
    // ::1 differs from zero only in its last byte, which the v6 helper cannot set.
    std::array<std::uint8_t, 16> loopback{};
    loopback[15] = 1;
    return std::vector<InternalRange>{
        {v4(0, 0, 8), "an unspecified address"},
        {v4(127, 0, 8), "a loopback address"},
        {v4(10, 0, 8), "a private address"},
        {v4(172, 16, 12), "a private address"},
        {v4(192, 168, 16), "a private address"},
        {v4(169, 254, 16), "a link-local address"},
        {IpNetwork(IpAddress::v6({}), 128), "an unspecified address"},
        {IpNetwork(IpAddress::v6(loopback), 128), "a loopback address"},
        {v6(0xfe, 0x80, 10), "a link-local address"},
        {v6(0xfc, 0x00, 7), "a unique-local address"},
    };
  }();
  return ranges;
}

}  // namespace

AddressPolicy::AddressPolicy(std::vector<config::IpNetwork> allowed)
    : allowed_(std::move(allowed)) {}

std::optional<std::string_view> AddressPolicy::refusal(const config::IpAddress& given) const {
  const IpAddress address = given.to_ipv4_mapped().value_or(given);
  const auto& ranges = internal_ranges();
  const auto internal = std::ranges::find_if(
      ranges, [&](const InternalRange& entry) { return entry.range.contains(address); });
  if (internal == ranges.end()) return std::nullopt;
  // Trying both forms lets an entry match whether it is written as an IPv4 or an IPv4-mapped
  // network.
  const bool allowed = std::ranges::any_of(allowed_, [&](const IpNetwork& range) {
    return range.contains(address) || range.contains(given);
  });
  if (allowed) return std::nullopt;
  // The view points at a literal in the static table, so it outlives the call.
  return internal->kind;
}

std::string AddressPolicy::refusal_text(const config::IpAddress& address, std::string_view kind) {
  return fmt::format(
      "outgoing connection to {} refused: {} (list it in [network] outbound_allow to allow it)",
      address.to_string(), kind);
}

std::optional<config::IpAddress> socket_ip(const sockaddr* address, socklen_t length) {
  // The family field may be read only once the length is known to cover it.
  if (address == nullptr || length < static_cast<socklen_t>(sizeof(sa_family_t))) {
    return std::nullopt;
  }
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in{};
    // Copied, not cast, so alignment does not matter; the address bytes are already in network
    // order.
    std::memcpy(&in, address, sizeof in);
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
    return IpAddress::v4(bytes);
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    return IpAddress::v6(bytes);
  }
  return std::nullopt;
}

namespace {

std::mutex process_policy_mutex;
// Created on first use, so it exists even for callers running during static initialisation.
std::shared_ptr<const AddressPolicy>& process_policy() {
  static std::shared_ptr<const AddressPolicy> policy = std::make_shared<const AddressPolicy>();
  return policy;
}

}  // namespace

void set_process_address_policy(AddressPolicy policy) {
  auto shared = std::make_shared<const AddressPolicy>(std::move(policy));
  const std::lock_guard lock(process_policy_mutex);
  process_policy() = std::move(shared);
}

std::shared_ptr<const AddressPolicy> process_address_policy() {
  const std::lock_guard lock(process_policy_mutex);
  // The pointer is copied while the lock is held.
  return process_policy();
}

}  // namespace quorvel::outbound
