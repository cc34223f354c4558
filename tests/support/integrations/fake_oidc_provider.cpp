#include "support/integrations/fake_oidc_provider.hpp"

#include <utility>

namespace quorvel::testing {

FakeOidcProvider::FakeOidcProvider(LoopbackTls tls)
    : server_(std::make_unique<LoopbackHttpServer>(
          [this](LoopbackRequest request) { return reply(request); }, std::move(tls))) {}

nlohmann::json FakeOidcProvider::default_document() const {
  const std::string base = issuer();
  return nlohmann::json{
      {"issuer", base},
      {"authorization_endpoint", base + "/authorize"},
      {"token_endpoint", base + "/token"},
      {"userinfo_endpoint", base + "/userinfo"},
      {"jwks_uri", base + "/jwks"},
      {"token_endpoint_auth_methods_supported", {"client_secret_basic", "client_secret_post"}},
      {"id_token_signing_alg_values_supported", {"RS256", "PS256", "ES256"}},
  };
}

void FakeOidcProvider::set_document(nlohmann::json document) {
  const std::lock_guard lock(mutex_);
  document_ = std::move(document);
}

void FakeOidcProvider::set_jwks(nlohmann::json jwks) {
  const std::lock_guard lock(mutex_);
  jwks_ = std::move(jwks);
}

void FakeOidcProvider::script(const std::string& path, LoopbackReply reply) {
  const std::lock_guard lock(mutex_);
  scripted_[path].push_back(std::move(reply));
}

std::size_t FakeOidcProvider::hits(const std::string& path) const {
  const std::lock_guard lock(mutex_);
  const auto found = hits_.find(path);
  return found == hits_.end() ? 0 : found->second;
}

LoopbackReply FakeOidcProvider::reply(const LoopbackRequest& request) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  const auto json = [](const nlohmann::json& body) {
    return LoopbackReply{.status = 200,
                         .headers = {{"Content-Type", "application/json"}},
                         .body = body.dump()};
  };
  const std::lock_guard lock(mutex_);
  ++hits_[path];
  if (auto found = scripted_.find(path); found != scripted_.end() && !found->second.empty()) {
    LoopbackReply scripted = std::move(found->second.front());
    found->second.pop_front();
    return scripted;
  }
  if (path == "/.well-known/openid-configuration")
    return json(document_ ? *document_ : default_document());
  if (path == "/jwks") return json(jwks_);
  return LoopbackReply{.status = 404, .headers = {}, .body = "not found"};
}

}  // namespace quorvel::testing
