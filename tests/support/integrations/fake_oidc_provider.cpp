/*
 * Plays an OpenID Connect provider: discovery, keys, the authorization code flow with PKCE, and
 * userinfo. Requests enter at reply(), which records them, serves scripted replies first and
 * otherwise dispatches by path. authorize() stores a pending code, token() redeems it for an ID
 * token and an access token, and userinfo() accepts that access token. Keys, client, recipe, codes
 * and records are shared between the test and the server's callback under mutex_. Methods that
 * lock it must not be called with it held, which is why make_id_token_locked() exists.
 */
#include "support/integrations/fake_oidc_provider.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <stdexcept>
#include <utility>

#include "core/text.hpp"
#include "crypto/base64.hpp"
#include "crypto/hash.hpp"
#include "crypto/random_token.hpp"

namespace quorvel::testing {
namespace {

using Json = nlohmann::json;

struct FakeBignumFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct FakeDigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct FakeSigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

// Reads one number of a key as base64url, the way a JWK carries it. OpenSSL allocates the BIGNUM
// because `raw` starts as null, and the unique_ptr frees it. Without `pad_to` the shortest form is
// written: the RSA exponent 65537 is the three bytes 01 00 01 and becomes "AQAB". With it, leading
// zero bytes fill up to that length.
std::string bn_param(EVP_PKEY* key, const char* name, int pad_to = 0) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) throw std::runtime_error("key parameter");
  const std::unique_ptr<BIGNUM, FakeBignumFree> n(raw);
  std::string out(pad_to > 0 ? pad_to : BN_num_bytes(n.get()), '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  if (pad_to > 0) {
    BN_bn2binpad(n.get(), bytes, pad_to);
  } else {
    BN_bn2bin(n.get(), bytes);
  }
  return crypto::base64url_encode(out);
}

// Splits at "&" and then at the first "=", and decodes only afterwards, so encoded separators stay
// part of a value. A name without "=" gets an empty value, a pair that does not decode is dropped,
// and the first of several equal names wins: a=1&a=2&b gives a as "1" and b as "".
std::map<std::string, std::string> parse_form(std::string_view body) {
  std::map<std::string, std::string> fields;
  while (!body.empty()) {
    const auto amp = body.find('&');
    const auto pair = body.substr(0, amp);
    const auto eq = pair.find('=');
    const auto name = text::percent_decode(pair.substr(0, eq), true);
    const auto value =
        text::percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (name && value) fields.emplace(*name, *value);
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return fields;
}

LoopbackReply json_reply(unsigned status, const Json& body) {
  return LoopbackReply{.status = status,
                       .headers = {{"Content-Type", "application/json"},
                                   {"Cache-Control", "no-store"}},
                       .body = body.dump()};
}

LoopbackReply oauth_error(std::string error) {
  return json_reply(400, Json{{"error", std::move(error)}});
}

// A missing field and an empty one look the same to the caller; where the difference matters,
// token() uses contains().
std::string field(const std::map<std::string, std::string>& fields, const std::string& name) {
  const auto found = fields.find(name);
  return found == fields.end() ? std::string() : found->second;
}

// The claims of a token that should be accepted, valid for 300 seconds from now.
// make_id_token_locked() then applies the recipe's changes to them.
Json fake_standard_claims(const std::string& issuer, const std::string& client_id,
                          const std::string& nonce) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return Json{{"iss", issuer},
              {"sub", "fake-user-1"},
              {"aud", client_id},
              {"exp", now + 300},
              {"iat", now},
              {"nonce", nonce},
              {"email", "fake.user@example.com"},
              {"email_verified", true}};
}

}  // namespace

