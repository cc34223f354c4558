// Validation of a verified Response and its Assertion against the login that was started, over
// tables of documents that differ from one valid Response by one edit each: the Response's
// routing fields, the Assertion's issuer and audience, the subject confirmation, the NameID, the
// time windows at their skew boundaries, and what is extracted (attributes, expiry).
#include "logic/identity/saml/xml/saml_validation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::saml_validation_test {
namespace {

using namespace std::chrono_literals;
using logic::SamlError;
using logic::saml::attribute_values;
using logic::saml::first_attribute_value;
using logic::saml::SamlAttributes;
using logic::saml::SamlValidationContext;
using logic::saml::validate_saml_response;
using logic::saml::ValidatedSamlAssertion;
using logic::saml::VerifiedSamlResponse;

// kResponse spells this URL out twice, as Destination and as Recipient. The three must be changed
// together, or the valid Response stops being valid and edits built from kAcs no longer find their
// text.
constexpr const char* kAcs = "https://sp.example.com/api/v1/auth/sso/acme/saml/acs";

// The Assertion declares the prefix it uses itself, so that its text cut out of the Response
// parses on its own, as the verifier hands it over.
constexpr const char* kResponse =
    R"(<samlp:Response xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" ID="R1" Version="2.0" )"
    R"(Destination="https://sp.example.com/api/v1/auth/sso/acme/saml/acs" InResponseTo="REQ1">)"
    R"(<saml:Issuer xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion">https://idp.example.com</saml:Issuer>)"
    R"(<samlp:Status><samlp:StatusCode Value="urn:oasis:names:tc:SAML:2.0:status:Success"/></samlp:Status>)"
    R"(<saml:Assertion xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" ID="A1" Version="2.0">)"
    R"(<saml:Issuer>https://idp.example.com</saml:Issuer>)"
    R"(<saml:Subject>)"
    R"(<saml:NameID Format="urn:oasis:names:tc:SAML:2.0:nameid-format:persistent">alice</saml:NameID>)"
    R"(<saml:SubjectConfirmation Method="urn:oasis:names:tc:SAML:2.0:cm:bearer">)"
    R"(<saml:SubjectConfirmationData NotOnOrAfter="2026-12-27T10:03:00Z" )"
    R"(Recipient="https://sp.example.com/api/v1/auth/sso/acme/saml/acs" InResponseTo="REQ1"/>)"
    R"(</saml:SubjectConfirmation>)"
    R"(</saml:Subject>)"
    R"(<saml:Conditions NotBefore="2026-12-27T09:59:00Z" NotOnOrAfter="2026-12-27T10:05:00Z">)"
    R"(<saml:AudienceRestriction><saml:Audience>https://sp.example.com</saml:Audience></saml:AudienceRestriction>)"
    R"(</saml:Conditions>)"
    R"(<saml:AttributeStatement>)"
    R"(<saml:Attribute Name="uid"><saml:AttributeValue>u-1</saml:AttributeValue></saml:Attribute>)"
    R"(</saml:AttributeStatement>)"
    R"(</saml:Assertion>)"
    R"(</samlp:Response>)";

// The result is unwrapped without a check, so it is meant for well-formed literals. Malformed
// times are put into the XML instead, where the validator has to deal with them.
Timestamp at(std::string_view rfc3339) { return parse_rfc3339(rfc3339).value(); }

// Matches kResponse in each field, so a document is refused because of its edit alone. With now at
// 10:00:00 and a skew of 60s, the Conditions (09:59 to 10:05) and the confirmation (until 10:03)
// are both open.
SamlValidationContext context() {
  return SamlValidationContext{
      .acs_url = kAcs,
      .idp_entity_id = "https://idp.example.com",
      .sp_entity_id = "https://sp.example.com",
      .request_id = "REQ1",
      .subject_source = "name_id",
      .clock_skew = 60s,
      .now = at("2026-12-27T10:00:00Z"),
  };
}

