/*
 * Finds, parses, repairs and checks the server's configuration, and separately loads and tests the
 * gRPC listener's certificate and key. load_config takes the first candidate path that exists and
 * passes its text through parse_config, Config::deserialize, normalize and cluster_problem; a
 * failure on the way ends the load instead of moving on to the next path. validate_grpc_tls works
 * on a finished Config, reads both PEM files and has check_server_identity try them in a throwaway
 * TLS context. Errors travel as returned values, and the only exception caught here is the TOML
 * parser's.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "config/toml_fields.hpp"
#include "config/url.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "crypto/tls_error.hpp"

namespace quorvel::config {
namespace {

// ---- files ---------------------------------------------------------------------------------

std::string os_error_text(int error) {
  // The number is kept beside the text because the wording depends on the platform: error 2 on
  // Linux reads "No such file or directory (os error 2)".
  return fmt::format("{} (os error {})", std::system_category().message(error), error);
}

// The whole file as bytes; the error is the operating system's text.
std::expected<std::string, std::string> read_file(const std::string& path) {
  // O_CLOEXEC keeps the descriptor, possibly of a private key, out of programs the process may
  // start meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::string content;
  char buffer[16384];
  for (;;) {
    // One call may deliver less than a full buffer, so only 0 counts as the end of the file. A
    // call interrupted by a signal (EINTR) matches no branch below and is simply tried again.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved first, since close may overwrite errno before the text is made.
      const int error = errno;
      ::close(fd);
      // The file may be a private key; leave nothing of it behind.
      OPENSSL_cleanse(content.data(), content.size());
      OPENSSL_cleanse(buffer, sizeof buffer);
      return std::unexpected(os_error_text(error));
    }
  }
  ::close(fd);
  // The last chunk would otherwise stay on the stack. The returned string still holds the content,
  // and wiping that is up to the caller.
  OPENSSL_cleanse(buffer, sizeof buffer);
  return content;
}

// For text that goes to the TOML parser. PEM files go through read_file directly and are not held
// to UTF-8.
std::expected<std::string, std::string> read_text_file(const std::string& path) {
  auto content = read_file(path);
  if (content && !text::is_valid_utf8(*content)) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return content;
}

// A path whose metadata cannot be read is treated as absent, like a missing file.
bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Lists the paths in order of preference without touching the disk. A variable that is set but
// empty still adds an empty path; stat fails on it, so load_config passes over it.
std::vector<std::string> candidate_paths() {
  std::vector<std::string> paths;
  // getenv needs a terminated string, which a string_view does not promise.
  const std::string variable(kConfigPathVariable);
  if (const char* value = std::getenv(variable.c_str());
      value != nullptr && text::is_valid_utf8(value)) {
    paths.emplace_back(value);
  }
  for (auto path : kDefaultConfigPaths) paths.emplace_back(path);
  return paths;
}

// Turns the parser's exception into an error value with line and column, so callers have one way
// of failing to handle. The path only labels the source for the parser; the content has already
// been read.
ReadResult<Config> parse_config(std::string_view content, const std::string& path) {
  toml::table root;
  try {
    root = toml::parse(content, path);
  } catch (const toml::parse_error& error) {
    const auto& begin = error.source().begin;
    return std::unexpected(fmt::format("TOML parse error at line {}, column {}: {}", begin.line,
                                       begin.column, error.description()));
  }
  return Config::deserialize(root);
}

// ---- normalisation -------------------------------------------------------------------------

void at_least_one(spdlog::logger& logger, std::string_view name, std::uint32_t& value) {
  // The warning comes before the assignment so that it still shows the configured value. The same
  // order is kept in the other repair helpers.
  if (value == 0) {
    logger.warn("{} = {} is below 1; using 1", name, value);
    value = 1;
  }
}

// For settings where zero gives way to a working default instead of the smallest legal value.
// Calls with a literal name T explicitly, because the field and a plain int literal would deduce
// different types.
template <class T>
void zero_means_default(spdlog::logger& logger, std::string_view name, T& value, T replacement) {
  if (value == 0) {
    logger.warn("{} = 0; using {}", name, replacement);
    value = replacement;
  }
}

template <class T>
void at_most(spdlog::logger& logger, std::string_view name, T& value, T limit) {
  if (value > limit) {
    logger.warn("{} = {}; using {}", name, value, limit);
    value = limit;
  }
}

void text_or_default(spdlog::logger& logger, std::string_view name, std::string& value,
                     std::string_view fallback) {
  // Tests for an empty string only, so callers trim first; otherwise a value of blanks would pass
  // as a real one.
  if (value.empty()) {
    logger.warn("{} is empty; using {}", name, fallback);
    value = fallback;
  }
}

// Trimmed of white space, and of trailing slashes when `strip_slashes`; absent when nothing
// is left.
void trim_optional(std::optional<std::string>& value, bool strip_slashes) {
  if (!value) return;
  std::string_view rest = text::trim(*value);
  if (strip_slashes) rest = text::trim_trailing_slashes(rest);
  if (rest.empty()) {
    value.reset();
  } else {
    // `rest` points into the string being replaced, so a new string is built before the
    // assignment. Nothing is logged here, neither for trimming nor for a value that becomes
    // absent.
    value = std::string(rest);
  }
}

// Repairs values that would break their consumers, in a fixed order; each repaired limit and
// each default put in for an empty text is logged.
void normalize(Config& config, spdlog::logger& logger) {
  auto& auth = config.auth;
  at_least_one(logger, "auth.access_token_ttl_minutes", auth.access_token_ttl_minutes);
  at_least_one(logger, "auth.refresh_token_ttl_days", auth.refresh_token_ttl_days);
  // 36500 is a hundred years of 365 days. With the lower bound applied first, the setting ends
  // between 1 and 36500: 0 becomes 1, 40000 becomes 36500, and 90 stays.
  constexpr std::uint32_t kMaxSessionDays = 36500;
  at_least_one(logger, "auth.session_max_age_days", auth.session_max_age_days);
  if (auth.session_max_age_days > kMaxSessionDays) {
    logger.warn("auth.session_max_age_days = {} is above {}; using {}", auth.session_max_age_days,
                kMaxSessionDays, kMaxSessionDays);
    auth.session_max_age_days = kMaxSessionDays;
  }
  at_least_one(logger, "auth.login_per_minute", auth.login_per_minute);
  zero_means_default<std::uint32_t>(logger, "auth.sso_authorize_per_minute",
                                    auth.sso_authorize_per_minute, 60);
  zero_means_default<std::uint32_t>(logger, "auth.sso_max_login_states",
                                    auth.sso_max_login_states, 50000);

  auto& tessaron = config.tessaron;
  tessaron.base_url = std::string(text::trim_trailing_slashes(text::trim(tessaron.base_url)));
  text_or_default(logger, "tessaron.base_url", tessaron.base_url, kDefaultTessaronBaseUrl);
  tessaron.model = std::string(text::trim(tessaron.model));
  text_or_default(logger, "tessaron.model", tessaron.model, kDefaultTessaronModel);
  zero_means_default<std::uint64_t>(logger, "tessaron.timeout_ms", tessaron.timeout_ms, 3000);
  zero_means_default<std::uint64_t>(logger, "tessaron.max_in_flight", tessaron.max_in_flight, 16);

  auto& jira = config.jira;
  zero_means_default<std::uint32_t>(logger, "jira.inbound_per_minute", jira.inbound_per_minute,
                                    120);
  zero_means_default<std::uint32_t>(logger, "jira.inbound_burst", jira.inbound_burst, 60);

  auto& scim = config.scim;
  zero_means_default<std::uint32_t>(logger, "scim.requests_per_minute", scim.requests_per_minute,
                                    600);
  zero_means_default<std::uint32_t>(logger, "scim.burst", scim.burst, 300);
  zero_means_default<std::uint32_t>(logger, "scim.unknown_token_per_minute",
                                    scim.unknown_token_per_minute, 30);

  auto& metrics = config.metrics;
  zero_means_default<std::uint32_t>(logger, "metrics.events_per_second",
                                    metrics.events_per_second, 1000);
  zero_means_default<std::uint32_t>(logger, "metrics.events_burst", metrics.events_burst, 10000);

  auto& code_refs = config.code_refs;
  // Has an upper bound only: 0 is left as it is, and 9 becomes 5.
  at_most<std::uint32_t>(logger, "code_refs.max_context_lines", code_refs.max_context_lines, 5);
  zero_means_default<std::uint64_t>(logger, "code_refs.max_upload_bytes",
                                    code_refs.max_upload_bytes, 10485760);
  zero_means_default<std::uint64_t>(logger, "code_refs.max_refs_per_upload",
                                    code_refs.max_refs_per_upload, 50000);
  zero_means_default<std::uint32_t>(logger, "code_refs.coverage_days", code_refs.coverage_days, 7);
  zero_means_default<std::uint32_t>(logger, "code_refs.branch_retention_days",
                                    code_refs.branch_retention_days, 30);
  // Day windows are subtracted from the current time: past a hundred years the cut-off would
  // leave the range of timestamps.
  constexpr std::uint32_t kMaxCodeRefDays = 36500;
  // Zero has already been replaced by 7 or 30 above, so after these two calls both windows lie
  // between 1 and 36500 days.
  at_most(logger, "code_refs.coverage_days", code_refs.coverage_days, kMaxCodeRefDays);
  at_most(logger, "code_refs.branch_retention_days", code_refs.branch_retention_days,
          kMaxCodeRefDays);

  auto& device = config.device_login;
  zero_means_default<std::uint32_t>(logger, "device_login.authorize_per_minute",
                                    device.authorize_per_minute, 10);
  zero_means_default<std::uint32_t>(logger, "device_login.token_per_minute",
                                    device.token_per_minute, 120);
  zero_means_default<std::uint32_t>(logger, "device_login.total_factor", device.total_factor, 30);

  // A zero period would make the discovery loops spin without pause.
  auto& discovery = config.cluster.discovery;
  zero_means_default<std::uint64_t>(logger, "cluster.discovery.heartbeat_interval_secs",
                                    discovery.heartbeat_interval_secs, 30);
  zero_means_default<std::uint64_t>(logger, "cluster.discovery.cleanup_interval_secs",
                                    discovery.cleanup_interval_secs, 60);

  trim_optional(config.jira.ui_base_url, /*strip_slashes=*/true);
  trim_optional(config.public_base_url, /*strip_slashes=*/true);
  // Slashes are kept here because they can carry meaning in a path: a directory given as "/" must
  // not shrink to nothing and be dropped.
  trim_optional(config.ui_dir, /*strip_slashes=*/false);
  trim_optional(config.upgrade_url, /*strip_slashes=*/false);
  // Runs after the trimming, so blanks around a good URL do not disqualify it. A bad one is
  // removed with a warning and loading goes on.
  if (config.upgrade_url && !is_absolute_http_url(*config.upgrade_url)) {
    logger.warn("upgrade_url is not an absolute http(s) URL; ignoring it");
    config.upgrade_url.reset();
  }
}