// Any kty other than "RSA" makes a P-256 key. The private key stays in key_, which the destructor
// frees; only the public numbers go into jwk_.
FakeSigningKey::FakeSigningKey(const std::string& kty, std::string kid) : kid_(std::move(kid)) {
  EVP_PKEY* key = kty == "RSA" ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("key generation failed");
  key_ = key;
  if (kty == "RSA") {
    jwk_ = Json{{"kty", "RSA"},
                {"kid", kid_},
                {"use", "sig"},
                {"n", bn_param(key, OSSL_PKEY_PARAM_RSA_N)},
                {"e", bn_param(key, OSSL_PKEY_PARAM_RSA_E)}};
  } else {
    // Coordinates are padded to the curve's 32 bytes, because a JWK must carry them at full length
    // even when they start with zero bytes.
    jwk_ = Json{{"kty", "EC"},
                {"kid", kid_},
                {"use", "sig"},
                {"crv", "P-256"},
                {"x", bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, 32)},
                {"y", bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, 32)}};
  }
}

FakeSigningKey::~FakeSigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

// Signs with SHA-256 for RS256, PS256 and ES256. Apart from the PSS setting and the ES256
// conversion, the key decides the algorithm, so the caller must pass an alg that fits it. The key
// context belongs to the digest context and is not freed separately.
std::string FakeSigningKey::sign(const std::string& alg, const std::string& signing_input) const {
  const std::unique_ptr<EVP_MD_CTX, FakeDigestFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* key_ctx = nullptr;
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), &key_ctx, "SHA256", nullptr, nullptr,
                                    static_cast<EVP_PKEY*>(key_), nullptr) != 1)
    throw std::runtime_error("sign init");
  // An RSA key signs with PKCS #1 v1.5 padding unless told otherwise, which is RS256; PS256 needs
  // PSS with a salt as long as the digest.
  if (alg == "PS256" && (EVP_PKEY_CTX_set_rsa_padding(key_ctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                         EVP_PKEY_CTX_set_rsa_pss_saltlen(key_ctx, RSA_PSS_SALTLEN_DIGEST) != 1))
    throw std::runtime_error("pss");
  const auto* input = reinterpret_cast<const unsigned char*>(signing_input.data());
  std::size_t length = 0;
  // The first call only asks for the largest size the signature can have. An ECDSA signature in
  // DER may turn out shorter, so the string is cut to the real length after the second call.
  if (EVP_DigestSign(ctx.get(), nullptr, &length, input, signing_input.size()) != 1)
    throw std::runtime_error("sign size");
  std::string signature(length, '\0');
  auto* out = reinterpret_cast<unsigned char*>(signature.data());
  if (EVP_DigestSign(ctx.get(), out, &length, input, signing_input.size()) != 1)
    throw std::runtime_error("sign");
  signature.resize(length);
  if (alg != "ES256") return signature;
  // JWS carries r and s as two 32-byte numbers, not OpenSSL's DER.
  const auto* der = reinterpret_cast<const unsigned char*>(signature.data());
  // d2i_ECDSA_SIG() advances the pointer it is given, so it gets the local `der`.
  const std::unique_ptr<ECDSA_SIG, FakeSigFree> sig(
      d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(signature.size())));
  if (!sig) throw std::runtime_error("ecdsa signature");
  std::string raw(64, '\0');
  // r fills bytes 0 to 31 and s bytes 32 to 63. The padding keeps s at its place when either
  // number is short.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  return raw;
}

// Signs exactly the encoded text that is sent. The algorithm is read from the header: HS256 uses
// the secret and ignores the key, anything else but "none" uses the key. With "none", or without a
// key, the signature is empty and the token ends in a dot.
std::string sign_compact_jws(const Json& header, const Json& claims, const FakeSigningKey* key,
                             const std::string& secret) {
  const std::string input =
      crypto::base64url_encode(header.dump()) + "." + crypto::base64url_encode(claims.dump());
  const std::string alg = header.value("alg", "");
  std::string signature;
  if (alg == "HS256") {
    const auto mac = crypto::hmac_sha256(secret, input).value();
    signature.assign(reinterpret_cast<const char*>(mac.data()), mac.size());
  } else if (alg != "none" && key != nullptr) {
    signature = key->sign(alg, input);
  }
  return input + "." + crypto::base64url_encode(signature);
}

// The callback holds a plain `this`, so the server must not call it once the other members are
// gone.
FakeOidcProvider::FakeOidcProvider(LoopbackTls tls)
    : rsa_(std::make_unique<FakeSigningKey>("RSA", "rsa-1")),
      ec_(std::make_unique<FakeSigningKey>("EC", "ec-1")),
      server_(std::make_unique<LoopbackHttpServer>(
          [this](LoopbackRequest request) { return reply(request); }, std::move(tls))) {}