// Replaces the first occurrence only, so an edit must quote enough of its surroundings to hit the
// element it is about. Text that is not found fails the test; otherwise the untouched document
// would be validated and an expectation of "valid" would pass for nothing.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  auto found = text.find(from);
  EXPECT_NE(found, std::string::npos) << from;
  if (found != std::string::npos) text.replace(found, from.size(), to);
  return text;
}

// The Response and its Assertion cut out of it, as the verifier hands them on.
VerifiedSamlResponse verified(const std::string& response) {
  // The cut runs from the start tag to the end of the last closing tag and copies the bytes
  // unchanged. If either tag is missing, the whole text stands in for the Assertion.
  const auto from = response.find("<saml:Assertion ");
  const std::string close = "</saml:Assertion>";
  const auto to = response.rfind(close);
  std::string assertion = from == std::string::npos || to == std::string::npos
                              ? response
                              : response.substr(from, to + close.size() - from);
  return VerifiedSamlResponse{
      .document_xml = response, .assertion_xml = assertion, .response_signed = false};
}

// Puts the error key and its detail into one string, such as "status: missing", and a bare key
// when there is no detail. The tables therefore pin both the kind of refusal and its reason.
std::string describe(const std::expected<ValidatedSamlAssertion, SamlError>& result) {
  if (result) return "valid";
  const SamlError& error = result.error();
  return error.detail.empty() ? std::string(error.key())
                              : std::string(error.key()) + ": " + error.detail;
}

// The text of one element of the valid Response, from its start tag to its end tag.
std::string whole(std::string_view open, std::string_view close) {
  // If the start tag is missing, the search for the end tag starts at npos and fails as well, so
  // the single expectation below covers both tags.
  const std::string_view text = kResponse;
  const auto from = text.find(open);
  const auto to = text.find(close, from);
  EXPECT_NE(to, std::string_view::npos) << open;
  return std::string(text.substr(from, to + close.size() - from));
}

// One edit of kResponse: the first occurrence of `from` becomes `to`, and `expected` is the text
// describe() must give for the outcome.
struct EditCase {
  const char* name;
  std::string from;
  std::string to;
  std::string expected;
};

// Each case edits a fresh copy of kResponse, so edits never add up. A test that needs other login
// settings passes its own context, as the subject attribute test does.
void run_edits(const std::vector<EditCase>& cases, const SamlValidationContext& ctx = context()) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(validate_saml_response(verified(replaced(kResponse, c.from, c.to)), ctx)),
              c.expected);
  }
}

// Establishes the baseline for the tables: if the unedited Response were refused, the refusals
// expected elsewhere would prove nothing.
TEST(SamlValidationTest, TheValidResponseGivesItsAssertion) {
  auto result = validate_saml_response(verified(kResponse), context());
  ASSERT_TRUE(result) << describe(result);
  EXPECT_EQ(result->assertion_id, "A1");
  EXPECT_EQ(result->name_id, "alice");
  EXPECT_EQ(result->name_id_format, "urn:oasis:names:tc:SAML:2.0:nameid-format:persistent");
  EXPECT_EQ(result->attributes, (SamlAttributes{{"uid", {"u-1"}}}));
  // The later of the two ends (the conditions' 10:05) plus the skew.
  EXPECT_EQ(result->expires_at, at("2026-12-27T10:06:00Z"));
}

