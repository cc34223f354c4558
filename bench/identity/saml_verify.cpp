// Verifying a signed SAML Response and reducing it to its signed content, on one thread: an
// identity provider's everyday 8 KiB Response, and a 600 KiB one whose Assertion carries 10,000
// attribute values with comments slipped between them after signing (outside the digest, so the
// signature still holds and only the matching of signed content against the document works
// harder). Goals: 2 ms and 250 ms on one core.
//
// Usage: saml_verify [Google Benchmark flags]; pin it to one core with taskset -c N.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/xmlsec/verify.hpp"
#include "support/saml/xml_signer.hpp"

namespace {

namespace saml = quorvel::testing::saml;

const saml::SigningKey& signing_key() {
  static const saml::SigningKey key = saml::make_signing_key(saml::KeyType::Rsa, "bench idp");
  return key;
}

// A Response with one signed Assertion whose attribute statement holds `values`.
std::string signed_response(const std::string& values) {
  std::string xml =
      R"(<samlp:Response xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" )"
      R"(xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" ID="R1" Version="2.0" )"
      R"(IssueInstant="2026-12-27T10:00:00Z" Destination="https://sp.example.com/acs">)"
      "<saml:Issuer>https://idp.example.com</saml:Issuer><samlp:Status><samlp:StatusCode "
      R"(Value="urn:oasis:names:tc:SAML:2.0:status:Success"/></samlp:Status>)"
      R"(<saml:Assertion ID="A1" Version="2.0" IssueInstant="2026-12-27T10:00:00Z">)"
      "<saml:Issuer>https://idp.example.com</saml:Issuer><saml:Subject><saml:NameID>"
      "alice@example.com</saml:NameID></saml:Subject><saml:AttributeStatement>"
      R"(<saml:Attribute Name="groups">)" +
      values + "</saml:Attribute></saml:AttributeStatement></saml:Assertion></samlp:Response>";
  return saml::sign_element(xml, "A1", signing_key());
}

std::string value(int i) {
  return "<saml:AttributeValue>group-" + std::to_string(100000 + i) + "</saml:AttributeValue>";
}

const std::string& everyday_response() {
  static const std::string xml = [] {
    std::string values;
    for (int i = 0; i < 100; ++i) values += value(i);
    return signed_response(values);
  }();
  return xml;
}

const std::string& commented_response() {
  static const std::string xml = [] {
    std::string values;
    for (int i = 0; i < 10000; ++i) values += value(i);
    std::string signed_xml = signed_response(values);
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

void verify(benchmark::State& state, const std::string& xml) {
  const std::vector<std::string> certificates{signing_key().certificate_der};
  std::size_t reduced = 0;
  for (auto _ : state) {
    auto result = quorvel::crypto::xmlsec::verify_and_reduce_signed_xml(xml, certificates);
    if (!result) {
      std::fprintf(stderr, "refused: %s\n", result.error().message().c_str());
      std::abort();
    }
    reduced = result->size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["received_KiB"] = static_cast<double>(xml.size()) / 1024.0;
  state.counters["reduced_KiB"] = static_cast<double>(reduced) / 1024.0;
}

void BM_EverydayResponse(benchmark::State& state) { verify(state, everyday_response()); }
void BM_TenThousandValuesWithComments(benchmark::State& state) {
  verify(state, commented_response());
}

BENCHMARK(BM_EverydayResponse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TenThousandValuesWithComments)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