// All endpoints hang off the issuer, so a client that follows the document stays on this server.
// reply() calls this with mutex_ held, so the lock must not be taken here.
Json FakeOidcProvider::default_document() const {
  const std::string base = issuer();
  return Json{
      {"issuer", base},
      {"authorization_endpoint", base + "/authorize"},
      {"token_endpoint", base + "/token"},
      {"userinfo_endpoint", base + "/userinfo"},
      {"jwks_uri", base + "/jwks"},
      {"token_endpoint_auth_methods_supported", {"client_secret_basic", "client_secret_post"}},
      {"id_token_signing_alg_values_supported", {"RS256", "PS256", "ES256"}},
  };
}

// The document replaces the default as a whole; nothing is merged, so a test that wants to change
// one member starts from default_document().
void FakeOidcProvider::set_document(Json document) {
  const std::lock_guard lock(mutex_);
  document_ = std::move(document);
}

// The key endpoint serves this value as it is. rotate_keys() leaves it alone, so a test publishes
// the new keys by passing public_jwks() here, and can first try what a client does with an
// outdated set.
void FakeOidcProvider::set_jwks(Json jwks) {
  const std::lock_guard lock(mutex_);
  jwks_ = std::move(jwks);
}

// Queued per path, without the query. A scripted reply is served for any method and in place of
// the normal handling, so a scripted token reply redeems no code.
void FakeOidcProvider::script(const std::string& path, LoopbackReply reply) {
  const std::lock_guard lock(mutex_);
  scripted_[path].push_back(std::move(reply));
}

// Counts requests by path without the query, including those that got a scripted reply or an
// error.
std::size_t FakeOidcProvider::hits(const std::string& path) const {
  const std::lock_guard lock(mutex_);
  const auto found = requests_.find(path);
  return found == requests_.end() ? 0 : found->second.size();
}

std::vector<LoopbackRequest> FakeOidcProvider::requests(const std::string& path) const {
  const std::lock_guard lock(mutex_);
  const auto found = requests_.find(path);
  return found == requests_.end() ? std::vector<LoopbackRequest>{} : found->second;
}

// Replaces both signing keys; tokens made from now on carry the new kids. Tokens are signed under
// the same lock, so no key is destroyed while it is in use.
void FakeOidcProvider::rotate_keys() {
  const std::lock_guard lock(mutex_);
  ++key_generation_;
  rsa_ = std::make_unique<FakeSigningKey>("RSA", "rsa-" + std::to_string(key_generation_));
  ec_ = std::make_unique<FakeSigningKey>("EC", "ec-" + std::to_string(key_generation_));
}

Json FakeOidcProvider::public_jwks() const {
  const std::lock_guard lock(mutex_);
  return Json{{"keys", {rsa_->public_jwk(), ec_->public_jwk()}}};
}

// Pending codes do not record their client, so a code issued earlier is redeemed against the
// client set here.
void FakeOidcProvider::set_client(FakeOidcClient client) {
  const std::lock_guard lock(mutex_);
  client_ = std::move(client);
}

// Takes the lock itself and returns a copy, so it must not be called from code that holds mutex_,
// such as token().
FakeOidcClient FakeOidcProvider::client() const {
  const std::lock_guard lock(mutex_);
  return client_;
}

// Read when a code is redeemed, not when it is issued, so a test may still change it between the
// two steps. userinfo() takes its subject from it too.
void FakeOidcProvider::set_token_recipe(IdTokenRecipe recipe) {
  const std::lock_guard lock(mutex_);
  recipe_ = std::move(recipe);
}

void FakeOidcProvider::set_userinfo(Json userinfo) {
  const std::lock_guard lock(mutex_);
  userinfo_ = std::move(userinfo);
}

// For tests that want a token without going through the flow. token() already holds the lock and
// calls the other function directly.
std::string FakeOidcProvider::make_id_token(const IdTokenRecipe& recipe,
                                            const std::string& nonce) const {
  const std::lock_guard lock(mutex_);
  return make_id_token_locked(recipe, nonce);
}