// Destination is compared as an exact string: neither a trailing slash nor the letter case of the
// host is forgiven.
TEST(SamlValidationTest, TheResponseMustAnswerThisLoginAtThisService) {
  // As an edit's search text this hits the value of the one StatusCode, so the cases can swap the
  // status without touching the markup around it.
  const std::string success = "urn:oasis:names:tc:SAML:2.0:status:Success";
  // Issuer and InResponseTo may be absent from the Response, but must match if present.
  // InResponseTo="REQ1"> with its bare bracket finds the Response's attribute, as the
  // confirmation's ends in "/>". Of nested status codes the outer one is reported. A code with a
  // space or a non-ASCII letter, or an empty one, is replaced by invalid_status_code, and a
  // 200-character code is cut to 128.
  run_edits({
      {"no Destination", " Destination=\"" + std::string(kAcs) + "\"", "", "destination"},
      {"Destination with a trailing slash", std::string(kAcs) + "\" InResponseTo",
       std::string(kAcs) + "/\" InResponseTo", "destination"},
      {"Destination in other letter case",
       "https://sp.example.com/api/v1/auth/sso/acme/saml/acs\" In",
       "https://SP.example.com/api/v1/auth/sso/acme/saml/acs\" In", "destination"},
      {"no Status", "<samlp:Status><samlp:StatusCode Value=\"" + success + "\"/></samlp:Status>",
       "", "status: missing"},
      {"Status without StatusCode", "<samlp:StatusCode Value=\"" + success + "\"/>", "",
       "status: missing"},
      {"StatusCode without Value", "StatusCode Value=", "StatusCode Other=", "status: missing"},
      {"two Status elements", "</samlp:Status>", "</samlp:Status><samlp:Status/>",
       "xml: duplicate element"},
      {"Responder with a nested code", "<samlp:StatusCode Value=\"" + success + "\"/>",
       "<samlp:StatusCode Value=\"urn:oasis:names:tc:SAML:2.0:status:Responder\">"
       "<samlp:StatusCode Value=\"urn:oasis:names:tc:SAML:2.0:status:AuthnFailed\"/>"
       "</samlp:StatusCode>",
       "status: urn:oasis:names:tc:SAML:2.0:status:Responder"},
      {"status with a space", success, "urn:x y", "status: invalid_status_code"},
      {"status with an accented letter", success, "urn:caf\xC3\xA9", "status: invalid_status_code"},
      {"empty status", success, "", "status: invalid_status_code"},
      {"status of 200 characters", success, std::string(200, 'a'),
       "status: " + std::string(128, 'a')},
      {"Response Issuer of another IdP", "https://idp.example.com</saml:Issuer><samlp:Status>",
       "https://other.example.com</saml:Issuer><samlp:Status>", "issuer"},
      {"Response Issuer across lines with spaces",
       ">https://idp.example.com</saml:Issuer><samlp:Status>",
       ">\n  https://idp.example.com \n</saml:Issuer><samlp:Status>", "valid"},
      {"Response Issuer holding a comment", ">https://idp.example.com</saml:Issuer><samlp:Status>",
       "><!-- c -->https://idp.example.com</saml:Issuer><samlp:Status>",
       "xml: unexpected content in a simple element"},
      {"Response without Issuer and InResponseTo",
       " InResponseTo=\"REQ1\"><saml:Issuer xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\">"
       "https://idp.example.com</saml:Issuer>",
       ">", "valid"},
      {"Response answering another request", "InResponseTo=\"REQ1\">", "InResponseTo=\"REQ2\">",
       "in_response_to"},
  });
}

