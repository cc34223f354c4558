/*
 * Checks a SAML Response against the login it should answer and extracts the subject, attributes
 * and expiry. validate_saml_response drives it: the outer Response is checked first, from
 * document_xml, then the Assertion is parsed on its own from assertion_xml, and everything
 * returned comes from that second document. The first failed check ends the run, so the order of
 * the checks decides which error kind a caller sees. The helpers share no state beyond the
 * context, which is only read.
 */
#include "logic/identity/saml/xml/saml_validation.hpp"

#include <utility>

#include "core/text.hpp"
#include "logic/identity/saml/xml/saml_tree.hpp"

namespace quorvel::logic::saml {
namespace {

using tree::kAssertionNs;
using tree::kProtocolNs;

constexpr std::string_view kStatusSuccess = "urn:oasis:names:tc:SAML:2.0:status:Success";
constexpr std::string_view kBearer = "urn:oasis:names:tc:SAML:2.0:cm:bearer";
constexpr std::string_view kTransient = "urn:oasis:names:tc:SAML:2.0:nameid-format:transient";
// Counted in bytes, which are also characters here because only ASCII gets past the filter in
// validation_status_detail.
constexpr std::size_t kStatusDetailChars = 128;

// Returning std::unexpected rather than an expected lets one helper serve functions with different
// success types.
std::unexpected<SamlError> validation_fail(SamlErrorKind kind) {
  return std::unexpected(SamlError::of(kind));
}
std::unexpected<SamlError> validation_fail(SamlErrorKind kind, std::string detail) {
  return std::unexpected(SamlError::with(kind, std::move(detail)));
}

// A status code we did not expect is shown as it came only when it looks like a URI of status
// words; anything else could carry markup or control characters into a log line.
std::string validation_status_detail(std::string_view value) {
  // An empty value would pass the loop below and leave an error with an empty detail.
  if (value.empty()) return "invalid_status_code";
  for (char c : value) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == ':' || c == '_';
    if (!plain) return "invalid_status_code";
  }
  return std::string(value.substr(0, kStatusDetailChars));
}

// Has three outcomes: an absent attribute is a success holding nullopt, a malformed one is an Xml
// error, and otherwise the time is held. Callers therefore test twice, first for the error and
// then for presence.
std::expected<std::optional<Timestamp>, SamlError> validation_read_timestamp(
    const xmlNode* element, std::string_view name) {
  const auto value = tree::xml_attribute(element, name);
  if (!value) return std::optional<Timestamp>();
  auto parsed = parse_rfc3339(text::trim(*value));
  if (!parsed) return validation_fail(SamlErrorKind::Xml, "invalid timestamp");
  return std::optional<Timestamp>(*parsed);
}

// The start is inclusive and the skew moves it earlier. With NotBefore 12:00:00 and a skew of 60
// seconds, 11:59:00 passes and 11:58:59 is refused. An absent NotBefore sets no bound.
std::expected<void, SamlError> validation_check_not_before(const xmlNode* element,
                                                           const SamlValidationContext& context) {
  auto not_before = validation_read_timestamp(element, "NotBefore");
  if (!not_before) return std::unexpected(std::move(not_before.error()));
  if (*not_before && context.now + context.clock_skew < **not_before) {
    return validation_fail(SamlErrorKind::NotYetValid);
  }
  return {};
}

// The end is exclusive and the skew moves it later. With NotOnOrAfter 12:00:00 and a skew of 60
// seconds, 12:00:59 passes and 12:01:00 is refused as Expired.
std::expected<void, SamlError> validation_check_not_on_or_after(
    Timestamp not_on_or_after, const SamlValidationContext& context) {
  if (!(context.now - context.clock_skew < not_on_or_after)) {
    return validation_fail(SamlErrorKind::Expired);
  }
  return {};
}

// The Issuer of the Response or the Assertion, trimmed; none when there is none.
std::expected<std::optional<std::string>, SamlError> validation_issuer(const xmlNode* parent) {
  auto issuer = tree::find_unique_child(parent, kAssertionNs, "Issuer");
  if (!issuer) return std::unexpected(std::move(issuer.error()));
  if (*issuer == nullptr) return std::optional<std::string>();
  auto text = tree::simple_element_text(*issuer);
  if (!text) return std::unexpected(std::move(text.error()));
  // A blank Issuer comes back as an empty string rather than none, so callers still compare it
  // with the expected entity ID.
  return std::optional<std::string>(std::string(text::trim(*text)));
}

// Answers only pass or fail for the outer Response; no value read here reaches the result.
std::expected<void, SamlError> validation_check_response(const std::string& document_xml,
                                                         const SamlValidationContext& context) {
  auto doc = tree::parse_saml_document(document_xml);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const xmlNode* response = doc->root();
  if (!tree::is_element(response, kProtocolNs, "Response")) {
    return validation_fail(SamlErrorKind::Xml, "document is not a Response");
  }
  // An empty optional is unequal to any string, so a Response without a Destination is refused as
  // well.
  if (tree::xml_attribute(response, "Destination") != context.acs_url) {
    return validation_fail(SamlErrorKind::Destination);
  }

  auto status = tree::find_unique_child(response, kProtocolNs, "Status");
  if (!status) return std::unexpected(std::move(status.error()));
  if (*status == nullptr) return validation_fail(SamlErrorKind::Status, "missing");
  auto code = tree::find_unique_child(*status, kProtocolNs, "StatusCode");
  if (!code) return std::unexpected(std::move(code.error()));
  if (*code == nullptr) return validation_fail(SamlErrorKind::Status, "missing");
  const auto value = tree::xml_attribute(*code, "Value");
  if (!value) return validation_fail(SamlErrorKind::Status, "missing");
  // Only the top-level StatusCode decides; a code nested below it is not read. The comparison is
  // exact, without trimming.
  if (*value != kStatusSuccess) {
    return validation_fail(SamlErrorKind::Status, validation_status_detail(*value));
  }

  auto issuer = validation_issuer(response);
  if (!issuer) return std::unexpected(std::move(issuer.error()));
  // The Response may leave out its Issuer, but one that is there must match. The Assertion's
  // Issuer is mandatory and is checked later.
  if (*issuer && **issuer != context.idp_entity_id) return validation_fail(SamlErrorKind::Issuer);

  const auto in_response_to = tree::xml_attribute(response, "InResponseTo");
  // Optional at this level; the InResponseTo of the subject confirmation is the one that must be
  // present.
  if (in_response_to && *in_response_to != context.request_id) {
    return validation_fail(SamlErrorKind::InResponseTo);
  }
  return {};
}

// Every restriction must name this service provider; within one, any of its audiences may.
std::expected<void, SamlError> validation_check_audience(const xmlNode* conditions,
                                                         const SamlValidationContext& context) {
  const auto restrictions = tree::children_named(conditions, kAssertionNs, "AudienceRestriction");
  // Having no restriction counts as a failure, not as leave for every audience.
  if (restrictions.empty()) return validation_fail(SamlErrorKind::Audience);
  for (const xmlNode* restriction : restrictions) {
    bool named = false;
    for (const xmlNode* audience : tree::children_named(restriction, kAssertionNs, "Audience")) {
      auto text = tree::simple_element_text(audience);
      if (!text) return std::unexpected(std::move(text.error()));
      // The loop goes on after a match, so a malformed Audience later in the same restriction is
      // still refused. With one restriction naming this provider and another and a second naming
      // only the other, the first passes and the second fails the check.
      if (text::trim(*text) == context.sp_entity_id) named = true;
    }
    if (!named) return validation_fail(SamlErrorKind::Audience);
  }
  return {};
}

// Attributes that share a Name, even across statements, add to one list in document order. One
// without a Name is skipped.
SamlAttributes validation_collect_attributes(const xmlNode* assertion) {
  SamlAttributes attributes;
  for (const xmlNode* statement :
       tree::children_named(assertion, kAssertionNs, "AttributeStatement")) {
    for (const xmlNode* attribute : tree::children_named(statement, kAssertionNs, "Attribute")) {
      auto name = tree::xml_attribute(attribute, "Name");
      if (!name) continue;
      // Indexing creates the entry before any value is seen, which is how a name can map to an
      // empty list.
      std::vector<std::string>& values = attributes[std::move(*name)];
      for (const xmlNode* value : tree::children_named(attribute, kAssertionNs, "AttributeValue")) {
        bool holds_element = false;
        for (const xmlNode* child = value->children; child != nullptr; child = child->next) {
          if (child->type == XML_ELEMENT_NODE) holds_element = true;
        }
        // A value with a child element is dropped whole, since its direct text alone would
        // misstate it.
        if (!holds_element) values.push_back(tree::element_text(value));
      }
    }
  }
  return attributes;
}

}  // namespace