// ---- TLS -----------------------------------------------------------------------------------

// Never ask for a pass phrase: start-up has no terminal to ask on.
int no_pass_phrase(char*, int, int, void*) { return -1; }

using crypto::tls_error;

// Builds a server TLS context from the pair once, the way the gRPC listener will, and drops
// it again. Returns the reason when the pair is unusable.
std::optional<std::string> check_server_identity(const std::string& cert_pem,
                                                 const std::string& key_pem) {
  // BIO_new_mem_buf takes its length as an int, so a larger size would be cut by the casts below.
  if (cert_pem.size() > INT_MAX || key_pem.size() > INT_MAX) return "file too large";
  // The end of the chain is recognised further down by the last queued OpenSSL error, so errors
  // left on this thread by earlier work must not be in the queue.
  ERR_clear_error();

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()),
                                                            &SSL_CTX_free);
  if (!context) return tls_error("cannot create a TLS context");

  // The BIO reads from the caller's string without copying it, so cert_pem has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> certs(
      BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())), &BIO_free);
  if (!certs) return tls_error("out of memory");
  // The first certificate in the file has to be the server's own; those after it are added as its
  // chain. The private key is compared with this first one.
  std::unique_ptr<X509, decltype(&X509_free)> leaf(
      PEM_read_bio_X509_AUX(certs.get(), nullptr, no_pass_phrase, nullptr), &X509_free);
  if (!leaf) return tls_error("no PEM certificate found");
  // The context takes its own reference to the certificate, so `leaf` still frees the one it
  // holds.
  if (SSL_CTX_use_certificate(context.get(), leaf.get()) != 1) {
    return tls_error("unusable certificate");
  }
  while (X509* intermediate = PEM_read_bio_X509(certs.get(), nullptr, no_pass_phrase, nullptr)) {
    // On success the context owns the certificate and it must not be freed here. On failure
    // ownership stays with this loop, which frees it before returning.
    if (SSL_CTX_add0_chain_cert(context.get(), intermediate) != 1) {
      X509_free(intermediate);
      return tls_error("unusable certificate in the chain");
    }
  }
  // The chain ends where no further PEM block starts; anything else is a damaged block.
  const unsigned long end = ERR_peek_last_error();
  // The loop always leaves by a failed read, so an error is expected here. For a file with a
  // single certificate, the first read in the loop finds no start line, and that counts as a chain
  // of no intermediates. A block that starts but cannot be decoded gives another reason and is
  // refused.
  if (ERR_GET_LIB(end) != ERR_LIB_PEM || ERR_GET_REASON(end) != PEM_R_NO_START_LINE) {
    return tls_error("damaged certificate in the chain");
  }
  // Removes the expected end-of-chain error so that it cannot be taken for a failure of the key
  // steps that follow.
  ERR_clear_error();

  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
      BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), &BIO_free);
  if (!key_bio) return tls_error("out of memory");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_pass_phrase, nullptr), &EVP_PKEY_free);
  // Also reached for an encrypted key, since no_pass_phrase makes the decryption fail instead of
  // waiting for input.
  if (!key) return tls_error("no usable PEM private key found");
  if (SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1) {
    return tls_error("private key not usable with the certificate");
  }
  if (SSL_CTX_check_private_key(context.get()) != 1) {
    return tls_error("private key does not match the certificate");
  }
  return std::nullopt;
}

}  // namespace