// The bare <saml:Issuer> in these edits finds the Assertion's issuer, because the Response's own
// carries a namespace declaration inside its tag.
TEST(SamlValidationTest, TheAssertionMustComeFromTheIdpForThisServiceProvider) {
  const std::string audience = "<saml:Audience>https://sp.example.com</saml:Audience>";
  // The element with its single audience, built from the same string, so that a case can remove
  // it, repeat it or edit just the audience within it.
  const std::string restriction =
      "<saml:AudienceRestriction>" + audience + "</saml:AudienceRestriction>";
  // Within one restriction a single matching audience is enough, but each restriction must name
  // the service provider, so a second one without it refuses the Assertion. Audiences after a
  // match are still read, which is why a malformed one behind it is an error. An Issuer outside
  // the SAML namespace counts as missing, and so does the audience when there are no Conditions.
  run_edits({
      {"Assertion without ID", " ID=\"A1\"", "", "xml: assertion has no ID"},
      {"Assertion with an empty ID", " ID=\"A1\"", " ID=\"\"", "xml: assertion has no ID"},
      {"Assertion Issuer missing", "<saml:Issuer>https://idp.example.com</saml:Issuer>", "",
       "issuer"},
      {"Assertion Issuer of another IdP", "<saml:Issuer>https://idp.example.com</saml:Issuer>",
       "<saml:Issuer>https://idp.example.org</saml:Issuer>", "issuer"},
      {"Assertion Issuer without namespace", "<saml:Issuer>https://idp.example.com</saml:Issuer>",
       "<Issuer>https://idp.example.com</Issuer>", "issuer"},
      {"two Assertion Issuers", "<saml:Issuer>https://idp.example.com</saml:Issuer>",
       "<saml:Issuer>https://idp.example.com</saml:Issuer>"
       "<saml:Issuer>https://idp.example.com</saml:Issuer>",
       "xml: duplicate element"},
      {"no Conditions", whole("<saml:Conditions ", "</saml:Conditions>"), "", "audience"},
      {"no AudienceRestriction", restriction, "", "audience"},
      {"restriction naming another audience", audience,
       "<saml:Audience>https://other.example.com</saml:Audience>", "audience"},
      {"one restriction with the SP among three audiences", audience,
       "<saml:Audience>https://a.example.com</saml:Audience>" + audience +
           "<saml:Audience>https://b.example.com</saml:Audience>",
       "valid"},
      {"a second restriction without the SP", restriction,
       restriction +
           "<saml:AudienceRestriction><saml:Audience>https://other.example.com</saml:Audience>"
           "</saml:AudienceRestriction>",
       "audience"},
      {"audience with surrounding white space", audience,
       "<saml:Audience> https://sp.example.com\n</saml:Audience>", "valid"},
      {"audience holding an element after a match", audience,
       audience + "<saml:Audience><x/></saml:Audience>",
       "xml: unexpected content in a simple element"},
  });
}

TEST(SamlValidationTest, TheSubjectMustBeABearerConfirmationForThisRequest) {
  // Used to add a second confirmation that is empty. The first is still valid, yet the pair is
  // refused, so exactly one confirmation is accepted.
  const std::string confirmation_open =
      "<saml:SubjectConfirmation Method=\"urn:oasis:names:tc:SAML:2.0:cm:bearer\">";
  // Renaming an attribute or element to "Other" takes it away while keeping the XML well-formed.
  // Unlike on the Response, InResponseTo is required here, as are Recipient and NotOnOrAfter. The
  // last case sets NotBefore one microsecond beyond now plus skew, which is 10:01:00.
  run_edits({
      {"no Subject", whole("<saml:Subject>", "</saml:Subject>"), "",
       "name_id: assertion has no Subject"},
      {"two SubjectConfirmations", "</saml:SubjectConfirmation>",
       "</saml:SubjectConfirmation>" + confirmation_open + "</saml:SubjectConfirmation>",
       "subject_confirmation"},
      {"holder-of-key method", "cm:bearer", "cm:holder-of-key", "subject_confirmation"},
      {"no SubjectConfirmationData", "<saml:SubjectConfirmationData ", "<saml:Other ",
       "subject_confirmation"},
      {"Recipient of another service", "Recipient=\"https://sp.example.com/",
       "Recipient=\"https://other.example.com/", "recipient"},
      {"no Recipient", "Recipient=", "Other=", "recipient"},
      {"confirmation without NotOnOrAfter", "<saml:SubjectConfirmationData NotOnOrAfter=",
       "<saml:SubjectConfirmationData Other=", "subject_confirmation"},
      {"confirmation without InResponseTo", "acs\" InResponseTo=\"REQ1\"/>", "acs\"/>",
       "in_response_to"},
      {"confirmation answering another request", "acs\" InResponseTo=\"REQ1\"/>",
       "acs\" InResponseTo=\"REQ9\"/>", "in_response_to"},
      {"confirmation not yet valid", "<saml:SubjectConfirmationData ",
       "<saml:SubjectConfirmationData NotBefore=\"2026-12-27T10:01:00.000001Z\" ", "not_yet_valid"},
  });
}

