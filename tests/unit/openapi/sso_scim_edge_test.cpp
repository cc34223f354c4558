/*
 * Pins the OpenAPI schemas of the single sign-on, SCIM provisioning and edge components. Smaller
 * components are compared as one whole text. The larger ones are divided over several tests: one
 * for property and required names, others for the exact form of single properties, for plain
 * properties and for texts of several lines. A change to a larger component can therefore need an
 * edit in more than one test. The collector tests check which components each one brings along and
 * that the registry ends up with one copy of each. Apart from two small helpers here, the checks
 * come from the component probe.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "openapi/components.hpp"
#include "openapi/registry.hpp"
#include "unit/openapi/component_probe.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::openapi::sso_scim_edge_test {
namespace {

using namespace probe;

using Golden = std::vector<std::pair<const char*, const char*>>;

// Compares each component's complete serialisation with its text. Nothing may be left out of a
// row: an added description, or a keyword in another place, fails it. A mismatch is reported with
// the component's name and the loop goes on.
void expect_whole(const Golden& golden) {
  for (const auto& [component, json] : golden) EXPECT_EQ(dump_of(component), json) << component;
}

// Returns the description of one property, or of the component itself when `property` is null. The
// component, the property and its description must all exist; this helper is for reading a known
// text, not for testing whether there is one.
std::string description_of(const char* component, const char* property) {
  // Held in a local so that the reference taken on the next line has something to refer to until
  // the text is copied out.
  const auto json = json_of(component);
  // Only the chosen branch is evaluated, so a null `property` is never used as a key. `operator[]`
  // on a const JSON value does not insert a missing key, and looking one up there is undefined
  // behaviour.
  const auto& schema = property == nullptr ? json : json["properties"][property];
  // Returned by value, because the JSON that holds the text is gone once the function returns.
  // `get` throws if the description is not a string.
  return schema["description"].get<std::string>();
}

// The SAML components that are small enough to be written out in full, descriptions included.
TEST(SsoScimEdgeSchemaTest, SamlComponentsWrittenWhole) {
  // The long texts are split into adjacent raw literals, which the compiler joins without a
  // separator; the space at a break has to be in one of the two pieces. `daysToEarliestExpiry` is
  // an `int64` without a minimum because it can be negative, unlike the two counts beside it.
  // `SamlMetadataSourceInput` has no `required` key: its rule of exactly one of two fields is told
  // in the description, and both are nullable. The `notAfter` values are plain strings without a
  // `date-time` format.
  expect_whole({
      {"SamlCertificateResponse",
       R"({"type":"object","description":"A stored IdP signing certificate. The PEM is not )"
       R"(returned.","required":["id","fingerprintSha256","notAfter","source","expired"],)"
       R"("properties":{"expired":{"type":"boolean","description":"Computed from `notAfter` at )"
       R"(response time."},"fingerprintSha256":{"type":"string","description":"Lowercase hex )"
       R"(SHA-256 over the DER."},"id":{"type":"string"},"notAfter":{"type":"string"},)"
       R"("source":{"type":"string","description":"`metadata` or `manual`."}}})"},
      // Unsigned counts: minimum 0 as an integer, no format.
      {"SamlTestResponse",
       R"({"type":"object","description":"Result of the SAML connection test.",)"
       R"("required":["certificateCount","certificatesValid","expiredCertificates"],)"
       R"("properties":{"certificateCount":{"type":"integer","minimum":0},)"
       R"("certificatesValid":{"type":"boolean","description":"Whether every stored )"
       R"(certificate still parses."},"daysToEarliestExpiry":{"type":["integer","null"],)"
       R"("format":"int64","description":"Negative when the earliest certificate has expired."},)"
       R"("earliestExpiry":{"type":["string","null"]},)"
       R"("expiredCertificates":{"type":"integer","minimum":0},)"
       R"("metadataEntityIdMatches":{"type":["boolean","null"],"description":"Whether the )"
       R"(fetched metadata names the provider's IdP entity ID."},)"
       R"("metadataReachable":{"type":["boolean","null"],"description":"Null when no metadata )"
       R"(URL is stored."}}})"},
      {"SamlMetadataSourceInput",
       R"({"type":"object","description":"Body of the metadata parse and import routes: )"
       R"(exactly one of `url` and `xml`.","properties":{"entityId":{"type":["string","null"],)"
       R"("description":"Picks one `EntityDescriptor` when the metadata holds several."},)"
       R"("url":{"type":["string","null"],"description":"https URL of the IdP metadata (http )"
       R"(only for localhost). Fetched with a 1 MiB,\n10 s limit and no redirects."},)"
       R"("xml":{"type":["string","null"],"description":"Pasted metadata XML."}}})"},
      // Capitals sort first: RelayState before SAMLResponse.
      {"SamlAcsForm",
       R"({"type":"object","description":"Body the IdP posts to the ACS. Deliberately not )"
       R"(`Debug`: it carries the response.","required":["SAMLResponse"],"properties":{)"
       R"("RelayState":{"type":["string","null"],"description":"The login state sent with the )"
       R"(`AuthnRequest`."},"SAMLResponse":{"type":"string","description":"Base64 SAML )"
       R"(`Response`."}}})"},
      {"SamlParsedMetadataResponse",
       R"({"type":"object","description":"Values parsed from IdP metadata; nothing is stored.",)"
       R"("required":["entityId","ssoUrl","certificates"],"properties":{"certificates":)"
       R"({"type":"array","items":{"$ref":"#/components/schemas/SamlParsedCertificateResponse"}},)"
       R"("entityId":{"type":"string"},"ssoUrl":{"type":"string"}}})"},
      {"SamlParsedCertificateResponse",
       R"({"type":"object","required":["pem","fingerprintSha256","notAfter","expired"],)"
       R"("properties":{"expired":{"type":"boolean"},"fingerprintSha256":{"type":"string"},)"
       R"("notAfter":{"type":"string"},"pem":{"type":"string"}}})"},
      {"SamlCertificateInput",
       R"({"type":"object","required":["pem"],"properties":{"pem":{"type":"string",)"
       R"("description":"One PEM certificate."}}})"},
  });
}

// Whole texts for the group mapping, the settings body, the public provider entry and the
// connection test result.
TEST(SsoScimEdgeSchemaTest, GroupMappingSettingsAndSignInListWrittenWhole) {
  // The response and input of a group mapping differ by more than `id`: only the response
  // describes `targetId` and `targetType`. In `SsoProviderTestResponse` only `ok` is required, and
  // the other four properties admit null. The description of its `saml` property stands inside the
  // `oneOf`, beside the `$ref`, since it was given to the reference and not to the nullable
  // wrapper.
  expect_whole({
      // `targetId` between `id` and `targetType`: capital I before capital T.
      {"SsoGroupMappingResponse",
       R"({"type":"object","required":["id","groupValue","targetType"],"properties":{)"
       R"("groupValue":{"type":"string"},"id":{"type":"string"},"targetId":{"type":)"
       R"(["string","null"],"description":"Null only for `admin`."},"targetType":{"type":)"
       R"("string","description":"`role`, `team` or `admin`."}}})"},
      {"SsoGroupMappingInput",
       R"({"type":"object","required":["groupValue","targetType"],"properties":{)"
       R"("groupValue":{"type":"string"},"targetId":{"type":["string","null"]},)"
       R"("targetType":{"type":"string"}}})"},
      {"SsoSettingsBody",
       R"({"type":"object","required":["enforceSso"],"properties":{"enforceSso":)"
       R"({"type":"boolean"}}})"},
      {"PublicSsoProviderResponse",
       R"({"type":"object","required":["slug","displayName"],"properties":{"displayName":)"
       R"({"type":"string"},"slug":{"type":"string"}}})"},
      {"SsoProviderTestResponse",
       R"({"type":"object","required":["ok"],"properties":{"authorizationEndpoint":{"type":)"
       R"(["string","null"]},"error":{"type":["string","null"]},"issuer":{"type":)"
       R"(["string","null"]},"ok":{"type":"boolean"},"saml":{"oneOf":[{"type":"null"},)"
       R"({"$ref":"#/components/schemas/SamlTestResponse","description":"SAML checks; present )"
       R"(only for a SAML provider."}]}}})"},
  });
}

// Checks names only, for the four components that are too large to read as one text. What each
// property looks like is checked in the tests that follow.
TEST(SsoScimEdgeSchemaTest, ProviderAndSamlSettingsShapes) {
  // Sorted property names come first, then required names in declaration order, so `protocol`
  // stands last among the required ones although it sorts mid-list. `SsoProviderResponse` has 21
  // properties and requires 19; the two left, `redirectUri` and `saml`, can be null. Both inputs
  // require nothing because one type serves create and PATCH alike. The input carries
  // `clientSecret`, while the response only tells by `hasClientSecret` whether one is stored.
  expect_shapes({
      // Capital E before lower-case e: allowEmailLinking precedes allowedEmailDomains.
      {"SsoProviderResponse",
       {"allowEmailLinking", "allowedEmailDomains", "clientId", "clientSecretFromEnv",
        "createdAt", "displayName", "enabled", "groupsClaim", "hasClientSecret", "id",
        "issuerUrl", "jitProvisioning", "protocol", "redirectUri", "roleSyncMode", "saml",
        "scimLinkAttribute", "scimLinkClaim", "scopes", "slug", "updatedAt"},
       {"id", "slug", "displayName", "issuerUrl", "clientId", "hasClientSecret",
        "clientSecretFromEnv", "scopes", "groupsClaim", "allowedEmailDomains", "jitProvisioning",
        "allowEmailLinking", "roleSyncMode", "enabled", "scimLinkClaim", "scimLinkAttribute",
        "createdAt", "updatedAt", "protocol"}},
      {"SsoProviderInput",
       {"allowEmailLinking", "allowedEmailDomains", "clientId", "clientSecret", "displayName",
        "enabled", "groupsClaim", "issuerUrl", "jitProvisioning", "protocol", "roleSyncMode",
        "saml", "scimLinkAttribute", "scimLinkClaim", "scopes", "slug"},
       {}},
      {"SamlProviderInput",
       {"assumeEmailVerified", "certificates", "clockSkewSeconds", "emailAttribute",
        "firstNameAttribute", "idpEntityId", "idpSsoUrl", "lastNameAttribute", "spEntityId",
        "subjectSource"},
       {}},
      {"SamlProviderResponse",
       {"acsUrl", "assumeEmailVerified", "certificates", "clockSkewSeconds", "emailAttribute",
        "firstNameAttribute", "idpEntityId", "idpMetadataUrl", "idpSsoUrl", "lastNameAttribute",
        "metadataUrl", "spEntityId", "subjectSource"},
       {"idpEntityId", "spEntityId", "idpSsoUrl", "subjectSource", "assumeEmailVerified",
        "clockSkewSeconds", "certificates"}},
  });
}

// Checks the properties that have a description, a reference or another form worth spelling out.
TEST(SsoScimEdgeSchemaTest, ProviderPropertyForms) {
  // A property of the same name can differ between input and response, so each has its own row.
  // `certificates` is a nullable array of PEM strings in the input and an array of references to
  // stored certificates in the response. `scimLinkClaim` is a nullable string with the PATCH rules
  // in the input, and a plain string with another text in the response. The rows are full property
  // texts, so a description that appears or disappears fails too.
  expect_properties({
      {"SsoProviderResponse", "saml",
       R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/SamlProviderResponse",)"
       R"("description":"SAML settings; present only for a SAML provider."}]})"},
      {"SsoProviderResponse", "scopes", R"({"type":"array","items":{"type":"string"}})"},
      {"SsoProviderResponse", "id", R"({"type":"string"})"},
      {"SsoProviderResponse", "createdAt", R"({"type":"string"})"},
      {"SsoProviderResponse", "hasClientSecret",
       R"({"type":"boolean","description":"Whether an encrypted client secret is stored. The )"
       R"(secret itself is never returned."})"},
      {"SsoProviderResponse", "clientSecretFromEnv",
       R"({"type":"boolean","description":"Whether `QUORVEL_SSO_<SLUG>_CLIENT_SECRET` overrides )"
       R"(the stored secret."})"},
      {"SsoProviderResponse", "roleSyncMode",
       R"({"type":"string","description":"`authoritative`, `additive` or `off`."})"},
      {"SsoProviderResponse", "scimLinkClaim",
       R"({"type":"string","description":"ID token claim (else userinfo) matched against SCIM )"
       R"(users at first SSO login."})"},
      {"SsoProviderResponse", "scimLinkAttribute",
       R"({"type":"string","description":"SCIM attribute the claim is matched against: )"
       R"(`email`, `externalId` or `userName`."})"},
      {"SsoProviderResponse", "protocol",
       R"({"type":"string","description":"`oidc` or `saml`. Set at create; never changes."})"},
      // Two double quotes inside backticks, each escaped.
      {"SsoProviderInput", "clientSecret",
       R"({"type":["string","null"],"description":"Write-only. Omitted on PATCH = unchanged; )"
       R"(`\"\"` = clear."})"},
      {"SsoProviderInput", "scopes", R"({"type":["array","null"],"items":{"type":"string"}})"},
      {"SsoProviderInput", "jitProvisioning", R"({"type":["boolean","null"]})"},
      {"SsoProviderInput", "scimLinkClaim",
       R"({"type":["string","null"],"description":"PATCH only. Non-empty, at most 200 )"
       R"(characters."})"},
      {"SsoProviderInput", "scimLinkAttribute",
       R"({"type":["string","null"],"description":"PATCH only. `email`, `externalId` or )"
       R"(`userName`."})"},
      {"SsoProviderInput", "protocol",
       R"({"type":["string","null"],"description":"Create: `oidc` (default) or `saml`. PATCH: )"
       R"(only the provider's own protocol."})"},
      {"SsoProviderInput", "saml",
       R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/SamlProviderInput",)"
       R"("description":"SAML settings; only for a SAML provider. `certificates` only at )"
       R"(create."}]})"},
      {"SamlProviderInput", "clockSkewSeconds",
       R"({"type":["integer","null"],"format":"int32","description":"0 to 300; default 60."})"},
      {"SamlProviderInput", "certificates",
       R"({"type":["array","null"],"items":{"type":"string"},"description":"Create only: PEM )"
       R"(certificates, one per entry."})"},
      {"SamlProviderInput", "idpSsoUrl",
       R"({"type":["string","null"],"description":"HTTP-Redirect SingleSignOnService URL: )"
       R"(https (http only for localhost)."})"},
      {"SamlProviderInput", "subjectSource",
       R"({"type":["string","null"],"description":"`name_id` (default) or an attribute Name."})"},
      {"SamlProviderInput", "assumeEmailVerified", R"({"type":["boolean","null"]})"},
      {"SamlProviderResponse", "subjectSource",
       R"({"type":"string","description":"`name_id` or an attribute Name."})"},
      {"SamlProviderResponse", "clockSkewSeconds", R"({"type":"integer","format":"int32"})"},
      {"SamlProviderResponse", "certificates",
       R"({"type":"array","items":{"$ref":"#/components/schemas/SamlCertificateResponse"}})"},
      {"SamlProviderResponse", "idpMetadataUrl",
       R"({"type":["string","null"],"description":"Where the last metadata import came from; )"
       R"(null for pasted XML or none."})"},
      {"SamlProviderResponse", "acsUrl",
       R"({"type":["string","null"],"description":"Null when `public_base_url` is not )"
       R"(configured."})"},
      {"SamlProviderResponse", "metadataUrl",
       R"({"type":["string","null"],"description":"Null when `public_base_url` is not )"
       R"(configured."})"},
  });
}

// The plain properties of the larger components, which the property cases leave out.
TEST(SsoScimEdgeSchemaTest, PlainPropertiesOfTheLargerComponents) {
  // Each row gives a component, one expected form and the properties that share it. A property
  // that gains a description no longer fits its row and has to move to the property cases.
  // `roleSyncMode` shows the split: it is plain in the input and so listed here, but described in
  // the response and so listed there.
  expect_plain({
      {"SsoProviderResponse", kText,
       {"slug", "displayName", "issuerUrl", "clientId", "groupsClaim", "updatedAt"}},
      {"SsoProviderResponse", kFlag, {"jitProvisioning", "allowEmailLinking", "enabled"}},
      {"SsoProviderInput", kMaybeText,
       {"slug", "displayName", "issuerUrl", "clientId", "groupsClaim", "roleSyncMode"}},
      {"SsoProviderInput", kMaybeFlag, {"allowEmailLinking", "enabled"}},
      {"SamlProviderInput", kMaybeText,
       {"idpEntityId", "spEntityId", "emailAttribute", "firstNameAttribute",
        "lastNameAttribute"}},
      {"SamlProviderResponse", kText, {"idpEntityId", "spEntityId", "idpSsoUrl"}},
      {"SamlProviderResponse", kMaybeText,
       {"emailAttribute", "firstNameAttribute", "lastNameAttribute"}},
      {"SamlProviderResponse", kFlag, {"assumeEmailVerified"}},
      {"ScimStatusResponse", kText, {"linkAttribute"}},
      {"EdgeFleetNode", kText, {"nodeKey"}},
  });
  // Properties whose forms none of the constants above cover, and `updatedAt`, which is a string
  // without a format, in contrast to `lastRequestAt` with its `date-time`. With these rows and
  // `redirectUri` below, each of the 21 properties of `SsoProviderResponse` is checked for its
  // content as well as its name.
  expect_properties({
      {"SsoProviderResponse", "allowedEmailDomains", R"({"type":"array","items":{"type":"string"}})"},
      {"SsoProviderResponse", "updatedAt", R"({"type":"string"})"},
      {"SsoProviderInput", "allowedEmailDomains",
       R"({"type":["array","null"],"items":{"type":"string"}})"},
      {"ScimStatusResponse", "lastRequestAt", R"({"type":["string","null"],"format":"date-time"})"},
  });
}

// The texts of several lines: joined by one line feed each, none at the end.
TEST(SsoScimEdgeSchemaTest, MultiLineTextsKeepTheirLineFeeds) {
  // Each row holds a component, a property and the lines of its text. A null property means the
  // description of the component itself, as in `description_of`. The lines are written without
  // their line feeds, and a quoted pair such as `\"\"` inside a raw literal is already in its
  // JSON-escaped form.
  expect_texts({
      {"SsoProviderResponse", "redirectUri",
       {"Redirect URI the backend sends to the IdP for an OIDC provider: built from",
        "`public_base_url`, else from this request's scheme and host (as the login does).",
        "Null for a SAML provider."}},
      {"SsoProviderInput", nullptr,
       {"Provider fields for create (`slug`, `displayName`, `issuerUrl`, `clientId` required)",
        "and, with every field optional, for PATCH. `Debug` redacts the client secret."}},
      {"SamlProviderInput", nullptr,
       {"SAML part of a create or PATCH body. On create `idpEntityId`, `idpSsoUrl` and at",
        "least one certificate are required; `spEntityId` defaults to the SP metadata URL.",
        "On PATCH `\"\"` clears a nullable attribute."}},
      {"SamlProviderResponse", nullptr,
       {"SAML part of a provider response. `issuerUrl` and `clientId` of the provider hold",
        "the same entity IDs, so OIDC-only clients see sensible values."}},
      {"SamlMetadataSourceInput", "url",
       {"https URL of the IdP metadata (http only for localhost). Fetched with a 1 MiB,",
        "10 s limit and no redirects."}},
      {"EdgeFleetNode", "configSource",
       {"Where the node's config came from (`stream`, `local`, `bootstrap`,",
        "`none`); empty for an edge that does not report it."}},
      {"EdgeRelayResponse", "registeredByName",
       {"The username of `registeredBy`; `null` when no user registered it or",
        "the user no longer exists."}},
  });
  // The length is worked out apart from the joined text: lines of 74, 80 and 25 characters plus
  // two line feeds make 181. A line feed at the end, or a space beside one, would give a larger
  // number.
  EXPECT_EQ(description_of("SsoProviderResponse", "redirectUri").size(), 181u);
  // The text check does not look at the type, so it is checked here. Null comes second in the
  // pair, unlike in a nullable reference, where the null branch comes first.
  EXPECT_EQ(json_of("SsoProviderResponse")["properties"]["redirectUri"]["type"],
            (nlohmann::ordered_json{"string", "null"}));
  // The quotes of the SAML input are escaped once in the served text.
  EXPECT_NE(dump_of("SamlProviderInput").find(R"(On PATCH `\"\"` clears)"), std::string::npos);
}

// Covers the single sign-on components and then what happens when the same nested components are
// collected more than once.
TEST(SsoScimEdgeSchemaTest, SsoCollectors) {
  // `SsoProviderResponse` refers only to `SamlProviderResponse`; the certificate comes through
  // that one. `SsoProviderInput` stops one level earlier, because its certificates are strings. An
  // empty list is a check of its own: it fails as soon as such a component starts to refer to
  // another.
  expect_collectors({
      {"SsoProviderResponse", {"SamlProviderResponse", "SamlCertificateResponse"}},
      {"SamlProviderResponse", {"SamlCertificateResponse"}},
      {"SsoProviderInput", {"SamlProviderInput"}},
      {"SsoProviderTestResponse", {"SamlTestResponse"}},
      {"SamlParsedMetadataResponse", {"SamlParsedCertificateResponse"}},
      {"SamlProviderInput", {}},
      {"SamlCertificateResponse", {}},
      {"SamlTestResponse", {}},
      {"SamlMetadataSourceInput", {}},
      {"SamlAcsForm", {}},
      {"SamlParsedCertificateResponse", {}},
      {"SamlCertificateInput", {}},
      {"SsoGroupMappingResponse", {}},
      {"SsoGroupMappingInput", {}},
      {"SsoSettingsBody", {}},
      {"PublicSsoProviderResponse", {}},
  });
  // The collector appends again what the list already holds; the registry keeps one of each.
  SchemaPairs twice;
  // Appends the two nested components to the list and does not add `SsoProviderResponse` itself.
  catalogue().schemas("SsoProviderResponse", twice);
  catalogue().schemas("SsoProviderResponse", twice);
  // Two calls with two components each give four entries, so the list does not drop repeats and
  // its users must cope with them.
  EXPECT_EQ(twice.size(), 4u);
  ComponentRegistry registry;
  // The list is given away here and must not be read afterwards, which is why its size is checked
  // before this line.
  registry.insert(std::move(twice));
  // `find` gives something to dereference, so the name has to be in the catalogue. Adding the
  // component must not duplicate the nested ones that are already registered.
  registry.add(catalogue(), *catalogue().find("SsoProviderResponse"));
  // The four collected entries shrink to two distinct ones, and the added component makes three.
  EXPECT_EQ(registry.size(), 3u);
}

// Small SCIM components are compared whole; `ScimStatusResponse`, the large one, is checked by
// names and by single properties.
TEST(SsoScimEdgeSchemaTest, ScimComponentsWrittenWhole) {
  // `CreatedScimTokenResponse` is the only component here with a `token` property;
  // `ScimTokenResponse` has just the prefix, together with the usage and revocation times that the
  // created form lacks. `tokenPrefix` is described in one and bare in the other, so the two cannot
  // share a text. Timestamps in these components are strings with the `date-time` format.
  expect_whole({
      {"ScimTokenResponse",
       R"({"type":"object","required":["id","name","tokenPrefix","createdAt"],"properties":{)"
       R"("createdAt":{"type":"string","format":"date-time"},"expiresAt":{"type":)"
       R"(["string","null"],"format":"date-time"},"id":{"type":"string"},"lastUsedAt":)"
       R"({"type":["string","null"],"format":"date-time"},"name":{"type":"string"},)"
       R"("revokedAt":{"type":["string","null"],"format":"date-time"},"tokenPrefix":)"
       R"({"type":"string","description":"`qvscim_` plus the first 6 characters of the )"
       R"(secret."}}})"},
      {"ScimGroupSummaryResponse",
       R"({"type":"object","required":["id","displayName","memberCount"],"properties":{)"
       R"("displayName":{"type":"string"},"externalId":{"type":["string","null"]},)"
       R"("id":{"type":"string"},"memberCount":{"type":"integer","format":"int64"}}})"},
      // Length bounds after the description, the maximum first.
      {"CreateScimTokenRequest",
       R"({"type":"object","required":["name"],"properties":{"expiresAt":{"type":)"
       R"(["string","null"],"format":"date-time","description":"Must lie in the future. )"
       R"(Omitted = the token does not expire."},"name":{"type":"string","description":)"
       R"("1 to 100 characters.","maxLength":100,"minLength":1}}})"},
      {"CreatedScimTokenResponse",
       R"({"type":"object","required":["id","name","token","tokenPrefix","createdAt"],)"
       R"("properties":{"createdAt":{"type":"string","format":"date-time"},"expiresAt":)"
       R"({"type":["string","null"],"format":"date-time"},"id":{"type":"string"},"name":)"
       R"({"type":"string"},"token":{"type":"string","description":"The secret. Shown once; )"
       R"(only its hash is stored."},"tokenPrefix":{"type":"string"}}})"},
      // Capital I before lower-case n: userId precedes username.
      {"ScimAlertResponse",
       R"({"type":"object","required":["userId","username","blockedAt"],"properties":{)"
       R"("blockedAt":{"type":"string","format":"date-time","description":"When SCIM last )"
       R"(tried to deactivate this user."},"providerSlug":{"type":["string","null"],)"
       R"("description":"Null when the provider was deleted since."},"userId":{"type":)"
       R"("string"},"username":{"type":"string"}}})"},
  });
  // Five of the nine properties are required. The other four, `baseUrl`, `lastError`,
  // `lastErrorAt` and `lastRequestAt`, are the nullable ones.
  expect_shapes({
      {"ScimStatusResponse",
       {"baseUrl", "groupCount", "lastError", "lastErrorAt", "lastRequestAt", "linkAttribute",
        "linkClaim", "tokens", "userCount"},
       {"tokens", "userCount", "groupCount", "linkClaim", "linkAttribute"}},
  });
  // Covers seven of the nine status properties. The remaining two, `linkAttribute` and
  // `lastRequestAt`, are checked with the plain properties of the larger components above.
  expect_properties({
      {"ScimStatusResponse", "baseUrl",
       R"({"type":["string","null"],"description":"`<public_base_url>/api/v1/scim/v2`; null )"
       R"(while `public_base_url` is not set."})"},
      // The text stands on the array; its items are a bare reference.
      {"ScimStatusResponse", "tokens",
       R"({"type":"array","items":{"$ref":"#/components/schemas/ScimTokenResponse"},)"
       R"("description":"Newest first, revoked and expired tokens included. Never holds a )"
       R"(secret."})"},
      {"ScimStatusResponse", "userCount",
       R"({"type":"integer","format":"int64","description":"Users the provider manages and )"
       R"(has not deleted."})"},
      {"ScimStatusResponse", "groupCount",
       R"({"type":"integer","format":"int64","description":"Groups the provider pushed )"
       R"(through SCIM."})"},
      {"ScimStatusResponse", "lastErrorAt", R"({"type":["string","null"],"format":"date-time"})"},
      {"ScimStatusResponse", "lastError", R"({"type":["string","null"]})"},
      {"ScimStatusResponse", "linkClaim", R"({"type":"string"})"},
  });
}

// Small edge components are written whole; the fleet node and the relay are split into names,
// properties and descriptions.
TEST(SsoScimEdgeSchemaTest, EdgeComponentsWrittenWhole) {
  // The timestamps of `SnapshotKeyResponse` are strings that name RFC 3339 in their description,
  // not in a `format`, so the two ways of writing a time must not be mixed up when a field is
  // added. The quotes in the `trustedKey` text belong to the description and are therefore
  // escaped. `rotate` may be left out but not sent as null, since its type is plain `boolean`.
  // `clientId` carries the `uuid` format here, while the same name in `EdgeFleetNode` is a plain
  // string.
  expect_whole({
      {"RegisterRelayRequest",
       R"({"type":"object","required":["clientId","nodeId"],"properties":{"clientId":)"
       R"({"type":"string","format":"uuid","description":"The client the relay authenticates )"
       R"(with. Its team is the relay's team."},"nodeId":{"type":"string","description":)"
       R"("The relay's stable node ID (its `node_id` setting), 1 to 200 characters."}}})"},
      {"SnapshotKeyResponse",
       R"({"type":"object","description":"A snapshot signing key as the API shows it: public )"
       R"(data only.","required":["keyId","publicKey","status","createdAt","trustedKey"],)"
       R"("properties":{"createdAt":{"type":"string","description":"RFC 3339."},"keyId":)"
       R"({"type":"string","description":"`esk_` + 16 hex characters of the SHA-256 of the )"
       R"(public key."},"publicKey":{"type":"string","description":"Base64 Ed25519 public key )"
       R"((32 bytes)."},"retiredAt":{"type":["string","null"],"description":"RFC 3339; empty )"
       R"(while active."},"status":{"type":"string","description":"`active` or `retired`."},)"
       R"("trustedKey":{"type":"string","description":"`\"<keyId>:<publicKey>\"`, the form of )"
       R"(the edge `trusted_keys` setting."}}})"},
      // One optional boolean, no null and no default: no `required` key.
      {"CreateSnapshotKeyRequest",
       R"({"type":"object","properties":{"rotate":{"type":"boolean","description":"`false` )"
       R"(creates the first key; `true` replaces the active key."}}})"},
      // A bare string component: three keywords and nothing else.
      {"SignedSnapshotBody",
       R"({"type":"string","format":"binary","description":"Binary body of the snapshot )"
       R"(export (OpenAPI only)."})"},
  });
  // A fleet node requires six of its eleven properties; a relay requires five of seven. The
  // optional ones of the relay are `registeredBy` and `registeredByName`, which belong together.
  expect_shapes({
      {"EdgeFleetNode",
       {"clientId", "configAgeSecs", "configSource", "connected", "lastSeenAt", "nodeId",
        "nodeKey", "role", "servesHttp", "version", "via"},
       {"nodeKey", "clientId", "role", "servesHttp", "lastSeenAt", "connected"}},
      {"EdgeRelayResponse",
       {"clientId", "nodeId", "nodeKey", "registeredAt", "registeredBy", "registeredByName",
        "teamId"},
       {"nodeKey", "clientId", "nodeId", "teamId", "registeredAt"}},
  });
  // Nine of the fleet node's eleven properties are checked here. `nodeKey` is among the plain
  // properties above and `configSource` among the texts of several lines. The relay describes its
  // `nodeKey`, so it needs a row here, while the fleet node's is bare.
  expect_properties({
      {"EdgeFleetNode", "configAgeSecs",
       R"({"type":["integer","null"],"format":"int64","description":"Seconds since the node's )"
       R"(config was last in sync; empty when unknown."})"},
      {"EdgeFleetNode", "lastSeenAt", R"({"type":"string","description":"RFC 3339."})"},
      {"EdgeFleetNode", "clientId", R"({"type":"string"})"},
      {"EdgeFleetNode", "nodeId", R"({"type":["string","null"]})"},
      {"EdgeFleetNode", "role", R"({"type":"string","description":"`edge` or `relay`."})"},
      {"EdgeFleetNode", "via",
       R"({"type":["string","null"],"description":"`node_key` of the relay this node syncs )"
       R"(through."})"},
      {"EdgeFleetNode", "servesHttp",
       R"({"type":"boolean","description":"False for a relay that serves no HTTP )"
       R"(evaluations."})"},
      {"EdgeFleetNode", "version",
       R"({"type":["string","null"],"description":"The edge version the node reported."})"},
      {"EdgeFleetNode", "connected",
       R"({"type":"boolean","description":"Seen in the last 5 minutes."})"},
      {"EdgeRelayResponse", "nodeKey",
       R"({"type":"string","description":"`clientId:nodeId`, the relay's key in the fleet )"
       R"(view."})"},
      {"EdgeRelayResponse", "nodeId", R"({"type":"string"})"},
      {"EdgeRelayResponse", "teamId",
       R"({"type":"string","description":"The team of the relay's client. The relay serves )"
       R"(only this team."})"},
      {"EdgeRelayResponse", "registeredAt", R"({"type":"string","description":"RFC 3339."})"},
      {"EdgeRelayResponse", "registeredBy",
       R"({"type":["string","null"],"description":"The user id of the admin who registered the )"
       R"(relay."})"},
  });
  // The name checks and property rows do not look at the component's own description, so it is
  // read separately here and for the relay.
  EXPECT_EQ(description_of("EdgeFleetNode", nullptr), "One edge node as the fleet view shows it.");
  EXPECT_EQ(description_of("EdgeRelayResponse", nullptr), "One registered relay edge.");
  // Asks only about the top level. Both properties of this request do have descriptions, but the
  // component itself has none.
  EXPECT_FALSE(json_of("RegisterRelayRequest").contains("description"));
}

// The counterpart of the single sign-on collector test for the other two groups of components.
TEST(SsoScimEdgeSchemaTest, ScimAndEdgeCollectors) {
  // Only `ScimStatusResponse` refers to another component, through the items of `tokens`. The
  // fleet node and the relay name each other's keys as plain strings, not as references, so their
  // lists are empty. `SignedSnapshotBody` is a bare string and has no properties that could refer
  // to anything.
  expect_collectors({
      {"ScimStatusResponse", {"ScimTokenResponse"}},
      {"ScimTokenResponse", {}},
      {"ScimGroupSummaryResponse", {}},
      {"CreateScimTokenRequest", {}},
      {"CreatedScimTokenResponse", {}},
      {"ScimAlertResponse", {}},
      {"EdgeFleetNode", {}},
      {"EdgeRelayResponse", {}},
      {"RegisterRelayRequest", {}},
      {"SnapshotKeyResponse", {}},
      {"CreateSnapshotKeyRequest", {}},
      {"SignedSnapshotBody", {}},
  });
}

}  // namespace
}  // namespace quorvel::openapi::sso_scim_edge_test
