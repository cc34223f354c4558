/*
 * Builds wrongly signed, tampered or malformed SAML documents on demand, chosen by name.
 * attack_document finds the name in a fixed table and runs that entry's function with the caller's
 * keys. The order of steps in such a function decides what the document shows: text changed after
 * sign_element has run is no longer the text that was signed, while options handed to sign_element
 * become part of the signature itself. The edits search for literal text, so they depend on how
 * the signer writes a document out.
 */
#include "support/saml/attack_documents.hpp"

#include <array>
#include <stdexcept>

namespace quorvel::testing::saml {
namespace {

// Signs the Assertion alone, so an edit elsewhere in the Response leaves its digest as it was.
std::string attack_signed_assertion(const AttackKeys& keys, const SignatureOptions& options = {}) {
  return sign_element(kAttackResponse, "A1", keys.signer, options);
}

// All opening tags come before the closing ones, so `levels` is the depth reached, not a count of
// siblings.
std::string attack_nested(int levels) {
  std::string deep;
  for (int i = 0; i < levels; ++i) deep += "<saml:Advice>";
  for (int i = 0; i < levels; ++i) deep += "</saml:Advice>";
  return deep;
}

// `make` is a plain function pointer, so a recipe's lambda can capture nothing and gets its keys
// as an argument.
struct AttackRecipe {
  std::string_view name;
  std::string (*make)(const AttackKeys&);
};

// The size must match the entries: with one too few, the last slot would hold an empty name and a
// null `make`.
const std::array<AttackRecipe, 19> kAttackRecipes = {{
    // Signature wrapping: another Assertion beside or around the signed one, or an ID again.
    {"unsigned Assertion before the signed one",
     [](const AttackKeys& keys) {
       // The anchor needs ID to be the first attribute, in double quotes, in the signer's output;
       // otherwise the insertion throws.
       return inserted_before(attack_signed_assertion(keys), "<saml:Assertion ID=\"A1\"",
                              kEvilAssertion);
     }},
    {"unsigned Assertion around the signed one",
     [](const AttackKeys& keys) {
       std::string xml = attack_signed_assertion(keys);
       // The EVIL Assertion is left open here, so the signed one becomes its child.
       xml = inserted_before(xml, "<saml:Assertion ID=\"A1\"",
                             "<saml:Assertion ID=\"EVIL\"><saml:Subject><saml:NameID>"
                             "mallory@example.com</saml:NameID></saml:Subject>");
       // The one end tag in the text is the signed Assertion's; doubling it closes EVIL as well.
       return replaced(xml, "</saml:Assertion>", "</saml:Assertion></saml:Assertion>");
     }},
    {"ID repeated on an element nobody signed",
     [](const AttackKeys& keys) {
       return replaced(attack_signed_assertion(keys), "<samlp:Status>", "<samlp:Status ID=\"R1\">");
     }},
    {"ID value that is not an NCName",
     [](const AttackKeys& keys) {
       // An NCName may not begin with a digit. The ID changed is the Response's, which the
       // signature on A1 does not refer to.
       return replaced(attack_signed_assertion(keys), "ID=\"R1\"", "ID=\"1R\"");
     }},
    {"Assertion added to a signed Response",
     [](const AttackKeys& keys) {
       // Here the added Assertion lands inside the signed element, so the digest fails too, unlike
       // in the first recipe.
       return inserted_before(sign_element(kAttackResponse, "R1", keys.signer),
                              "<saml:Assertion ID=\"A1\"", kEvilAssertion);
     }},
    {"nothing signed", [](const AttackKeys&) { return std::string(kAttackResponse); }},
    {"signed by a key nobody trusts",
     [](const AttackKeys& keys) { return sign_element(kAttackResponse, "A1", keys.stranger); }},
    // Edited after signing: the digest no longer holds, or (a comment, which exclusive
    // canonicalisation leaves out of the digest) the text no longer matches what was digested.
    {"NameID edited after signing",
     [](const AttackKeys& keys) {
       return replaced(attack_signed_assertion(keys), kAttackNameIdText, "alice@example.com");
     }},
    {"NameID split by a comment after signing",
     [](const AttackKeys& keys) {
       return replaced(attack_signed_assertion(keys), kAttackNameIdText,
                       "alice@example.com<!---->.evil.test");
     }},
    // Algorithms outside the allow-lists.
    {"SHA-1 signature method",
     [](const AttackKeys& keys) {
       return attack_signed_assertion(keys, {.signature_method = kRsaSha1});
     }},
    {"SHA-1 digest",
     [](const AttackKeys& keys) {
       return attack_signed_assertion(keys, {.digest_method = kSha1});
     }},
    {"inclusive canonicalisation of SignedInfo",
     [](const AttackKeys& keys) {
       return attack_signed_assertion(keys, {.canonicalization = kInclusiveC14n});
     }},
    {"reference canonicalised with comments",
     [](const AttackKeys& keys) {
       return attack_signed_assertion(keys, {.transforms = {kEnveloped, kExcC14nWithComments}});
     }},
    {"reference canonicalised inclusively",
     [](const AttackKeys& keys) {
       return attack_signed_assertion(keys, {.transforms = {kEnveloped, kInclusiveC14n}});
     }},
    {"XPointer reference to the Assertion",
     [](const AttackKeys& keys) {
       // The signature still goes into A1, found by its ID; the option changes just the URI
       // written in the Reference.
       return attack_signed_assertion(keys, {.reference_uri = "#xpointer(id('A1'))"});
     }},
    // What the parser itself must refuse.
    {"internal DTD with an external entity",
     [](const AttackKeys& keys) {
       // An XML declaration may stand only at the very start, so the signer's is removed before
       // the DOCTYPE goes in front.
       return "<!DOCTYPE r [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>\n" +
              without_declaration(attack_signed_assertion(keys));
     }},
    {"DOCTYPE without entities",
     [](const AttackKeys& keys) {
       return "<!DOCTYPE samlp:Response>\n" + without_declaration(attack_signed_assertion(keys));
     }},
    {"nesting 300 levels deep",
     [](const AttackKeys& keys) {
       // Added after signing, so the signer's own parse never meets the deep nesting.
       return inserted_before(attack_signed_assertion(keys), "<saml:Assertion ID=\"A1\"",
                              attack_nested(300));
     }},
    {"more than 100000 nodes",
     [](const AttackKeys& keys) {
       std::string many;
       // A round adds two nodes, an element and its text: 50001 rounds make 100002, over the limit
       // without counting the rest.
       for (int i = 0; i < 50001; ++i) many += "<saml:Advice>x</saml:Advice>";
       return inserted_before(attack_signed_assertion(keys), "<saml:Assertion ID=\"A1\"", many);
     }},
}};

}  // namespace

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at == std::string::npos) {
    throw std::invalid_argument("the text holds no " + std::string(from));
  }
  text.replace(at, from.size(), to);
  return text;
}

std::string inserted_before(std::string text, std::string_view anchor, std::string_view what) {
  const auto at = text.find(anchor);
  if (at == std::string::npos) {
    throw std::invalid_argument("the text holds no " + std::string(anchor));
  }
  text.insert(at, what);
  return text;
}

std::string without_declaration(const std::string& xml) {
  const auto end = xml.find("?>\n");
  // The 3 skips the two characters of the mark and the newline; a text without a declaration comes
  // back whole.
  return end == std::string::npos ? xml : xml.substr(end + 3);
}

std::string attack_document(std::string_view name, const AttackKeys& keys) {
  // The first match wins, so names must be unique. The document is made anew on each call, with
  // the keys given.
  for (const AttackRecipe& recipe : kAttackRecipes) {
    if (recipe.name == name) return recipe.make(keys);
  }
  throw std::invalid_argument("no attack document named " + std::string(name));
}

}  // namespace quorvel::testing::saml