TEST(SamlValidationTest, TheNameIdMustBePlainText) {
  // Must repeat the element of kResponse exactly, since it is the search text for removing and
  // doubling it.
  const std::string name_id =
      "<saml:NameID Format=\"urn:oasis:names:tc:SAML:2.0:nameid-format:persistent\">alice"
      "</saml:NameID>";
  // A comment splits an element's text into separate nodes, and a reader that takes just the first
  // would see a shortened name, so such a NameID is refused. CDATA is plain character data and is
  // accepted. A transient NameID changes from login to login and therefore cannot serve as the
  // subject by itself.
  run_edits({
      {"no NameID", name_id, "", "name_id: missing"},
      {"NameID holding a comment", ">alice</saml:NameID>", "><!-- x -->alice</saml:NameID>",
       "name_id: holds a comment or a child node"},
      {"NameID holding an element", ">alice</saml:NameID>", "><b>alice</b></saml:NameID>",
       "name_id: holds a comment or a child node"},
      {"NameID of white space", ">alice</saml:NameID>", ">\n \t</saml:NameID>", "name_id: empty"},
      {"two NameIDs", name_id, name_id + name_id, "xml: duplicate element"},
      {"transient NameID as the subject", "nameid-format:persistent", "nameid-format:transient",
       "name_id: transient NameID without a subject attribute"},
      {"NameID in CDATA", ">alice</saml:NameID>", "><![CDATA[alice]]></saml:NameID>", "valid"},
  });
  // Surrounding white space, line ends included, is trimmed from an otherwise plain NameID, so the
  // subject does not depend on how the document is indented.
  auto spaced = validate_saml_response(verified(replaced(kResponse, ">alice<", ">\n  alice \r\n<")),
                                       context());
  ASSERT_TRUE(spaced) << describe(spaced);
  EXPECT_EQ(spaced->name_id, "alice");

  auto no_format = validate_saml_response(
      verified(replaced(kResponse,
                        " Format=\"urn:oasis:names:tc:SAML:2.0:nameid-format:persistent\"", "")),
      context());
  ASSERT_TRUE(no_format) << describe(no_format);
  // A missing Format is reported as absent and not replaced by a default, so the claim mapping can
  // tell it from the e-mail format.
  EXPECT_EQ(no_format->name_id_format, std::nullopt);
}

TEST(SamlValidationTest, ASubjectAttributeMustHoldAValue) {
  SamlValidationContext ctx = context();
  // The subject now comes from the attribute "uid", which the valid Response carries with the
  // value "u-1".
  ctx.subject_source = "uid";
  const std::string uid = "<saml:AttributeValue>u-1</saml:AttributeValue>";
  // Two empty strings leave the document unchanged, because an empty search text is found at
  // position 0 and replaced by nothing. With a subject attribute the transient NameID is
  // acceptable, but the attribute must be present under its exact name and hold more than white
  // space.
  run_edits(
      {
          {"subject attribute with a value", "", "", "valid"},
          {"transient NameID with a subject attribute", "nameid-format:persistent",
           "nameid-format:transient", "valid"},
          {"subject attribute of white space only", uid,
           "<saml:AttributeValue> \n</saml:AttributeValue>",
           "name_id: subject attribute is missing"},
          {"subject attribute differing in case", "Name=\"uid\"", "Name=\"UID\"",
           "name_id: subject attribute is missing"},
      },
      ctx);
}