// The caller must hold mutex_, since the client and the signing keys are read here.
std::string FakeOidcProvider::make_id_token_locked(const IdTokenRecipe& recipe,
                                                   const std::string& nonce) const {
  Json claims = fake_standard_claims(issuer(), client_.client_id, nonce);
  for (const auto& [name, value] : recipe.claims.items()) {
    // A null in the recipe removes a claim, anything else sets it: {"nonce": null, "aud": "other"}
    // gives a token without a nonce for another audience.
    if (value.is_null()) {
      claims.erase(name);
    } else {
      claims[name] = value;
    }
  }
  // Every algorithm but ES256 gets the RSA key. For "none" and HS256 that is harmless, as
  // sign_compact_jws() does not use it then.
  const FakeSigningKey* key = recipe.alg == "ES256" ? ec_.get() : rsa_.get();
  Json header{{"alg", recipe.alg}, {"typ", "JWT"}};
  const bool keyed = recipe.alg != "none" && recipe.alg != "HS256";
  // A kid in the recipe wins, even one that names no key, and an empty one leaves the header out.
  // Without one, only tokens signed by a key pair name their key.
  const std::string kid = recipe.kid.value_or(keyed ? key->kid() : std::string());
  if (!kid.empty()) header["kid"] = kid;
  return sign_compact_jws(header, claims, key, client_.secret.value_or(""));
}

// Remembers what token() has to check or repeat later: the nonce, the PKCE challenge and the
// redirect URI. Tests can call it directly to skip the authorization request.
std::string FakeOidcProvider::issue_code(const std::string& nonce,
                                         const std::string& code_challenge,
                                         const std::string& redirect_uri) {
  const std::lock_guard lock(mutex_);
  std::string code = crypto::generate_random_token();
  codes_[code] = PendingCode{nonce, code_challenge, redirect_uri};
  return code;
}

LoopbackReply FakeOidcProvider::reply(const LoopbackRequest& request) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  {
    const std::lock_guard lock(mutex_);
    // Recorded before anything is decided, so scripted replies and 404s show up in requests() as
    // well.
    requests_[path].push_back(request);
    if (auto found = scripted_.find(path); found != scripted_.end() && !found->second.empty()) {
      LoopbackReply scripted = std::move(found->second.front());
      found->second.pop_front();
      return scripted;
    }
    if (path == "/.well-known/openid-configuration")
      return json_reply(200, document_ ? *document_ : default_document());
    if (path == "/jwks") return json_reply(200, jwks_);
  }
  // Dispatched after the lock is released, because these handlers take mutex_ themselves, directly
  // or through client() and issue_code(). A wrong method on the first two paths ends in the 404.
  if (path == "/authorize" && request.method == "GET") return authorize(request);
  if (path == "/token" && request.method == "POST") return token(request);
  if (path == "/userinfo") return userinfo(request);
  return LoopbackReply{.status = 404, .headers = {}, .body = "not found"};
}

// Grants at once, with no sign-in page. A bad request gets a plain 400 instead of a redirect
// carrying an error. The redirect URI only has to be present here; token() later compares it with
// the one stored with the code.
LoopbackReply FakeOidcProvider::authorize(const LoopbackRequest& request) {
  const auto question = request.target.find('?');
  const auto query =
      parse_form(question == std::string::npos ? "" : request.target.substr(question + 1));
  const std::string redirect_uri = field(query, "redirect_uri");
  if (field(query, "response_type") != "code" || field(query, "client_id") != client().client_id ||
      redirect_uri.empty() || field(query, "code_challenge_method") != "S256" ||
      field(query, "code_challenge").empty())
    return LoopbackReply{.status = 400, .headers = {}, .body = "bad authorization request"};
  const std::string code =
      issue_code(field(query, "nonce"), field(query, "code_challenge"), redirect_uri);
  // A redirect URI that already has a query is extended with "&": "/cb?t=1" becomes
  // "/cb?t=1&code=...".
  std::string location = redirect_uri + (redirect_uri.find('?') == std::string::npos ? "?" : "&") +
                         "code=" + text::form_encode(code);
  if (const auto state = field(query, "state"); !state.empty())
    location += "&state=" + text::form_encode(state);
  return LoopbackReply{.status = 302, .headers = {{"Location", location}}, .body = {}};
}

