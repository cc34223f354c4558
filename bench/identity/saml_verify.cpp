// Verifying a signed SAML Response and reducing it to its signed content, on one thread: an
// identity provider's everyday 8 KiB Response, and a 600 KiB one whose Assertion carries 10,000
// attribute values with comments slipped between them after signing (outside the digest, so the
// signature still holds and only the matching of signed content against the document works
// harder). Goals: 2 ms and 250 ms on one core. Beside each, the strict parse of the same text
// alone, which the verification starts with: what verifying costs beyond reading the document.
//
// Before it measures anything it checks that each document is reduced to exactly the signed
// Assertion it expects; a wrong reduction stops the run instead of reporting a figure for it.
//
// Usage: saml_verify [Google Benchmark flags]; pin it to one core with taskset -c N.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <vector>

#include "crypto/xmlsec/untrusted_xml.hpp"
#include "crypto/xmlsec/verify.hpp"
#include "support/saml/xml_signer.hpp"

namespace {

namespace saml = quorvel::testing::saml;

const saml::SigningKey& signing_key() {
  static const saml::SigningKey key = saml::make_signing_key(saml::KeyType::Rsa, "bench idp");
  return key;
}

constexpr const char* kProtocolNs = "urn:oasis:names:tc:SAML:2.0:protocol";
constexpr const char* kAssertionNs = "urn:oasis:names:tc:SAML:2.0:assertion";

// The Assertion's content after its start tag, `values` in its attribute statement.
std::string assertion_content(const std::string& values) {
  return "<saml:Issuer>https://idp.example.com</saml:Issuer><saml:Subject><saml:NameID>"
         "alice@example.com</saml:NameID></saml:Subject><saml:AttributeStatement>"
         R"(<saml:Attribute Name="groups">)" +
         values + "</saml:Attribute></saml:AttributeStatement></saml:Assertion>";
}

// A Response with one signed Assertion whose attribute statement holds `values`.
std::string signed_response(const std::string& values) {
  std::string xml =
      std::string(R"(<samlp:Response xmlns:samlp=")") + kProtocolNs + R"(" xmlns:saml=")" +
      kAssertionNs +
      R"(" ID="R1" Version="2.0" IssueInstant="2026-12-27T10:00:00Z" )"
      R"(Destination="https://sp.example.com/acs">)"
      "<saml:Issuer>https://idp.example.com</saml:Issuer><samlp:Status><samlp:StatusCode "
      R"(Value="urn:oasis:names:tc:SAML:2.0:status:Success"/></samlp:Status>)"
      R"(<saml:Assertion ID="A1" Version="2.0" IssueInstant="2026-12-27T10:00:00Z">)" +
      assertion_content(values) + "</samlp:Response>";
  return saml::sign_element(xml, "A1", signing_key());
}

// What the verification must answer for that Response: the Assertion alone as the root, with
// the namespaces it inherited from the Response declared on it, and without the signature, the
// Response around it and anything unsigned (the comments).
std::string expected_reduction(const std::string& values) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>)") + "\n" +
         R"(<saml:Assertion xmlns:samlp=")" + kProtocolNs + R"(" xmlns:saml=")" + kAssertionNs +
         R"(" ID="A1" Version="2.0" IssueInstant="2026-12-27T10:00:00Z">)" +
         assertion_content(values) + "\n";
}

std::string value(int i) {
  return "<saml:AttributeValue>group-" + std::to_string(100000 + i) + "</saml:AttributeValue>";
}

std::string values(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += value(i);
  return out;
}

constexpr int kEverydayValues = 100;
constexpr int kManyValues = 10000;

const std::string& everyday_response() {
  static const std::string xml = signed_response(values(kEverydayValues));
  return xml;
}

const std::string& commented_response() {
  static const std::string xml = [] {
    std::string signed_xml = signed_response(values(kManyValues));
    // The comments go in after signing.
    std::string out;
    const std::string end = "</saml:AttributeValue>";
    std::size_t from = 0;
    for (std::size_t at = signed_xml.find(end); at != std::string::npos;
         at = signed_xml.find(end, from)) {
      out.append(signed_xml, from, at + end.size() - from).append("<!---->");
      from = at + end.size();
    }
    out.append(signed_xml, from);
    return out;
  }();
  return xml;
}

std::expected<std::string, quorvel::crypto::xmlsec::XmlSignatureFailure> verified(
    const std::string& xml) {
  const std::vector<std::string> certificates{signing_key().certificate_der};
  return quorvel::crypto::xmlsec::verify_and_reduce_signed_xml(xml, certificates);
}

// Stops the run unless the document verifies and reduces to exactly `expected`.
void require_reduction(const char* name, const std::string& xml, const std::string& expected) {
  const auto result = verified(xml);
  if (!result) {
    std::fprintf(stderr, "%s: refused: %s\n", name, result.error().message().c_str());
    std::exit(1);
  }
  if (*result != expected) {
    std::fprintf(stderr, "%s: reduced to another document than the signed Assertion:\n%s\n",
                 name, result->substr(0, 2048).c_str());
    std::exit(1);
  }
}

void verify(benchmark::State& state, const std::string& xml) {
  std::size_t reduced = 0;
  for (auto _ : state) {
    auto result = verified(xml);
    if (!result) {
      state.SkipWithError("refused");
      return;
    }
    reduced = result->size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["received_KiB"] = static_cast<double>(xml.size()) / 1024.0;
  state.counters["reduced_KiB"] = static_cast<double>(reduced) / 1024.0;
}

void parse_only(benchmark::State& state, const std::string& xml) {
  for (auto _ : state) {
    auto document = quorvel::crypto::xmlsec::parse_untrusted_xml(xml);
    if (!document) {
      state.SkipWithError("not parsed");
      return;
    }
    benchmark::DoNotOptimize(document->root());
  }
  state.counters["received_KiB"] = static_cast<double>(xml.size()) / 1024.0;
}

void BM_EverydayResponse(benchmark::State& state) { verify(state, everyday_response()); }
void BM_EverydayResponseParseOnly(benchmark::State& state) {
  parse_only(state, everyday_response());
}
void BM_TenThousandValuesWithComments(benchmark::State& state) {
  verify(state, commented_response());
}
void BM_TenThousandValuesWithCommentsParseOnly(benchmark::State& state) {
  parse_only(state, commented_response());
}

BENCHMARK(BM_EverydayResponse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EverydayResponseParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TenThousandValuesWithComments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TenThousandValuesWithCommentsParseOnly)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  require_reduction("everyday", everyday_response(), expected_reduction(values(kEverydayValues)));
  require_reduction("ten thousand values with comments", commented_response(),
                    expected_reduction(values(kManyValues)));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