// One assertion whose Conditions and SubjectConfirmationData carry the given times, validated
// at `now` with `skew`.
struct WindowCase {
  const char* name;
  std::chrono::seconds skew;
  const char* now;
  // Written into the XML even when empty, which gives NotBefore="" and tests an empty time. An
  // empty not_on_or_after drops its attribute instead.
  const char* not_before;           // on the Conditions
  const char* not_on_or_after;      // on the Conditions; empty: none
  const char* confirmation_expiry;  // on the SubjectConfirmationData
  std::string expected;
};

TEST(SamlValidationTest, TimeWindowsHoldAtTheirSkewBoundaries) {
  // The start holds when now + skew reaches NotBefore: 09:59:00 + 60s = 10:00:00 passes, a
  // microsecond less does not. The end holds while now - skew is before NotOnOrAfter:
  // 10:05:59.999999 - 60s is just short of 10:05:00 and passes, 10:06:00 - 60s equals it and is
  // expired. For an expired case one of the two ends is put later, so that the other alone
  // decides. An offset is converted, 11:00+01:00 being 10:00Z, while a time without a zone is
  // refused.
  const WindowCase cases[] = {
      {"well inside", 60s, "2026-12-27T10:00:00Z", "2026-12-27T09:59:00Z", "2026-12-27T10:05:00Z",
       "2026-12-27T10:03:00Z", "valid"},
      {"NotBefore equal to now plus skew", 60s, "2026-12-27T09:59:00Z", "2026-12-27T10:00:00Z",
       "2026-12-27T10:05:00Z", "2026-12-27T10:05:00Z", "valid"},
      {"NotBefore a microsecond after now plus skew", 60s, "2026-12-27T09:58:59.999999Z",
       "2026-12-27T10:00:00Z", "2026-12-27T10:05:00Z", "2026-12-27T10:05:00Z", "not_yet_valid"},
      {"NotOnOrAfter just after now minus skew", 60s, "2026-12-27T10:05:59.999999Z",
       "2026-12-27T10:00:00Z", "2026-12-27T10:05:00Z", "2026-12-27T10:05:00Z", "valid"},
      {"NotOnOrAfter equal to now minus skew", 60s, "2026-12-27T10:06:00Z", "2026-12-27T10:00:00Z",
       "2026-12-27T10:05:00Z", "2026-12-27T10:10:00Z", "expired"},
      {"no skew: NotBefore equal to now", 0s, "2026-12-27T10:00:00Z", "2026-12-27T10:00:00Z",
       "2026-12-27T10:05:00Z", "2026-12-27T10:05:00Z", "valid"},
      {"no skew: NotOnOrAfter equal to now", 0s, "2026-12-27T10:05:00Z", "2026-12-27T10:00:00Z",
       "2026-12-27T10:10:00Z", "2026-12-27T10:05:00Z", "expired"},
      {"confirmation expired while the conditions are not", 60s, "2026-12-27T10:04:00Z",
       "2026-12-27T10:00:00Z", "2026-12-27T10:10:00Z", "2026-12-27T10:03:00Z", "expired"},
      {"no Conditions NotOnOrAfter", 60s, "2026-12-27T10:00:00Z", "2026-12-27T09:59:00Z", "",
       "2026-12-27T10:03:00Z", "valid"},
      {"offset and lower-case letters", 0s, "2026-12-27T10:00:00Z", "2026-12-27t11:00:00+01:00",
       "2026-12-27 10:05:00z", "2026-12-27T10:05:00Z", "valid"},
      {"time without a zone", 60s, "2026-12-27T10:00:00Z", "2026-12-27T09:59:00", "",
       "2026-12-27T10:03:00Z", "xml: invalid timestamp"},
      {"empty time", 60s, "2026-12-27T10:00:00Z", "", "", "2026-12-27T10:03:00Z",
       "xml: invalid timestamp"},
      {"confirmation time that is no date", 60s, "2026-12-27T10:00:00Z", "2026-12-27T09:59:00Z", "",
       "soon", "xml: invalid timestamp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string conditions = std::string("<saml:Conditions NotBefore=\"") + c.not_before + "\"";
    // Leaving the attribute out is a different case from an empty one: without an end on the
    // Conditions, the confirmation's end is the limit that remains.
    if (*c.not_on_or_after != '\0') {
      conditions += std::string(" NotOnOrAfter=\"") + c.not_on_or_after + "\"";
    }
    // The search text stops before the closing bracket of the start tag, so the replacement must
    // not contain one either.
    std::string xml = replaced(kResponse,
                               "<saml:Conditions NotBefore=\"2026-12-27T09:59:00Z\" "
                               "NotOnOrAfter=\"2026-12-27T10:05:00Z\"",
                               conditions);
    // The Subject stands before the Conditions, so the first match is the confirmation's end,
    // whatever times were just written into the Conditions.
    xml = replaced(xml, "NotOnOrAfter=\"2026-12-27T10:03:00Z\"",
                   std::string("NotOnOrAfter=\"") + c.confirmation_expiry + "\"");
    // A new context for each case, since the skew and the current time are both changed.
    SamlValidationContext ctx = context();
    ctx.clock_skew = c.skew;
    ctx.now = at(c.now);
    EXPECT_EQ(describe(validate_saml_response(verified(xml), ctx)), c.expected);
  }
}

