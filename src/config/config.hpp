// The server's configuration: one TOML file read once at start-up, or built-in defaults when
// there is no file. All log records of this module carry the target "cindral_backend::config".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/ip_network.hpp"
#include "config/sections.hpp"
#include "core/error.hpp"

namespace quorvel::config {

inline constexpr std::string_view kLogTarget = "cindral_backend::config";

// Names a configuration file to try before the two default paths.
inline constexpr std::string_view kConfigPathVariable = "CINDRAL_CONFIG";
// Tried in this order after the environment variable, relative to the working directory.
inline constexpr std::string_view kDefaultConfigPaths[] = {"cindral-backend/config.toml",
                                                           "config.toml"};

// A web UI served by a local development server.
inline constexpr std::string_view kDefaultAllowedOrigin = "http://localhost:5173";
inline constexpr std::string_view kDefaultHttpAddr = "0.0.0.0:8080";
inline constexpr std::string_view kDefaultGrpcAddr = "0.0.0.0:50051";

// The root record. A default-constructed Config is the built-in configuration.
struct Config {
  // Required in a file that is read.
  std::string allowed_origin{kDefaultAllowedOrigin};
  std::string http_addr{kDefaultHttpAddr};
  std::string grpc_addr{kDefaultGrpcAddr};

  // The PEM certificate chain and private key of the gRPC listener; both or neither.
  std::optional<std::string> grpc_tls_cert_file;
  std::optional<std::string> grpc_tls_key_file;

  ClusterConfig cluster;
  AuthConfig auth;
  // After loading never present and empty, and without a trailing "/".
  std::optional<std::string> public_base_url;
  TessaronConfig tessaron;
  JiraConfig jira;
  ScimConfig scim;
  MetricsConfig metrics;
  CodeRefsConfig code_refs;
  DeviceLoginConfig device_login;
  NetworkConfig network;
  // After loading never present and empty.
  std::optional<std::string> ui_dir;
  // After loading either absent or an absolute http(s) URL, stored as written.
  std::optional<std::string> upgrade_url;

  // Reads the root table of a parsed document; nothing is normalised yet.
  static ReadResult<Config> deserialize(const toml::node& root);

  friend bool operator==(const Config&, const Config&) = default;
};

// Loads the configuration from the first candidate file that exists: the path named by
// CINDRAL_CONFIG (when set and valid UTF-8), then "cindral-backend/config.toml", then
// "config.toml". A candidate whose metadata cannot be read counts as missing and is skipped
// silently; when none exists the built-in defaults are returned. A candidate that exists but
// cannot be read or parsed is an error: running on defaults the operator did not ask for would
// be worse than not starting. The error text is also logged here:
//   "Failed to read configuration file {path}: {reason}"      (WARN)
//   "Failed to parse TOML configuration at {path}: {reason}"  (ERROR)
// A file that is read is normalised (zero limits, empty texts, stray whitespace and slashes,
// an unusable upgrade link), with a WARN record for each repaired limit or default.
std::expected<Config, std::string> load_config();

// The identity the gRPC listener serves TLS with, exactly as read from the two files. The
// private key is wiped from memory when the record is destroyed.
struct GrpcTls {
  std::string cert_pem;
  std::string key_pem;

  GrpcTls(std::string cert, std::string key);
  GrpcTls(const GrpcTls&) = default;
  GrpcTls(GrpcTls&&) noexcept = default;
  GrpcTls& operator=(const GrpcTls&) = default;
  GrpcTls& operator=(GrpcTls&&) noexcept = default;
  ~GrpcTls();
};

// No TLS when neither file is configured; otherwise both files must be readable and hold a
// certificate chain and a matching private key. Failures are InvalidInput with the message
// that names the problem; nothing is logged here.
Result<std::optional<GrpcTls>> validate_grpc_tls(const Config& config);

// The proxies whose forwarded client address is believed: the list of [network] when it has
// an entry, otherwise the list of [device_login].
const std::vector<IpNetwork>& trusted_proxies(const Config& config);

}  // namespace quorvel::config
