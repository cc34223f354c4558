// A throwaway OpenID provider on a loopback port (plain HTTP, or HTTPS with a certificate the
// test hands it), for the tests of the OIDC client and of the sign-in. It serves:
//   /.well-known/openid-configuration  its discovery document (naming itself as issuer and the
//                                      endpoints below); replaceable with set_document;
//   /jwks                              its key set; replaceable with set_jwks, and publish_keys
//                                      puts the public halves of its own keys there;
//   /authorize                         an authorization-code request with PKCE (S256) is sent
//                                      straight back to its redirect_uri with a code and the state
//                                      (no login page: the signed-in person is the recipe's sub);
//   /token                             the code redeemed once: the redirect_uri and the PKCE
//                                      verifier must match the authorize request, the client must
//                                      authenticate with HTTP Basic or in the body when it has a
//                                      secret; the answer's ID token is made by the token recipe
//                                      (RS256, PS256, ES256 with its keys, HS256 with the client
//                                      secret, or none; any claim replaced or left out; any kid);
//   /userinfo                          the userinfo object for the access token it issued.
// A reply scripted for a path (script) answers the next request of that path instead: a 302,
// a 500, an oversized or a stalled body. Every request is counted and kept per path.
// Its RSA and EC P-256 keys are made when it starts. Calls may come from many threads at once;
// it stops when the object goes.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/integrations/loopback_http_server.hpp"

namespace quorvel::testing {

struct FakeOidcClient {
  std::string client_id = "quorvel-test-client";
  std::optional<std::string> secret = "fake-client-secret";  // none: a public client
};

// How the token endpoint makes its next ID tokens.
struct IdTokenRecipe {
  std::string alg = "RS256";       // RS256, PS256, ES256, HS256 (client secret) or none
  std::optional<std::string> kid;  // the signing key's own when none; "" leaves it out
  // Laid over the standard claims (iss, sub, aud, exp, iat, nonce and an e-mail); a member
  // given as null is left out of the token.
  nlohmann::json claims = nlohmann::json::object();
};

// One signing key of the provider: the key itself (an EVP_PKEY) and its public JWK.
class FakeSigningKey {
 public:
  // "RSA" (2048 bits) or "EC" (P-256), with that kid.
  FakeSigningKey(const std::string& kty, std::string kid);
  ~FakeSigningKey();
  FakeSigningKey(const FakeSigningKey&) = delete;
  FakeSigningKey& operator=(const FakeSigningKey&) = delete;

  const std::string& kid() const { return kid_; }
  // kty, kid, use "sig", and n/e or crv/x/y.
  const nlohmann::json& public_jwk() const { return jwk_; }
  // The JWS signature (RS256 and PS256 for RSA, ES256 as r||s for EC) of the input, raw bytes.
  std::string sign(const std::string& alg, const std::string& signing_input) const;

 private:
  std::string kid_;
  void* key_ = nullptr;
  nlohmann::json jwk_;
};

// A compact JWS of the header and claims: signed by the key, by HMAC-SHA-256 under `secret`
// for HS256, or with an empty signature for none.
std::string sign_compact_jws(const nlohmann::json& header, const nlohmann::json& claims,
                             const FakeSigningKey* key, const std::string& secret = {});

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
  // Every request of the path read so far, in order.
  std::vector<LoopbackRequest> requests(const std::string& path) const;

  // Keys: the current RSA and EC keys (kids "rsa-1", "ec-1"); rotate_keys makes new ones
  // ("rsa-2", ...) without publishing them; publish_keys serves the current ones at /jwks.
  const FakeSigningKey& rsa_key() const { return *rsa_; }
  const FakeSigningKey& ec_key() const { return *ec_; }
  void rotate_keys();
  nlohmann::json public_jwks() const;
  void publish_keys() { set_jwks(public_jwks()); }

  void set_client(FakeOidcClient client);
  FakeOidcClient client() const;
  void set_token_recipe(IdTokenRecipe recipe);
  void set_userinfo(nlohmann::json userinfo);

  // An ID token made by the recipe, as the token endpoint would make it for this nonce: over the
  // standard claims iss, sub "fake-user-1", aud the client id, exp in five minutes, iat now, the
  // nonce, email "fake.user@example.com" and email_verified true.
  std::string make_id_token(const IdTokenRecipe& recipe, const std::string& nonce) const;

  // What an authorize request would leave behind: a code for this nonce, PKCE challenge and
  // redirect URI, redeemable once at /token.
  std::string issue_code(const std::string& nonce, const std::string& code_challenge,
                         const std::string& redirect_uri);

 private:
  struct PendingCode {
    std::string nonce;
    std::string code_challenge;
    std::string redirect_uri;
  };

  LoopbackReply reply(const LoopbackRequest& request);
  LoopbackReply authorize(const LoopbackRequest& request);
  LoopbackReply token(const LoopbackRequest& request);
  LoopbackReply userinfo(const LoopbackRequest& request);
  std::string make_id_token_locked(const IdTokenRecipe& recipe, const std::string& nonce) const;

  mutable std::mutex mutex_;
  std::optional<nlohmann::json> document_;
  nlohmann::json jwks_ = nlohmann::json{{"keys", nlohmann::json::array()}};
  std::map<std::string, std::deque<LoopbackReply>> scripted_;
  std::map<std::string, std::vector<LoopbackRequest>> requests_;
  std::unique_ptr<FakeSigningKey> rsa_;
  std::unique_ptr<FakeSigningKey> ec_;
  int key_generation_ = 1;
  FakeOidcClient client_;
  IdTokenRecipe recipe_;
  std::optional<nlohmann::json> userinfo_;
  std::map<std::string, PendingCode> codes_;
  std::map<std::string, std::string> access_tokens_;  // token -> nonce it was issued with
  std::unique_ptr<LoopbackHttpServer> server_;
};

}  // namespace quorvel::testing