TEST(SamlValidationTest, ExpiryIsTheLaterEndPlusTheSkew) {
  // Serves as the search text for the edits and, unchanged, as the first case.
  const std::string conditions =
      "<saml:Conditions NotBefore=\"2026-12-27T09:59:00Z\" NotOnOrAfter=\"2026-12-27T10:05:00Z\"";
  struct Case {
    const char* name;
    std::string conditions;
    Timestamp expected;
  };
  // With a 60s skew, the Conditions' 10:05 beats the confirmation's 10:03 and gives 10:06. Without
  // an end on the Conditions, 10:03 counts and gives 10:04. With the Conditions ending at 10:01,
  // the later 10:03 again gives 10:04, although the Assertion itself stops being accepted at the
  // earlier end.
  const Case cases[] = {
      {"conditions end later", conditions, at("2026-12-27T10:06:00Z")},
      {"no conditions end", "<saml:Conditions NotBefore=\"2026-12-27T09:59:00Z\"",
       at("2026-12-27T10:04:00Z")},
      {"confirmation ends later",
       "<saml:Conditions NotBefore=\"2026-12-27T09:59:00Z\" NotOnOrAfter=\"2026-12-27T10:01:00Z\"",
       at("2026-12-27T10:04:00Z")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SamlValidationContext ctx = context();
    // Chosen to lie inside the windows of all three cases, as an expiry is returned only for an
    // accepted Assertion.
    ctx.now = at("2026-12-27T09:59:30Z");
    auto result =
        validate_saml_response(verified(replaced(kResponse, conditions, c.conditions)), ctx);
    ASSERT_TRUE(result) << describe(result);
    EXPECT_EQ(result->expires_at, c.expected);
  }
}

TEST(SamlValidationTest, AttributesAreCollectedByExactNameInDocumentOrder) {
  // Mixes what is collected with what is passed over: an empty value, a value holding an element,
  // one split by a comment, an attribute without a Name, a name differing in case, one without
  // values and one outside the SAML namespace. A second statement then repeats "groups".
  const std::string statement =
      "<saml:AttributeStatement>"
      "<saml:Attribute Name=\"groups\"><saml:AttributeValue>ops</saml:AttributeValue>"
      "<saml:AttributeValue></saml:AttributeValue>"
      "<saml:AttributeValue><saml:NameID>x</saml:NameID></saml:AttributeValue>"
      "<saml:AttributeValue> de<!-- c -->vs </saml:AttributeValue></saml:Attribute>"
      "<saml:Attribute><saml:AttributeValue>nameless</saml:AttributeValue></saml:Attribute>"
      "<saml:Attribute Name=\"Groups\"><saml:AttributeValue>other</saml:AttributeValue>"
      "</saml:Attribute>"
      "<saml:Attribute Name=\"empty\"/>"
      "<Attribute Name=\"plain\"><AttributeValue>no namespace</AttributeValue></Attribute>"
      "</saml:AttributeStatement>"
      "<saml:AttributeStatement>"
      "<saml:Attribute Name=\"groups\"><saml:AttributeValue>qa</saml:AttributeValue>"
      "</saml:Attribute>"
      "</saml:AttributeStatement>";
  // Has to match the statement in kResponse byte for byte, or replaced() reports it as not found.
  const std::string uid_statement =
      "<saml:AttributeStatement><saml:Attribute Name=\"uid\"><saml:AttributeValue>u-1"
      "</saml:AttributeValue></saml:Attribute></saml:AttributeStatement>";
  auto result =
      validate_saml_response(verified(replaced(kResponse, uid_statement, statement)), context());
  ASSERT_TRUE(result) << describe(result);
  // Both statements feed one "groups" list. The empty value stays, the value with a NameID inside
  // is dropped, and " de<!-- c -->vs " is joined to " devs " with its spaces kept. "Groups" is an
  // entry of its own, and "empty" is present with no values. The nameless and the un-namespaced
  // attribute leave no trace.
  const SamlAttributes expected = {
      {"Groups", {"other"}},
      {"empty", {}},
      {"groups", {"ops", "", " devs ", "qa"}},
  };
  EXPECT_EQ(result->attributes, expected);
  // Trimming and dropping blanks happen when the values are read, not when they are collected: the
  // four stored values come out as three here.
  EXPECT_EQ(attribute_values(result->attributes, "groups"),
            (std::vector<std::string>{"ops", "devs", "qa"}));
  // An attribute without values and one that was never sent look the same to the caller.
  EXPECT_EQ(first_attribute_value(result->attributes, "empty"), std::nullopt);
  EXPECT_EQ(first_attribute_value(result->attributes, "absent"), std::nullopt);
}

TEST(SamlValidationTest, RefusedTextsAreReportedAsTheParserSaw) {
  struct Case {
    const char* name;
    // Given directly and not through verified(), so that the Response and the Assertion can
    // disagree and one can be broken while the other stays valid.
    VerifiedSamlResponse response;
    std::string expected;
  };
  // With the root this makes 100002 elements, past the limit of 100000. The text is well-formed,
  // so it is the number of nodes that gets it refused, although the message is the one for
  // malformed XML.
  std::string many = "<a>";
  for (int i = 0; i < 100001; ++i) many += "<b/>";
  many += "</a>";
  const VerifiedSamlResponse good = verified(kResponse);
  // The two texts are parsed separately and each must pass on its own, so a DTD in either one is
  // refused, with its own error key. A Response must have its root in the SAML 2.0 protocol
  // namespace, and passing the Response as the verified element is refused because its root is not
  // an Assertion.
  const Case cases[] = {
      {"Response with a DTD",
       {"<!DOCTYPE x []>" + good.document_xml, good.assertion_xml, false},
       "doctype"},
      {"Assertion with a DTD",
       {good.document_xml, "<!DOCTYPE x []>" + good.assertion_xml, false},
       "doctype"},
      {"Response that does not parse",
       {"<samlp:Response", good.assertion_xml, false},
       "xml: not well-formed XML"},
      {"more than 100000 nodes", {many, good.assertion_xml, false}, "xml: not well-formed XML"},
      {"Response in another namespace",
       {replaced(good.document_xml, "SAML:2.0:protocol", "SAML:1.0:protocol"), good.assertion_xml,
        false},
       "xml: document is not a Response"},
      {"verified element that is the Response",
       {good.document_xml, good.document_xml, false},
       "xml: verified element is not an Assertion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(validate_saml_response(c.response, context())), c.expected);
  }
}

}  // namespace
}  // namespace quorvel::testing::saml_validation_test
