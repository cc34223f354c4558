/*
 * Downloads a metadata document as text: the URL is checked before a request goes out, one GET is
 * sent, then the status, size and encoding of the answer are checked in that order. Transport,
 * status and size failures take their wording from the OIDC client, and each failure leaves as a
 * metadata error with a short text.
 */
#include "logic/identity/saml/idp_metadata_fetch.hpp"

#include <optional>
#include <utility>

#include "core/text.hpp"
#include "logic/identity/oidc/oidc_client.hpp"
#include "logic/link_url.hpp"

namespace quorvel::logic {
namespace {

SamlError fetch_metadata_error(std::string text) {
  return SamlError::with(SamlErrorKind::Metadata, std::move(text));
}

}  // namespace

IdpMetadataFetcher::IdpMetadataFetcher(std::shared_ptr<const outbound::OutgoingHttp> http,
                                       std::chrono::milliseconds time_limit)
    : http_(std::move(http)), time_limit_(time_limit) {}

std::expected<std::string, SamlError> IdpMetadataFetcher::fetch(std::string_view url) const {
  // Tested before the https rule, so that a malformed address is reported as malformed and not as
  // lacking https.
  if (!parse_absolute_url(url)) {
    return std::unexpected(fetch_metadata_error("metadata URL is not a valid URL"));
  }
  if (!is_secure_provider_url(url)) {
    return std::unexpected(fetch_metadata_error("metadata URL must use https"));
  }
  // One byte past the limit is read, so that a longer body shows.
  const outbound::OutgoingLimits limits{.total = time_limit_,
                                        .max_body_bytes = kIdpMetadataMaxBytes + 1};
  // The reader below takes no limit of its own, so changing one constant alone would make the cap
  // requested above and the size it accepts disagree.
  static_assert(kIdpMetadataMaxBytes == kOidcDocumentLimit,
                "the body is read by the OIDC reader, which holds the same limit");
  const auto answer = http_->send(
      {.method = "GET", .url = std::string(url), .headers = {}, .body = std::nullopt}, limits);
  if (!answer) {
    return std::unexpected(
        fetch_metadata_error(describe_oidc_http_error(classify_outgoing_failure(answer.error()))));
  }
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(fetch_metadata_error(
        describe_oidc_http_error({OidcHttpErrorKind::Status, answer->status})));
  }
  auto body = fetch_json_limited(*answer);
  if (!body) return std::unexpected(fetch_metadata_error(describe_oidc_http_error(body.error())));
  if (!text::is_valid_utf8(*body)) {
    return std::unexpected(fetch_metadata_error("metadata is not valid UTF-8"));
  }
  return std::move(*body);
}

}  // namespace quorvel::logic