std::expected<ValidatedSamlAssertion, SamlError> validate_saml_response(
    const VerifiedSamlResponse& response, const SamlValidationContext& context) {
  // Running this first means that a failed login is reported by its status before the Assertion is
  // looked at.
  if (auto checked = validation_check_response(response.document_xml, context); !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  // This document owns every node used below, so it has to stay alive until the function returns.
  auto doc = tree::parse_saml_document(response.assertion_xml);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const xmlNode* assertion = doc->root();
  if (!tree::is_element(assertion, kAssertionNs, "Assertion")) {
    return validation_fail(SamlErrorKind::Xml, "verified element is not an Assertion");
  }
  ValidatedSamlAssertion validated;
  auto id = tree::xml_attribute(assertion, "ID");
  if (!id || id->empty()) return validation_fail(SamlErrorKind::Xml, "assertion has no ID");
  validated.assertion_id = std::move(*id);

  auto issuer = validation_issuer(assertion);
  if (!issuer) return std::unexpected(std::move(issuer.error()));
  // Unlike on the Response, a missing Issuer is refused here.
  if (!*issuer || **issuer != context.idp_entity_id) return validation_fail(SamlErrorKind::Issuer);

  auto conditions = tree::find_unique_child(assertion, kAssertionNs, "Conditions");
  if (!conditions) return std::unexpected(std::move(conditions.error()));
  // Without Conditions there can be no AudienceRestriction, hence the Audience kind.
  if (*conditions == nullptr) return validation_fail(SamlErrorKind::Audience);
  if (auto checked = validation_check_not_before(*conditions, context); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto conditions_expiry = validation_read_timestamp(*conditions, "NotOnOrAfter");
  if (!conditions_expiry) return std::unexpected(std::move(conditions_expiry.error()));
  // This end is optional, while the one on the subject confirmation is required.
  if (*conditions_expiry) {
    if (auto checked = validation_check_not_on_or_after(**conditions_expiry, context); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  if (auto checked = validation_check_audience(*conditions, context); !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  auto subject = tree::find_unique_child(assertion, kAssertionNs, "Subject");
  if (!subject) return std::unexpected(std::move(subject.error()));
  if (*subject == nullptr)
    return validation_fail(SamlErrorKind::NameId, "assertion has no Subject");
  const auto confirmations = tree::children_named(*subject, kAssertionNs, "SubjectConfirmation");
  // The size test guards front(). Two confirmations are refused even when one of them is a bearer
  // confirmation.
  if (confirmations.size() != 1 ||
      tree::xml_attribute(confirmations.front(), "Method") != kBearer) {
    return validation_fail(SamlErrorKind::SubjectConfirmation);
  }
  auto data =
      tree::find_unique_child(confirmations.front(), kAssertionNs, "SubjectConfirmationData");
  if (!data) return std::unexpected(std::move(data.error()));
  if (*data == nullptr) return validation_fail(SamlErrorKind::SubjectConfirmation);
  if (tree::xml_attribute(*data, "Recipient") != context.acs_url) {
    return validation_fail(SamlErrorKind::Recipient);
  }
  auto confirmation_expiry = validation_read_timestamp(*data, "NotOnOrAfter");
  if (!confirmation_expiry) return std::unexpected(std::move(confirmation_expiry.error()));
  // The confirmation must have an end, because the expiry computed below starts from it.
  if (!*confirmation_expiry) return validation_fail(SamlErrorKind::SubjectConfirmation);
  if (auto checked = validation_check_not_on_or_after(**confirmation_expiry, context); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto checked = validation_check_not_before(*data, context); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // An absent InResponseTo is refused too, so an assertion that was not issued for this request
  // does not pass.
  if (tree::xml_attribute(*data, "InResponseTo") != context.request_id) {
    return validation_fail(SamlErrorKind::InResponseTo);
  }

  // A NameID is required even when the subject is taken from an attribute.
  auto name_id = tree::find_unique_child(*subject, kAssertionNs, "NameID");
  if (!name_id) return std::unexpected(std::move(name_id.error()));
  if (*name_id == nullptr) return validation_fail(SamlErrorKind::NameId, "missing");
  // Tested here rather than through simple_element_text so that the refusal carries the NameId
  // kind instead of Xml.
  if (tree::has_non_text_child(*name_id)) {
    return validation_fail(SamlErrorKind::NameId, "holds a comment or a child node");
  }
  validated.name_id = std::string(text::trim(tree::element_text(*name_id)));
  if (validated.name_id.empty()) return validation_fail(SamlErrorKind::NameId, "empty");
  validated.name_id_format = tree::xml_attribute(*name_id, "Format");
  // A transient NameID is a temporary identifier and cannot recognise a user at the next login, so
  // it is accepted only when an attribute names the subject. A missing Format is not treated as
  // transient.
  if (context.subject_source == "name_id" && validated.name_id_format == kTransient) {
    return validation_fail(SamlErrorKind::NameId, "transient NameID without a subject attribute");
  }

  validated.attributes = validation_collect_attributes(assertion);

  // The later of the two ends; on a tie the confirmation's, which is the same instant.
  Timestamp expiry = **confirmation_expiry;
  if (*conditions_expiry && **conditions_expiry > expiry) expiry = **conditions_expiry;
  // The end checks accept an assertion until its end plus the skew, so the ID must be remembered
  // at least that long. With ends of 12:05 and 12:10 and a skew of one minute, this gives 12:11.
  validated.expires_at = expiry + context.clock_skew;

  // Has to follow the collection of attributes. An attribute with only blank values counts as
  // missing, because first_attribute_value drops those.
  if (context.subject_source != "name_id" &&
      !first_attribute_value(validated.attributes, context.subject_source)) {
    return validation_fail(SamlErrorKind::NameId, "subject attribute is missing");
  }
  return validated;
}

std::vector<std::string> attribute_values(const SamlAttributes& attributes, std::string_view name) {
  std::vector<std::string> values;
  // The map compares std::string keys only, so the view has to be copied into a string for the
  // lookup.
  const auto found = attributes.find(std::string(name));
  if (found == attributes.end()) return values;
  for (const std::string& value : found->second) {
    const std::string_view trimmed = text::trim(value);
    // Stored values stay untrimmed; trimming happens at each read. The values " a ", "  " and "b"
    // come out as "a" and "b".
    if (!trimmed.empty()) values.emplace_back(trimmed);
  }
  return values;
}

// Answers the first value that is not blank, so nullopt covers an unknown name, a name without
// values and a name with only blank ones.
std::optional<std::string> first_attribute_value(const SamlAttributes& attributes,
                                                 std::string_view name) {
  auto values = attribute_values(attributes, name);
  if (values.empty()) return std::nullopt;
  return std::move(values.front());
}

}  // namespace quorvel::logic::saml
