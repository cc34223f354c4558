/*
 * Turns the tables of a parsed TOML file into configuration records and judges whether a cluster
 * section can run. Each record's reader starts from a default record, passes its members to a
 * FieldReader as targets, and lets finish() return either the filled record or the first failure.
 * Sub-tables and address lists go through nested(), which hands the value and its full key path to
 * a small reader function here. cluster_problem() is a separate step on a finished record: the
 * readers check types and number ranges, while it checks what the values mean together.
 */
#include "config/sections.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/toml_fields.hpp"

namespace quorvel::config {
namespace {

using detail::FieldReader;

// nested() calls its reader with a node and a key path, but this section's deserialize takes the
// node alone and spells its path out itself. That literal therefore has to stay equal to the place
// where ClusterConfig nests it, or messages name the wrong key.
ReadResult<DiscoveryConfig> read_discovery(const toml::node& node, std::string_view /*path*/) {
  return DiscoveryConfig::deserialize(node);
}

// An array of range texts in the order written, duplicates kept; the first entry that does not
// parse fails the whole list.
ReadResult<std::vector<IpNetwork>> deserialize_ranges(const toml::node& node,
                                                      std::string_view path,
                                                      std::string_view what) {
  // A single range written as a bare string is refused, not taken as a list of one.
  const auto* entries = node.as_array();
  if (entries == nullptr) {
    return std::unexpected(detail::located(
        path, fmt::format("invalid type: {}, expected a sequence", detail::describe(node)), node));
  }
  std::vector<IpNetwork> networks;
  networks.reserve(entries->size());
  for (const auto& entry : *entries) {
    const auto* text = entry.as_string();
    if (text == nullptr) {
      // The path names the list, not the element; passing the entry as the node makes the reported
      // line and column point at the offending element.
      return std::unexpected(detail::located(
          path, fmt::format("invalid type: {}, expected a string", detail::describe(entry)),
          entry));
    }
    auto network = IpNetwork::parse_range(text->get(), what);
    if (!network) return std::unexpected(detail::located(path, network.error(), entry));
    networks.push_back(*network);
  }
  // An empty array gives an empty list, which replaces whatever default the target held.
  return networks;
}

ReadResult<std::vector<IpNetwork>> read_trusted_proxies(const toml::node& node,
                                                        std::string_view path) {
  return deserialize_trusted_proxies(node, path);
}

ReadResult<std::vector<IpNetwork>> read_outbound_allow(const toml::node& node,
                                                       std::string_view path) {
  return deserialize_outbound_allow(node, path);
}

}  // namespace

ReadResult<DiscoveryConfig> DiscoveryConfig::deserialize(const toml::node& node) {
  DiscoveryConfig config;
  FieldReader fields(node, "cluster.discovery", "struct DiscoveryConfig");
  fields.u64("heartbeat_interval_secs", config.heartbeat_interval_secs);
  fields.u64("stale_threshold_secs", config.stale_threshold_secs);
  fields.u64("cleanup_interval_secs", config.cleanup_interval_secs);
  // finish() can only be called on an rvalue, hence the move; the reader is spent afterwards. On a
  // failure the partly filled record is dropped, so no caller sees a mix of file values and
  // defaults.
  return std::move(fields).finish(std::move(config));
}

ReadResult<ClusterConfig> ClusterConfig::deserialize(const toml::node& node) {
  ClusterConfig config;
  FieldReader fields(node, "cluster", "struct ClusterConfig");
  fields.boolean("enabled", config.enabled);
  fields.text("listen_addr", config.listen_addr);
  // Reads happen in call order, so when several keys are wrong the first in this list is reported,
  // wherever it stands in the file. A bad `listen_addr` means the discovery table is not looked
  // at.
  fields.nested("discovery", config.discovery, read_discovery);
  fields.optional_text("node_id", config.node_id);
  fields.u64("reconnect_delay_ms", config.reconnect_delay_ms);
  fields.optional_text("advertise_addr", config.advertise_addr);
  fields.optional_text("tls_cert_file", config.tls_cert_file);
  fields.optional_text("tls_key_file", config.tls_key_file);
  fields.optional_text("tls_ca_file", config.tls_ca_file);
  return std::move(fields).finish(std::move(config));
}

// The view points into `cluster`, so the record must outlive it. An `advertise_addr` that is
// present but empty still wins over `listen_addr`, and cluster_problem() then reports it as empty.
std::string_view advertised_address(const ClusterConfig& cluster) {
  return cluster.advertise_addr ? std::string_view(*cluster.advertise_addr)
                                : std::string_view(cluster.listen_addr);
}

namespace {

// The port of a "host:port" text that is not a numeric socket address, when it has one.
std::optional<std::uint64_t> host_port(std::string_view text) {
  // The last colon separates the port; "node-a:6000" gives 6000, while "node-a" and "node-a:" give
  // nothing.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return std::nullopt;
  std::uint64_t port = 0;
  for (const char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the number small enough that a long run of digits cannot
    // overflow: "65536" grows through 6, 65, 655 and 6553 and is rejected at the fifth digit.
    // Leading zeros are accepted, so "000" reads as 0.
    if (port > 65535) return std::nullopt;
  }
  return port;
}

}  // namespace

std::optional<std::string> cluster_problem(const ClusterConfig& cluster) {
  // A section that is switched off may be incomplete, since nothing below is checked then.
  if (!cluster.enabled) return std::nullopt;

  const std::string_view address = advertised_address(cluster);
  const std::string_view key = cluster.advertise_addr
                                   ? "cluster.advertise_addr"
                                   : "cluster.advertise_addr (by default cluster.listen_addr)";
  const auto unreachable = [&](std::string_view why) {
    return fmt::format(
        "{} {:?} {}: peers could not connect to it; set cluster.advertise_addr to the address "
        "they reach this node at",
        key, address, why);
  };
  if (address.empty()) return unreachable("is empty");
  if (auto socket = parse_socket_address(address)) {
    if (socket->address.is_unspecified()) return unreachable("has an unspecified IP address");
    if (socket->port == 0) return unreachable("has port 0");
  } else if (host_port(address) == std::uint64_t{0}) {
    // A host name does not parse as a socket address, so its port is read from the text. An empty
    // optional never equals 0, so this refuses "node-a:0" but not a text from which no port could
    // be read.
    return unreachable("has port 0");
  }

  // Gathers every missing key so that one message lists them all. The views refer to string
  // literals and stay valid until the message is formatted.
  std::vector<std::string_view> missing;
  const auto need = [&](const std::optional<std::string>& file, std::string_view name) {
    // A key set to an empty string counts as missing. Only the setting is tested; the files are
    // not opened here.
    if (!file || file->empty()) missing.push_back(name);
  };
  need(cluster.tls_cert_file, "cluster.tls_cert_file");
  need(cluster.tls_key_file, "cluster.tls_key_file");
  need(cluster.tls_ca_file, "cluster.tls_ca_file");
  if (!missing.empty()) {
    // With only the certificate set, the message ends "missing: cluster.tls_key_file,
    // cluster.tls_ca_file". An address problem returns earlier, so it hides this one until it is
    // corrected.
    return fmt::format(
        "cluster mode needs cluster.tls_cert_file, cluster.tls_key_file and cluster.tls_ca_file "
        "(the links run over mutual TLS); missing: {}",
        fmt::join(missing, ", "));
  }
  return std::nullopt;
}

// The numbers are bounded by their type alone: zero passes, while a negative number or one above
// 4294967295 fails the section.
ReadResult<AuthConfig> AuthConfig::deserialize(const toml::node& node) {
  AuthConfig config;
  FieldReader fields(node, "auth", "struct AuthConfig");
  fields.u32("access_token_ttl_minutes", config.access_token_ttl_minutes);
  fields.u32("refresh_token_ttl_days", config.refresh_token_ttl_days);
  fields.u32("session_max_age_days", config.session_max_age_days);
  fields.u32("login_per_minute", config.login_per_minute);
  fields.u32("sso_authorize_per_minute", config.sso_authorize_per_minute);
  fields.u32("sso_max_login_states", config.sso_max_login_states);
  return std::move(fields).finish(std::move(config));
}

ReadResult<TessaronConfig> TessaronConfig::deserialize(const toml::node& node) {
  TessaronConfig config;
  FieldReader fields(node, "tessaron", "struct TessaronConfig");
  // Texts are stored as written, so an empty value replaces the default at this point.
  fields.text("base_url", config.base_url);
  fields.text("model", config.model);
  fields.u64("timeout_ms", config.timeout_ms);
  fields.u64("max_in_flight", config.max_in_flight);
  return std::move(fields).finish(std::move(config));
}

ReadResult<JiraConfig> JiraConfig::deserialize(const toml::node& node) {
  JiraConfig config;
  FieldReader fields(node, "jira", "struct JiraConfig");
  fields.boolean("allow_insecure_http", config.allow_insecure_http);
  // Stays empty when the key is absent, which keeps "not set" distinct from a key set to an empty
  // text.
  fields.optional_text("ui_base_url", config.ui_base_url);
  fields.u32("inbound_per_minute", config.inbound_per_minute);
  fields.u32("inbound_burst", config.inbound_burst);
  return std::move(fields).finish(std::move(config));
}

ReadResult<ScimConfig> ScimConfig::deserialize(const toml::node& node) {
  ScimConfig config;
  FieldReader fields(node, "scim", "struct ScimConfig");
  fields.u32("requests_per_minute", config.requests_per_minute);
  fields.u32("burst", config.burst);
  fields.u32("unknown_token_per_minute", config.unknown_token_per_minute);
  return std::move(fields).finish(std::move(config));
}

ReadResult<MetricsConfig> MetricsConfig::deserialize(const toml::node& node) {
  MetricsConfig config;
  FieldReader fields(node, "metrics", "struct MetricsConfig");
  fields.u32("events_per_second", config.events_per_second);
  fields.u32("events_burst", config.events_burst);
  return std::move(fields).finish(std::move(config));
}

ReadResult<CodeRefsConfig> CodeRefsConfig::deserialize(const toml::node& node) {
  CodeRefsConfig config;
  FieldReader fields(node, "code_refs", "struct CodeRefsConfig");
  fields.u32("max_context_lines", config.max_context_lines);
  fields.u64("max_upload_bytes", config.max_upload_bytes);
  fields.u64("max_refs_per_upload", config.max_refs_per_upload);
  fields.u32("coverage_days", config.coverage_days);
  fields.u32("branch_retention_days", config.branch_retention_days);
  return std::move(fields).finish(std::move(config));
}

ReadResult<DeviceLoginConfig> DeviceLoginConfig::deserialize(const toml::node& node) {
  DeviceLoginConfig config;
  FieldReader fields(node, "device_login", "struct DeviceLoginConfig");
  fields.u32("authorize_per_minute", config.authorize_per_minute);
  fields.u32("token_per_minute", config.token_per_minute);
  fields.u32("total_factor", config.total_factor);
  // Uses the same list reader as [network]; the key path built by nested() tells the two apart in
  // messages, as "device_login.trusted_proxies" or "network.trusted_proxies".
  fields.nested("trusted_proxies", config.trusted_proxies, read_trusted_proxies);
  return std::move(fields).finish(std::move(config));
}

ReadResult<NetworkConfig> NetworkConfig::deserialize(const toml::node& node) {
  NetworkConfig config;
  FieldReader fields(node, "network", "struct NetworkConfig");
  fields.nested("trusted_proxies", config.trusted_proxies, read_trusted_proxies);
  // Not read when `trusted_proxies` has already failed, so mistakes in both lists show up one at a
  // time.
  fields.nested("outbound_allow", config.outbound_allow, read_outbound_allow);
  return std::move(fields).finish(std::move(config));
}

// Shares its parsing with the outbound list; the noun passed here changes only the wording of a
// bad entry's error.
ReadResult<std::vector<IpNetwork>> deserialize_trusted_proxies(const toml::node& node,
                                                               std::string_view path) {
  return deserialize_ranges(node, path, "trusted proxy");
}

// An entry takes the same forms as a trusted proxy, a lone address or "address/prefix"; its error
// starts with "invalid outbound_allow entry".
ReadResult<std::vector<IpNetwork>> deserialize_outbound_allow(const toml::node& node,
                                                              std::string_view path) {
  return deserialize_ranges(node, path, "outbound_allow entry");
}

}  // namespace quorvel::config