// ---- reading -------------------------------------------------------------------------------

namespace {

// Adapts a section's one-argument deserialize to the node-and-path form passed to
// FieldReader::nested; the path is not used.
template <class Section>
ReadResult<Section> read_section(const toml::node& node, std::string_view /*path*/) {
  return Section::deserialize(node);
}

}  // namespace

ReadResult<Config> Config::deserialize(const toml::node& root) {
  // Starts from the built-in values, so a field that the reader does not assign keeps its default.
  Config config;
  detail::FieldReader fields(root, "", "struct Config");
  fields.required_text("allowed_origin", config.allowed_origin);
  fields.required_text("http_addr", config.http_addr);
  fields.required_text("grpc_addr", config.grpc_addr);
  fields.optional_text("grpc_tls_cert_file", config.grpc_tls_cert_file);
  fields.optional_text("grpc_tls_key_file", config.grpc_tls_key_file);
  fields.nested("cluster", config.cluster, read_section<ClusterConfig>);
  fields.nested("auth", config.auth, read_section<AuthConfig>);
  fields.optional_text("public_base_url", config.public_base_url);
  fields.nested("tessaron", config.tessaron, read_section<TessaronConfig>);
  fields.nested("jira", config.jira, read_section<JiraConfig>);
  fields.nested("scim", config.scim, read_section<ScimConfig>);
  fields.nested("metrics", config.metrics, read_section<MetricsConfig>);
  fields.nested("code_refs", config.code_refs, read_section<CodeRefsConfig>);
  fields.nested("device_login", config.device_login, read_section<DeviceLoginConfig>);
  fields.nested("network", config.network, read_section<NetworkConfig>);
  fields.optional_text("ui_dir", config.ui_dir);
  fields.optional_text("upgrade_url", config.upgrade_url);
  // None of the calls above is checked on its own: the outcome, a record or an error, comes from
  // finish, which takes over both the reader and the record.
  return std::move(fields).finish(std::move(config));
}