// Checks the client first and the code second, so a client that fails to authenticate does not use
// up the code.
LoopbackReply FakeOidcProvider::token(const LoopbackRequest& request) {
  const auto form = parse_form(request.body);
  // Held to the end, so two requests with the same code can't both find it.
  const std::lock_guard lock(mutex_);
  // The client: one way of authenticating, the one its registration allows.
  const auto authorization = request.header("Authorization");
  const bool in_body = form.contains("client_secret");
  std::string client_id = field(form, "client_id");
  std::string secret = field(form, "client_secret");
  if (authorization && in_body) return oauth_error("invalid_request");
  if (authorization) {
    if (!authorization->starts_with("Basic ")) return json_reply(401, {{"error", "invalid_client"}});
    const auto decoded = crypto::base64_decode(authorization->substr(6));
    // A value that is not Base64 and one without a colon both end as npos and get the same 401.
    const auto colon = decoded ? decoded->find(':') : std::string::npos;
    if (colon == std::string::npos) return json_reply(401, {{"error", "invalid_client"}});
    // Split at the first colon and decoded afterwards, so an encoded colon stays in the id:
    // "a%3Ab:s" is the client "a:b" with the secret "s". The id replaces any client_id from the
    // body.
    client_id = text::percent_decode(decoded->substr(0, colon), true).value_or("");
    secret = text::percent_decode(decoded->substr(colon + 1), true).value_or("");
  }
  // A client with a secret must send the right one, by header or body. A client without one must
  // send none; even an empty client_secret field counts as sent.
  const bool authenticated = client_.secret ? (authorization || in_body) && secret == *client_.secret
                                            : !authorization && !in_body;
  if (client_id != client_.client_id || !authenticated)
    return json_reply(401, {{"error", "invalid_client"}});

  if (field(form, "grant_type") != "authorization_code") return oauth_error("unsupported_grant_type");
  const auto found = codes_.find(field(form, "code"));
  if (found == codes_.end()) return oauth_error("invalid_grant");
  // Copied, because erasing the entry invalidates `found`.
  const PendingCode pending = found->second;
  codes_.erase(found);  // a code is redeemed once, whatever the outcome
  if (field(form, "redirect_uri") != pending.redirect_uri) return oauth_error("invalid_grant");
  // The challenge must be the base64url form of the raw 32 digest bytes of the verifier, as S256
  // defines it, not of their hex text. An empty verifier is refused whatever its digest.
  const auto digest = crypto::sha256(field(form, "code_verifier"));
  if (field(form, "code_verifier").empty() ||
      crypto::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()),
                                                digest.size())) != pending.code_challenge)
    return oauth_error("invalid_grant");

  std::string access_token = crypto::generate_random_token();
  access_tokens_[access_token] = pending.nonce;
  return json_reply(200, Json{{"access_token", access_token},
                              {"token_type", "Bearer"},
                              {"expires_in", 300},
                              {"id_token", make_id_token_locked(recipe_, pending.nonce)}});
}

// Accepts any access token that token() has handed out; they do not expire here. The reply does
// not depend on which token was sent.
LoopbackReply FakeOidcProvider::userinfo(const LoopbackRequest& request) {
  const auto authorization = request.header("Authorization").value_or("");
  const std::lock_guard lock(mutex_);
  if (!authorization.starts_with("Bearer ") || !access_tokens_.contains(authorization.substr(7)))
    return json_reply(401, {{"error", "invalid_token"}});
  if (userinfo_) return json_reply(200, *userinfo_);
  // Follows the recipe so that the subject agrees with the ID token's, which OpenID Connect
  // clients compare. Without a string there it is the same default that fake_standard_claims()
  // uses.
  const auto sub = recipe_.claims.find("sub");
  return json_reply(200, Json{{"sub", sub != recipe_.claims.end() && sub->is_string()
                                          ? sub->get<std::string>()
                                          : std::string("fake-user-1")}});
}

}  // namespace quorvel::testing
