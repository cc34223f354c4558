// An administrator's change of the certificates a SAML provider trusts, one certificate at a
// time, each on the handler's transaction: the provider opened as a SAML one, its settings row
// locked so that changes of one provider run one after another, the list read after the lock,
// one row changed and one "sso_provider_updated" record written. The rules count the rows of
// both sources (added by hand and imported from metadata).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/executor.hpp"
#include "logic/identity/saml/saml_provider_view.hpp"
#include "logic/identity/user.hpp"

namespace quorvel::logic {

inline constexpr std::size_t kMostSamlCertificates = 10;

// Stores the certificate (its canonical PEM, source "manual") and answers its view, judged at
// the time after the record was written. In this order: the provider (NotFound, or
// InvalidInput "provider is not a SAML provider"), the text parsed (SamlCertificateInvalid,
// before any lock is waited for), the settings row locked (NotFound with the provider id), then
// "duplicate certificate" for a fingerprint the provider holds, however the text was armoured,
// and "at most 10 certificates are allowed" (both InvalidInput).
Result<SamlCertificateResponse> add_saml_certificate_tx(db::Executor& tx,
                                                        const db::ActivityLogRepository& activities,
                                                        const Uuid& provider_id,
                                                        std::string_view pem,
                                                        const std::optional<ActingUser>& actor);

// Removes one certificate of the provider. After the provider and the lock as above: NotFound
// with the certificate id when the provider holds none of that id (one of another provider
// included), SamlLastCertificate when it is the provider's only one, whether the provider is
// enabled or not and whether its certificates have expired or not.
Result<void> remove_saml_certificate_tx(db::Executor& tx,
                                        const db::ActivityLogRepository& activities,
                                        const Uuid& provider_id, const Uuid& certificate_id,
                                        const std::optional<ActingUser>& actor);

}  // namespace quorvel::logic
