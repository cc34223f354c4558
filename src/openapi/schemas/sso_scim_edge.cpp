// Components of single sign-on (providers, SAML settings, certificates and metadata, group
// mappings, the sign-in list), of the SCIM administration and of the edge fleet.
#include "openapi/schemas/tables.hpp"

namespace quorvel::openapi {

// SAML certificates, the SAML part of a provider test and where metadata is read from.

struct SamlCertificateResponse {
  // Builds the component anew at each call. The table in sso_scim_edge_table() stores the address
  // of this function, so it has to stay static and take no arguments; the same holds for the
  // schema() of the other structs here.
  static Schema schema() {
    // All five properties are required and not nullable, so a reader needs no presence checks.
    // `expired` depends on the time of the answer: the same stored certificate can be answered
    // with false and later with true, with no write in between.
    return object()
        .describe("A stored IdP signing certificate. The PEM is not returned.")
        .required("id", str())
        .required("fingerprintSha256", str().describe("Lowercase hex SHA-256 over the DER."))
        .required("notAfter", str())
        .required("source", str().describe("`metadata` or `manual`."))
        .required("expired", boolean().describe("Computed from `notAfter` at response time."));
  }
};

// Reached through the `saml` property of SsoProviderTestResponse, which refers to it by its table
// name. Renaming the row in sso_scim_edge_table() means changing that string too.
struct SamlTestResponse {
  static Schema schema() {
    // The two counts carry min(0), while `daysToEarliestExpiry` is signed and has no bound,
    // because a certificate that ran out three days ago has to give a negative number. The
    // optional properties are nullable as well, so a reader has to treat a missing key and a null
    // alike.
    return object()
        .describe("Result of the SAML connection test.")
        // Unsigned counts: a lower bound and no format.
        .required("certificateCount", integer().min(0))
        .required("certificatesValid",
                  boolean().describe("Whether every stored certificate still parses."))
        .required("expiredCertificates", integer().min(0))
        .optional("earliestExpiry", nullable(str()))
        .optional("daysToEarliestExpiry",
                  nullable(i64()).describe("Negative when the earliest certificate has expired."))
        .optional("metadataReachable",
                  nullable(boolean()).describe("Null when no metadata URL is stored."))
        .optional("metadataEntityIdMatches",
                  nullable(boolean())
                      .describe("Whether the fetched metadata names the provider's IdP entity ID."));
  }
};

// Both `{}` and a body with `url` and `xml` together match this schema, so a validator or client
// generated from the document does not catch them. The check for exactly one has to happen where
// the request is handled.
struct SamlMetadataSourceInput {
  static Schema schema() {
    // "Exactly one of" stands in the text only: both properties stay optional and nullable.
    return object()
        .describe("Body of the metadata parse and import routes: exactly one of `url` and `xml`.")
        .optional("url", nullable(str()).describe(
                             "https URL of the IdP metadata (http only for localhost). Fetched "
                             "with a 1 MiB,\n10 s limit and no redirects."))
        .optional("xml", nullable(str()).describe("Pasted metadata XML."))
        .optional("entityId",
                  nullable(str()).describe(
                      "Picks one `EntityDescriptor` when the metadata holds several."));
  }
};

// The SAML settings of a provider, as sent and as answered.

struct SamlProviderInput {
  // Shared by create and PATCH through the `saml` property of SsoProviderInput. That is why the
  // three things a create needs are named in the text and not marked required: doing so would make
  // a PATCH that changes one attribute invalid.
  static Schema schema() {
    // An omitted attribute, a null and an empty string are three different inputs that all match;
    // the text gives a meaning to the empty string on PATCH. `clockSkewSeconds` is a bare i32, so
    // 301 matches the schema although it lies outside the stated range. `certificates` takes PEM
    // strings, whereas SamlProviderResponse answers with objects, so an answer cannot be sent back
    // unchanged.
    return object()
        .describe(
            "SAML part of a create or PATCH body. On create `idpEntityId`, `idpSsoUrl` and at\n"
            "least one certificate are required; `spEntityId` defaults to the SP metadata URL.\n"
            "On PATCH `\"\"` clears a nullable attribute.")
        .optional("idpEntityId", nullable(str()))
        .optional("spEntityId", nullable(str()))
        .optional("idpSsoUrl",
                  nullable(str()).describe(
                      "HTTP-Redirect SingleSignOnService URL: https (http only for localhost)."))
        .optional("subjectSource",
                  nullable(str()).describe("`name_id` (default) or an attribute Name."))
        .optional("emailAttribute", nullable(str()))
        .optional("firstNameAttribute", nullable(str()))
        .optional("lastNameAttribute", nullable(str()))
        .optional("assumeEmailVerified", nullable(boolean()))
        // The range and the default are words only: the handler checks them.
        .optional("clockSkewSeconds", nullable(i32()).describe("0 to 300; default 60."))
        .optional("certificates", nullable(array_of(str()))
                                      .describe("Create only: PEM certificates, one per entry."));
  }
};

// The answering side of SamlProviderInput. Attributes that are optional in the input but always
// have a value on a stored provider, such as `idpSsoUrl`, `subjectSource` and `clockSkewSeconds`,
// are required here.
struct SamlProviderResponse {
  static Schema schema() {
    // `acsUrl` and `metadataUrl` are null under the same condition, a missing `public_base_url`.
    // `idpMetadataUrl` is independent of that setting and tells where the last import came from.
    // The certificates come in by reference, so a new certificate property is added in
    // SamlCertificateResponse alone.
    return object()
        .describe(
            "SAML part of a provider response. `issuerUrl` and `clientId` of the provider hold\n"
            "the same entity IDs, so OIDC-only clients see sensible values.")
        .required("idpEntityId", str())
        .required("spEntityId", str())
        .required("idpSsoUrl", str())
        .optional("idpMetadataUrl",
                  nullable(str()).describe(
                      "Where the last metadata import came from; null for pasted XML or none."))
        .optional("acsUrl",
                  nullable(str()).describe("Null when `public_base_url` is not configured."))
        .optional("metadataUrl",
                  nullable(str()).describe("Null when `public_base_url` is not configured."))
        .required("subjectSource", str().describe("`name_id` or an attribute Name."))
        .optional("emailAttribute", nullable(str()))
        .optional("firstNameAttribute", nullable(str()))
        .optional("lastNameAttribute", nullable(str()))
        .required("assumeEmailVerified", boolean())
        .required("clockSkewSeconds", i32())
        .required("certificates", array_of(ref("SamlCertificateResponse")));
  }
};

// An SSO provider as answered, as sent, and its test.

struct SsoProviderResponse {
  // Covers both protocols in one shape: the OIDC fields stay required for a SAML provider too, and
  // `saml` and `redirectUri` are the parts that depend on `protocol`.
  static Schema schema() {
    // The secret shows up as two independent flags. With both true a stored secret exists but the
    // environment variable wins; with just `clientSecretFromEnv` true nothing is stored and the
    // variable supplies it. The timestamps are plain strings, unlike the date_time() of the SCIM
    // components, so switching them would change the types that generated clients see.
    return object()
        .required("id", str())
        .required("slug", str())
        .required("displayName", str())
        .required("issuerUrl", str())
        .required("clientId", str())
        .required("hasClientSecret",
                  boolean().describe("Whether an encrypted client secret is stored. The secret "
                                     "itself is never returned."))
        .required("clientSecretFromEnv",
                  boolean().describe(
                      "Whether `QUORVEL_SSO_<SLUG>_CLIENT_SECRET` overrides the stored secret."))
        .required("scopes", array_of(str()))
        .required("groupsClaim", str())
        .required("allowedEmailDomains", array_of(str()))
        .required("jitProvisioning", boolean())
        .required("allowEmailLinking", boolean())
        .required("roleSyncMode", str().describe("`authoritative`, `additive` or `off`."))
        .required("enabled", boolean())
        .required("scimLinkClaim",
                  str().describe(
                      "ID token claim (else userinfo) matched against SCIM users at first SSO "
                      "login."))
        .required("scimLinkAttribute",
                  str().describe("SCIM attribute the claim is matched against: `email`, "
                                 "`externalId` or `userName`."))
        .required("createdAt", str())
        .required("updatedAt", str())
        .required("protocol", str().describe("`oidc` or `saml`. Set at create; never changes."))
        .optional("saml", nullable(ref("SamlProviderResponse")
                                       .describe("SAML settings; present only for a SAML provider.")))
        .optional("redirectUri",
                  nullable(str()).describe(
                      "Redirect URI the backend sends to the IdP for an OIDC provider: built from\n"
                      "`public_base_url`, else from this request's scheme and host (as the login "
                      "does).\nNull for a SAML provider."));
  }
};

// Since no property is required, an empty object matches for create as well as for PATCH. The
// create rules live in the description and have to be kept in step with the handler by hand.
struct SsoProviderInput {
  // `roleSyncMode` is a free string here; its three words stand in SsoProviderResponse, and an
  // unknown word still matches the schema. The two SCIM link properties are for PATCH, so a client
  // that wants its own values sends them after the create. For a provider created as `saml`, a
  // PATCH may repeat `saml` but not send `oidc`.
  static Schema schema() {
    // One body for create and PATCH: nothing is required here; the handler checks creation.
    return object()
        .describe(
            "Provider fields for create (`slug`, `displayName`, `issuerUrl`, `clientId` "
            "required)\nand, with every field optional, for PATCH. `Debug` redacts the client "
            "secret.")
        .optional("slug", nullable(str()))
        .optional("displayName", nullable(str()))
        .optional("issuerUrl", nullable(str()))
        .optional("clientId", nullable(str()))
        .optional("clientSecret",
                  nullable(str()).describe(
                      "Write-only. Omitted on PATCH = unchanged; `\"\"` = clear."))
        .optional("scopes", nullable(array_of(str())))
        .optional("groupsClaim", nullable(str()))
        .optional("allowedEmailDomains", nullable(array_of(str())))
        .optional("jitProvisioning", nullable(boolean()))
        .optional("allowEmailLinking", nullable(boolean()))
        .optional("roleSyncMode", nullable(str()))
        .optional("enabled", nullable(boolean()))
        .optional("scimLinkClaim",
                  nullable(str()).describe("PATCH only. Non-empty, at most 200 characters."))
        .optional("scimLinkAttribute",
                  nullable(str()).describe("PATCH only. `email`, `externalId` or `userName`."))
        .optional("protocol",
                  nullable(str()).describe(
                      "Create: `oidc` (default) or `saml`. PATCH: only the provider's own "
                      "protocol."))
        .optional("saml", nullable(ref("SamlProviderInput")
                                       .describe("SAML settings; only for a SAML provider. "
                                                 "`certificates` only at create.")));
  }
};

struct SsoProviderTestResponse {
  static Schema schema() {
    // `ok` is the one property a reader can count on, so a client has to branch on it and not on
    // the presence of `error`. `{"ok": false}` alone is a valid answer.
    return object()
        .required("ok", boolean())
        .optional("issuer", nullable(str()))
        .optional("authorizationEndpoint", nullable(str()))
        .optional("error", nullable(str()))
        .optional("saml", nullable(ref("SamlTestResponse")
                                       .describe("SAML checks; present only for a SAML provider.")));
  }
};

// The SAML sign-in form, parsed IdP metadata and a certificate added by hand.

struct SamlAcsForm {
  // The property names keep the capitals that the SAML HTTP-POST binding prescribes. Changing them
  // to the camel case of the other components would describe a form that no IdP sends.
  static Schema schema() {
    // `RelayState` stays optional because the binding allows a post without it. The schema
    // describes the fields alone; that they arrive as an HTML form and not as JSON has to be
    // stated where the route is declared.
    return object()
        .describe(
            "Body the IdP posts to the ACS. Deliberately not `Debug`: it carries the response.")
        .required("SAMLResponse", str().describe("Base64 SAML `Response`."))
        .optional("RelayState",
                  nullable(str()).describe("The login state sent with the `AuthnRequest`."));
  }
};

// Refers to SamlParsedCertificateResponse, which is defined further down. This compiles because
// ref() takes the name as a string, not the type.
struct SamlParsedMetadataResponse {
  static Schema schema() {
    // The names differ from the input side: `entityId` and `ssoUrl` correspond to `idpEntityId`
    // and `idpSsoUrl` of SamlProviderInput, and the `pem` of an entry to one string in its
    // `certificates`. A client that fills a create body from this answer has to map them.
    return object()
        .describe("Values parsed from IdP metadata; nothing is stored.")
        .required("entityId", str())
        .required("ssoUrl", str())
        .required("certificates", array_of(ref("SamlParsedCertificateResponse")));
  }
};

// Unlike SamlCertificateResponse it returns the PEM and has no `id` or `source`, since a parse
// stores nothing and the caller would otherwise have no way to get at the certificate.
struct SamlParsedCertificateResponse {
  static Schema schema() {
    return object()
        .required("pem", str())
        .required("fingerprintSha256", str())
        .required("notAfter", str())
        .required("expired", boolean());
  }
};

struct SamlCertificateInput {
  static Schema schema() {
    // Takes a single certificate per body. `certificates` in SamlProviderInput works at create
    // alone, so a certificate added by hand later needs a body of its own.
    return object().required("pem", str().describe("One PEM certificate."));
  }
};

// Group mappings, the SSO setting and the providers the login page offers.

struct SsoGroupMappingResponse {
  static Schema schema() {
    // `targetType` decides how to read `targetId`: an `admin` mapping has no target and may hold
    // null, while a `role` or `team` mapping carries an ID. The schema cannot tie the two
    // together, so this stands in the text.
    return object()
        .required("id", str())
        .required("groupValue", str())
        .required("targetType", str().describe("`role`, `team` or `admin`."))
        .optional("targetId", nullable(str()).describe("Null only for `admin`."));
  }
};

struct SsoGroupMappingInput {
  static Schema schema() {
    // A body with `targetType` set to `team` and no `targetId` matches this schema, although the
    // answer allows a null target for `admin` alone. The pairing has to be checked outside the
    // schema.
    return object()
        .required("groupValue", str())
        .required("targetType", str())
        .optional("targetId", nullable(str()));
  }
};

struct SsoSettingsBody {
  // The flag is required, so an empty object does not match and a caller has to say true or false
  // outright.
  static Schema schema() { return object().required("enforceSso", boolean()); }
};

// Kept apart from SsoProviderResponse because the login page is shown before anyone has signed in.
// A property added here becomes visible to such callers, so settings like the issuer or the email
// domains do not belong in it.
struct PublicSsoProviderResponse {
  static Schema schema() {
    return object().required("slug", str()).required("displayName", str());
  }
};

// The SCIM administration of a provider: status, tokens, pushed groups and blocked
// deactivations.

struct ScimStatusResponse {
  static Schema schema() {
    // `tokens` also holds revoked and expired entries, so its length is not the number of usable
    // tokens; a client has to look at `revokedAt` and `expiresAt` of the entries. The two counts
    // are i64() without the lower bound that SamlTestResponse puts on its counts.
    return object()
        .optional("baseUrl", nullable(str()).describe(
                                 "`<public_base_url>/api/v1/scim/v2`; null while "
                                 "`public_base_url` is not set."))
        .required("tokens",
                  array_of(ref("ScimTokenResponse"))
                      .describe("Newest first, revoked and expired tokens included. Never holds "
                                "a secret."))
        .required("userCount",
                  i64().describe("Users the provider manages and has not deleted."))
        .required("groupCount", i64().describe("Groups the provider pushed through SCIM."))
        .optional("lastRequestAt", nullable(date_time()))
        .optional("lastErrorAt", nullable(date_time()))
        .optional("lastError", nullable(str()))
        .required("linkClaim", str())
        .required("linkAttribute", str());
  }
};

struct ScimTokenResponse {
  static Schema schema() {
    // There is no status property. A token is usable while `revokedAt` is empty and `expiresAt` is
    // either empty or in the future. `tokenPrefix` is 13 characters long, 7 for `qvscim_` and 6 of
    // the secret, enough to recognise a token without revealing it.
    return object()
        .required("id", str())
        .required("name", str())
        .required("tokenPrefix",
                  str().describe("`qvscim_` plus the first 6 characters of the secret."))
        .required("createdAt", date_time())
        .optional("expiresAt", nullable(date_time()))
        .optional("lastUsedAt", nullable(date_time()))
        .optional("revokedAt", nullable(date_time()));
  }
};

struct ScimGroupSummaryResponse {
  static Schema schema() {
    // Gives the size of the group and not its members, which keeps the answer small for large
    // groups. `externalId` may be missing because SCIM leaves it to the client to send one.
    return object()
        .required("id", str())
        .required("displayName", str())
        .optional("externalId", nullable(str()))
        .required("memberCount", i64());
  }
};

struct CreateScimTokenRequest {
  static Schema schema() {
    // The length bounds are part of the schema as well as of the text, so an empty name or one of
    // 101 characters fails validation; change both together. The rule for `expiresAt` stays in
    // words, because a schema cannot compare a value with the current time.
    return object()
        .required("name", str().describe("1 to 100 characters.").min_length(1).max_length(100))
        .optional("expiresAt",
                  nullable(date_time())
                      .describe("Must lie in the future. Omitted = the token does not expire."));
  }
};

// The one answer that shows a token's whole secret.
struct CreatedScimTokenResponse {
  static Schema schema() {
    // Leaves out `lastUsedAt` and `revokedAt`, which ScimTokenResponse has. `id` and `tokenPrefix`
    // are repeated so that a client can match this answer to the later list entry, where `token`
    // is gone.
    return object()
        .required("id", str())
        .required("name", str())
        .required("token", str().describe("The secret. Shown once; only its hash is stored."))
        .required("tokenPrefix", str())
        .required("createdAt", date_time())
        .optional("expiresAt", nullable(date_time()));
  }
};

struct ScimAlertResponse {
  static Schema schema() {
    // `blockedAt` is the time of the latest attempt, so it moves forward when SCIM tries again. An
    // alert can outlive its provider, hence the nullable `providerSlug` beside the required user
    // fields.
    return object()
        .required("userId", str())
        .required("username", str())
        .required("blockedAt",
                  date_time().describe("When SCIM last tried to deactivate this user."))
        .optional("providerSlug",
                  nullable(str()).describe("Null when the provider was deleted since."));
  }
};

// The edge fleet, its relays, the snapshot signing keys and the signed snapshot export.

struct EdgeFleetNode {
  // Registered under two names in sso_scim_edge_table(), so a change here alters both
  // EdgeFleetNode and EdgeNodeResponse in the document.
  static Schema schema() {
    // `via` holds the `nodeKey` of another node, not its `nodeId`. `connected` follows from the
    // last contact: seen 4 minutes ago gives true, 6 minutes ago gives false. It says nothing
    // about the config, whose age is `configAgeSecs`, so a connected node can still report an old
    // config.
    return object()
        .describe("One edge node as the fleet view shows it.")
        .required("nodeKey", str())
        .required("clientId", str())
        .optional("nodeId", nullable(str()))
        .required("role", str().describe("`edge` or `relay`."))
        .optional("via",
                  nullable(str()).describe("`node_key` of the relay this node syncs through."))
        .required("servesHttp",
                  boolean().describe("False for a relay that serves no HTTP evaluations."))
        .optional("configSource",
                  nullable(str()).describe(
                      "Where the node's config came from (`stream`, `local`, `bootstrap`,\n"
                      "`none`); empty for an edge that does not report it."))
        .optional("configAgeSecs",
                  nullable(i64()).describe(
                      "Seconds since the node's config was last in sync; empty when unknown."))
        .optional("version", nullable(str()).describe("The edge version the node reported."))
        // The time's form stands in the text; the document gives it no format.
        .required("lastSeenAt", str().describe("RFC 3339."))
        .required("connected", boolean().describe("Seen in the last 5 minutes."));
  }
};

struct EdgeRelayResponse {
  static Schema schema() {
    // Client `c1` with node `n1` has the `nodeKey` `c1:n1`, the value that `via` in EdgeFleetNode
    // refers to. A null `registeredByName` has two causes, and `registeredBy` tells them apart: if
    // it is set, the user has since gone; if it is null, no user registered the relay.
    return object()
        .describe("One registered relay edge.")
        .required("nodeKey",
                  str().describe("`clientId:nodeId`, the relay's key in the fleet view."))
        .required("clientId", str())
        .required("nodeId", str())
        .required("teamId",
                  str().describe(
                      "The team of the relay's client. The relay serves only this team."))
        .required("registeredAt", str().describe("RFC 3339."))
        .optional("registeredBy",
                  nullable(str()).describe("The user id of the admin who registered the relay."))
        .optional("registeredByName",
                  nullable(str()).describe(
                      "The username of `registeredBy`; `null` when no user registered it or\n"
                      "the user no longer exists."));
  }
};

// The body carries no team, because the team is taken from the client. An empty `nodeId` or one of
// 201 characters still matches the schema.
struct RegisterRelayRequest {
  static Schema schema() {
    // The length bound of `nodeId` is the handler's; the document states it in words only.
    return object()
        .required("clientId",
                  str().format("uuid").describe(
                      "The client the relay authenticates with. Its team is the relay's team."))
        .required("nodeId",
                  str().describe("The relay's stable node ID (its `node_id` setting), 1 to 200 "
                                 "characters."));
  }
};

struct SnapshotKeyResponse {
  static Schema schema() {
    // `keyId` is 20 characters long: `esk_` plus 16 hex digits, which are 8 bytes of the digest.
    // `trustedKey` joins two other properties so that it can be copied whole into the edge
    // setting; neither hex nor Base64 uses a colon, so the joined form splits without doubt.
    return object()
        .describe("A snapshot signing key as the API shows it: public data only.")
        .required("keyId",
                  str().describe("`esk_` + 16 hex characters of the SHA-256 of the public key."))
        .required("publicKey", str().describe("Base64 Ed25519 public key (32 bytes)."))
        .required("status", str().describe("`active` or `retired`."))
        .required("createdAt", str().describe("RFC 3339."))
        .optional("retiredAt", nullable(str()).describe("RFC 3339; empty while active."))
        .required("trustedKey",
                  str().describe("`\"<keyId>:<publicKey>\"`, the form of the edge "
                                 "`trusted_keys` setting."));
  }
};

struct CreateSnapshotKeyRequest {
  static Schema schema() {
    // The one optional property here that is not nullable: `{}` matches, but `{"rotate": null}`
    // does not. The schema states no default for a missing value.
    return object().optional(
        "rotate",
        boolean().describe("`false` creates the first key; `true` replaces the active key."));
  }
};

// The export's body is raw bytes; the component exists for the document alone.
struct SignedSnapshotBody {
  static Schema schema() {
    // A string schema, not an object like the other components; `binary` is the OpenAPI 3.0 format
    // for raw bytes.
    return str().format("binary").describe("Binary body of the snapshot export (OpenAPI only).");
  }
};

// Pairs the public component names with the functions that build them. The names have to equal the
// strings given to ref() above, and the compiler does not check that: a misspelt or missing row
// leaves a reference without a target. A new struct appears in the document once it has a row
// here.
std::span<const Component> sso_scim_edge_table() {
  // Static storage keeps the rows alive after the return, which the returned span relies on. Row
  // order does not affect references, since they go by name: SsoProviderTestResponse stands before
  // the SamlTestResponse it uses.
  static const Component table[] = {
      {"SsoProviderResponse", &SsoProviderResponse::schema},
      {"SsoProviderInput", &SsoProviderInput::schema},
      {"SsoProviderTestResponse", &SsoProviderTestResponse::schema},
      {"SamlProviderInput", &SamlProviderInput::schema},
      {"SamlProviderResponse", &SamlProviderResponse::schema},
      {"SamlCertificateResponse", &SamlCertificateResponse::schema},
      {"SamlTestResponse", &SamlTestResponse::schema},
      {"SamlMetadataSourceInput", &SamlMetadataSourceInput::schema},
      {"SamlAcsForm", &SamlAcsForm::schema},
      {"SamlParsedMetadataResponse", &SamlParsedMetadataResponse::schema},
      {"SamlParsedCertificateResponse", &SamlParsedCertificateResponse::schema},
      {"SamlCertificateInput", &SamlCertificateInput::schema},
      {"SsoGroupMappingResponse", &SsoGroupMappingResponse::schema},
      {"SsoGroupMappingInput", &SsoGroupMappingInput::schema},
      {"SsoSettingsBody", &SsoSettingsBody::schema},
      {"ScimStatusResponse", &ScimStatusResponse::schema},
      {"ScimTokenResponse", &ScimTokenResponse::schema},
      {"ScimGroupSummaryResponse", &ScimGroupSummaryResponse::schema},
      {"CreateScimTokenRequest", &CreateScimTokenRequest::schema},
      {"CreatedScimTokenResponse", &CreatedScimTokenResponse::schema},
      {"ScimAlertResponse", &ScimAlertResponse::schema},
      {"PublicSsoProviderResponse", &PublicSsoProviderResponse::schema},
      // The one edge node answer the API gives is the fleet view's node.
      {"EdgeNodeResponse", &EdgeFleetNode::schema},
      {"EdgeFleetNode", &EdgeFleetNode::schema},
      {"SnapshotKeyResponse", &SnapshotKeyResponse::schema},
      {"CreateSnapshotKeyRequest", &CreateSnapshotKeyRequest::schema},
      {"EdgeRelayResponse", &EdgeRelayResponse::schema},
      {"RegisterRelayRequest", &RegisterRelayRequest::schema},
      {"SignedSnapshotBody", &SignedSnapshotBody::schema},
  };
  // The array converts to a span that takes its length from the array type, so adding a row needs
  // no count to be updated.
  return table;
}

}  // namespace quorvel::openapi