// ---- loading -------------------------------------------------------------------------------

std::expected<Config, std::string> load_config() {
  auto logger = log::get(kLogTarget);
  for (const auto& path : candidate_paths()) {
    // Beyond this line each path through the loop body returns, so at most one file is ever read.
    // A broken file named by the environment variable therefore does not fall back to the default
    // paths.
    if (!exists(path)) continue;

    auto content = read_text_file(path);
    if (!content) {
      auto message = fmt::format("Failed to read configuration file {}: {}", path, content.error());
      logger->warn(message);
      return std::unexpected(std::move(message));
    }
    auto config = parse_config(*content, path);
    if (!config) {
      auto message =
          fmt::format("Failed to parse TOML configuration at {}: {}", path, config.error());
      logger->error(message);
      return std::unexpected(std::move(message));
    }
    // Has to come before the cluster check, so that the check sees the repaired discovery periods
    // and not a configured zero.
    normalize(*config, *logger);
    // Unlike a limit out of range, a cluster problem is not repaired: it is logged and stops the
    // load.
    if (auto problem = cluster_problem(config->cluster)) {
      auto message = fmt::format("Invalid cluster configuration in {}: {}", path, *problem);
      logger->error(message);
      return std::unexpected(std::move(message));
    }
    logger->info("Loaded configuration from {}", path);
    return config;
  }
  // Reached only when no candidate exists. The defaults are returned as they stand, without
  // passing through normalize or the cluster check.
  logger->warn("Using default configuration values.");
  return Config{};
}

