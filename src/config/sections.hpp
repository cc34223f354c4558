// The sections of the configuration file, one record per TOML table, each with its defaults
// and its reader. The defaults serve an absent section, absent keys and the built-in
// configuration alike.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/ip_network.hpp"

// toml++ 3 keeps its types in the inline namespace v3; declaring the one type the readers
// take keeps the TOML headers out of everything that merely uses the configuration.
namespace toml {
inline namespace v3 {
class node;
}
}  // namespace toml

namespace quorvel::config {

// A reader's result; the error is the complete message, key path included.
template <class T>
using ReadResult = std::expected<T, std::string>;

// The AI judgment service used when the file names none or leaves the value empty.
inline constexpr std::string_view kDefaultTessaronBaseUrl = "https://api.tessaron.ai";
inline constexpr std::string_view kDefaultTessaronModel = "tessaron-judge-1";

// [cluster.discovery]: peer discovery through the node registry in the database.
struct DiscoveryConfig {
  std::uint64_t heartbeat_interval_secs = 30;
  std::uint64_t stale_threshold_secs = 90;
  std::uint64_t cleanup_interval_secs = 60;

  static ReadResult<DiscoveryConfig> deserialize(const toml::node& node);
  friend bool operator==(const DiscoveryConfig&, const DiscoveryConfig&) = default;
};

// [cluster]: cluster replication; off unless the file turns it on.
struct ClusterConfig {
  bool enabled = false;
  std::string listen_addr = "0.0.0.0:6000";
  DiscoveryConfig discovery;
  // Absent: a fresh random UUID is taken at every start.
  std::optional<std::string> node_id;
  std::uint64_t reconnect_delay_ms = 2000;
  // The address this node registers for its peers and recognises itself by among them; absent:
  // `listen_addr`. A listener may bind every interface, but peers need one they can reach.
  std::optional<std::string> advertise_addr;
  // PEM files of the links' mutual TLS: this node's certificate chain, its private key, and the
  // certificate authority whose certificates the peers must present. All three are needed in
  // cluster mode.
  std::optional<std::string> tls_cert_file;
  std::optional<std::string> tls_key_file;
  std::optional<std::string> tls_ca_file;

  static ReadResult<ClusterConfig> deserialize(const toml::node& node);
  friend bool operator==(const ClusterConfig&, const ClusterConfig&) = default;
};

// The address a node registers and recognises itself by: `advertise_addr`, else `listen_addr`.
std::string_view advertised_address(const ClusterConfig& cluster);

// In cluster mode, why the section cannot run: an advertised address that names no reachable
// place (empty, an unspecified IP address, port 0) or a missing TLS file. Nothing when cluster
// mode is off or the section is usable.
std::optional<std::string> cluster_problem(const ClusterConfig& cluster);

// [auth]: token lifetimes, the password-login limit and the bounds of SSO sign-ins started.
struct AuthConfig {
  std::uint32_t access_token_ttl_minutes = 30;
  std::uint32_t refresh_token_ttl_days = 7;
  std::uint32_t session_max_age_days = 30;
  std::uint32_t login_per_minute = 10;
  // SSO sign-ins one client address may start a minute (OIDC and SAML alike).
  std::uint32_t sso_authorize_per_minute = 60;
  // SSO sign-ins in flight (started, neither finished nor expired) over all processes.
  std::uint32_t sso_max_login_states = 50000;

  static ReadResult<AuthConfig> deserialize(const toml::node& node);
  friend bool operator==(const AuthConfig&, const AuthConfig&) = default;
};

// [tessaron]: the AI judgment client.
struct TessaronConfig {
  std::string base_url{kDefaultTessaronBaseUrl};
  std::string model{kDefaultTessaronModel};
  std::uint64_t timeout_ms = 3000;
  std::uint64_t max_in_flight = 16;

  static ReadResult<TessaronConfig> deserialize(const toml::node& node);
  friend bool operator==(const TessaronConfig&, const TessaronConfig&) = default;
};

// [jira]: Jira URLs and the inbound webhook limit.
struct JiraConfig {
  bool allow_insecure_http = false;
  std::optional<std::string> ui_base_url;
  std::uint32_t inbound_per_minute = 120;
  std::uint32_t inbound_burst = 60;

  static ReadResult<JiraConfig> deserialize(const toml::node& node);
  friend bool operator==(const JiraConfig&, const JiraConfig&) = default;
};

// The web UI base URL of [jira] after loading, shared on its own with the Jira subsystems.
struct JiraUiBaseUrl {
  std::optional<std::string> value;
  friend bool operator==(const JiraUiBaseUrl&, const JiraUiBaseUrl&) = default;
};

// [scim]: SCIM request limits.
struct ScimConfig {
  std::uint32_t requests_per_minute = 600;
  std::uint32_t burst = 300;
  std::uint32_t unknown_token_per_minute = 30;

  static ReadResult<ScimConfig> deserialize(const toml::node& node);
  friend bool operator==(const ScimConfig&, const ScimConfig&) = default;
};

// [metrics]: the metric events one SDK client may report, over REST and gRPC together: a burst
// of `events_burst` (also the most one report may carry), refilled at `events_per_second`.
struct MetricsConfig {
  std::uint32_t events_per_second = 1000;
  std::uint32_t events_burst = 10000;

  static ReadResult<MetricsConfig> deserialize(const toml::node& node);
  friend bool operator==(const MetricsConfig&, const MetricsConfig&) = default;
};

// [code_refs]: code-reference uploads.
struct CodeRefsConfig {
  std::uint32_t max_context_lines = 2;
  std::uint64_t max_upload_bytes = 10485760;
  std::uint64_t max_refs_per_upload = 50000;
  std::uint32_t coverage_days = 7;
  std::uint32_t branch_retention_days = 30;

  static ReadResult<CodeRefsConfig> deserialize(const toml::node& node);
  friend bool operator==(const CodeRefsConfig&, const CodeRefsConfig&) = default;
};

// [device_login]: device-login limits.
struct DeviceLoginConfig {
  std::uint32_t authorize_per_minute = 10;
  std::uint32_t token_per_minute = 120;
  std::uint32_t total_factor = 30;
  // Trusted only while the list of [network] is empty.
  std::vector<IpNetwork> trusted_proxies;

  static ReadResult<DeviceLoginConfig> deserialize(const toml::node& node);
  friend bool operator==(const DeviceLoginConfig&, const DeviceLoginConfig&) = default;
};

// [network]: reverse proxies whose forwarded client address is believed, and the internal
// addresses outgoing calls may still reach.
struct NetworkConfig {
  std::vector<IpNetwork> trusted_proxies;
  // Loopback, private, link-local, unique-local and unspecified addresses are refused to every
  // outgoing call unless a range here holds them.
  std::vector<IpNetwork> outbound_allow;

  static ReadResult<NetworkConfig> deserialize(const toml::node& node);
  friend bool operator==(const NetworkConfig&, const NetworkConfig&) = default;
};

// An array of trusted-proxy texts (see IpNetwork::parse_trusted_proxy), in the order written,
// duplicates kept. The first entry that does not parse fails the whole list. `path` names the
// key in messages.
ReadResult<std::vector<IpNetwork>> deserialize_trusted_proxies(const toml::node& node,
                                                               std::string_view path);
// The same for [network] outbound_allow.
ReadResult<std::vector<IpNetwork>> deserialize_outbound_allow(const toml::node& node,
                                                              std::string_view path);

}  // namespace quorvel::config
