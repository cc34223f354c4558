// A throwaway OpenID provider on a loopback port, for the tests of the OIDC client and of the
// sign-in. It serves its discovery document at /.well-known/openid-configuration (naming itself
// as issuer, its key set at /jwks and its token and userinfo endpoints) and its key set at /jwks:
//   - the document and the key set can be replaced (set_document, set_jwks), so a test can
//     switch keys or break a member;
//   - a reply scripted for a path (script) answers the next request of that path instead (a 302,
//     a 500, an oversized or a stalled body);
//   - every request it reads is counted per path.
// Calls may come from many threads at once; it stops when the object goes.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "support/integrations/loopback_http_server.hpp"

namespace quorvel::testing {

class FakeOidcProvider {
 public:
  explicit FakeOidcProvider(LoopbackTls tls = {});

  // "http://127.0.0.1:<port>" (or https): the issuer.
  std::string issuer() const { return server_->base_url(); }

  // The document it serves; the default names this provider's endpoints.
  nlohmann::json default_document() const;
  void set_document(nlohmann::json document);
  void set_jwks(nlohmann::json jwks);
  // The next request of `path` gets this reply.
  void script(const std::string& path, LoopbackReply reply);

  std::size_t hits(const std::string& path) const;

 private:
  LoopbackReply reply(const LoopbackRequest& request);

  mutable std::mutex mutex_;
  std::optional<nlohmann::json> document_;
  nlohmann::json jwks_ = nlohmann::json{{"keys", nlohmann::json::array()}};
  std::map<std::string, std::deque<LoopbackReply>> scripted_;
  std::map<std::string, std::size_t> hits_;
  std::unique_ptr<LoopbackHttpServer> server_;
};

}  // namespace quorvel::testing