// ---- gRPC TLS ------------------------------------------------------------------------------

GrpcTls::GrpcTls(std::string cert, std::string key)
    : cert_pem(std::move(cert)), key_pem(std::move(key)) {}

// OPENSSL_cleanse is used because a plain memset just before the memory is released may be
// optimised away. A copied record holds its own key text and wipes that itself. The certificate is
// public and is left alone.
GrpcTls::~GrpcTls() { OPENSSL_cleanse(key_pem.data(), key_pem.size()); }

Result<std::optional<GrpcTls>> validate_grpc_tls(const Config& config) {
  const auto& cert_file = config.grpc_tls_cert_file;
  const auto& key_file = config.grpc_tls_key_file;
  // An empty optional is a success here and means that the listener runs without TLS; it differs
  // from the failures below, which carry an error.
  if (!cert_file && !key_file) return std::optional<GrpcTls>();
  if (!cert_file) {
    return fail(ServiceError::invalid_input(
        "grpc_tls_key_file is set but grpc_tls_cert_file is not; set both or neither"));
  }
  if (!key_file) {
    return fail(ServiceError::invalid_input(
        "grpc_tls_cert_file is set but grpc_tls_key_file is not; set both or neither"));
  }

  auto cert_pem = read_file(*cert_file);
  if (!cert_pem) {
    return fail(ServiceError::invalid_input(
        fmt::format("cannot read grpc_tls_cert_file file {}: {}", *cert_file, cert_pem.error())));
  }
  auto key_pem = read_file(*key_file);
  if (!key_pem) {
    return fail(ServiceError::invalid_input(
        fmt::format("cannot read grpc_tls_key_file file {}: {}", *key_file, key_pem.error())));
  }
  // Built before the check so that the key already sits in a record whose destructor wipes it when
  // the check fails and the function returns early.
  GrpcTls tls(std::move(*cert_pem), std::move(*key_pem));

  if (auto problem = check_server_identity(tls.cert_pem, tls.key_pem)) {
    return fail(ServiceError::invalid_input(fmt::format(
        "invalid TLS certificate or key (grpc_tls_cert_file {}, grpc_tls_key_file {}): {}",
        *cert_file, *key_file, *problem)));
  }
  // Moved into the result, so the bytes handed to the caller are the very ones checked and the
  // files are not read a second time.
  return std::optional<GrpcTls>(std::move(tls));
}

// The two lists are never merged: one entry under [network] makes the whole [device_login] list
// irrelevant. With both empty the result is an empty list. The reference points into `config`,
// which has to outlive it.
const std::vector<IpNetwork>& trusted_proxies(const Config& config) {
  return config.network.trusted_proxies.empty() ? config.device_login.trusted_proxies
                                                : config.network.trusted_proxies;
}

}  // namespace quorvel::config
