// IdP metadata over HTTP: the preview and the import from a URL or pasted XML, the download
// against a loopback identity provider (each way it can fail), the import's changes of the
// provider (entity ID, sign-in URL, metadata certificates beside the hand-added ones, identities
// of a changed entity) and nothing changed after a failure, and the metadata step of the
// connection test.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/identity/saml_admin_fixture.hpp"
#include "crypto/base64.hpp"
#include "logic/identity/saml/saml_certificate.hpp"
#include "support/integrations/loopback_http_server.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::saml_metadata_test {
namespace {

using idp_metadata::Entity;
using idp_metadata::Key;
using saml_admin_fixture::expect_error;
using saml_admin_fixture::json;
using saml_admin_fixture::kProviders;
using saml_admin_fixture::pem_certificate;
using saml_admin_fixture::SamlAdminTest;

// The preview has one fixed path for the whole service; the import's path holds the provider's id
// and is built in import().
constexpr const char* kParse = "/api/v1/sso/saml/parse-metadata";

// The tests need the DER bytes twice: as bare base64 inside the metadata they serve, and as the
// source of the PEM text expected back from the preview.
std::string der_of(const std::string& pem) {
  return logic::parse_saml_certificate(pem).value().der;
}
// Computed from the PEM through logic's parser, so the expected fingerprints have the form in
// which that parser gives them.
std::string fingerprint_of(const std::string& pem) {
  return logic::parse_saml_certificate(pem).value().fingerprint_sha256;
}

// An identity provider's metadata endpoint on loopback: every request gets the reply set last.
class MetadataSite {
 public:
  // The handler captures this, so it works on this object's members for as long as the server can
  // still call it; the order of the members below takes care of that.
  MetadataSite()
      : server_([this](LoopbackRequest request) {
          const std::lock_guard lock(mutex_);
          // The target is noted before the reply goes out, query included, so a request that gets
          // an error or a stall counts as well. Tests use the list to prove that a download took
          // place, or that none did.
          targets_.push_back(request.target);
          return reply_;
        }) {}

  // Replaces the reply for the requests that follow. The recorded targets stay, so they add up
  // over the whole test.
  void serve(LoopbackReply reply) {
    const std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  void serve_document(std::string xml) {
    serve(LoopbackReply{.status = 200,
                        .headers = {{"Content-Type", "application/samlmetadata+xml"}},
                        .body = std::move(xml)});
  }
  // Returns a copy made under the lock, since the handler may append to the list while the test
  // reads it.
  std::vector<std::string> targets() {
    const std::lock_guard lock(mutex_);
    return targets_;
  }
  std::string url(const std::string& path = "/metadata") const { return server_.base_url() + path; }
  // Handed out so that a test can close the listener and make the next download fail to connect.
  LoopbackHttpServer& server() { return server_; }

 private:
  std::mutex mutex_;
  LoopbackReply reply_;
  std::vector<std::string> targets_;
  // Must stay the last member. It is built after the mutex, the reply and the list that its
  // handler uses, and is destroyed before them, so no request can meet a member that is not there.
  LoopbackHttpServer server_;
};

class SamlMetadataTest : public SamlAdminTest {
 protected:
  // Builds one entity with a single signing key that holds all the given certificates in the given
  // order. Repeats are written out as they come, which lets a test check how the reader treats
  // duplicates.
  static Entity entity(const std::string& id, const std::vector<std::string>& pems,
                       const std::string& sso = "https://idp.example.com/new-sso") {
    Entity out;
    out.entity_id = id;
    // The POST service comes first and has another URL, so an expected new-sso shows that the
    // redirect binding was chosen and not simply the first entry. The space and the line break
    // around that URL must be gone from the answers.
    out.services = {{idp_metadata::kPostBinding, "https://idp.example.com/post"},
                    {idp_metadata::kRedirectBinding, " " + sso + "\n"}};
    std::vector<std::string> texts;
    for (const auto& pem : pems) texts.push_back(idp_metadata::bare_base64(der_of(pem)));
    out.keys = {Key{.use = "signing", .certificates = texts}};
    return out;
  }

  // The provider goes into the path as it is given, so a case can pass something that is no id at
  // all.
  HttpReply import(const std::string& provider, const json& body) {
    return call("POST", std::string(kProviders) + "/" + provider + "/saml/import-metadata", body);
  }

  json view(const std::string& provider) {
    return call("GET", std::string(kProviders) + "/" + provider).json();
  }

  // (fingerprint, source) of the provider's certificates, by fingerprint.
  std::vector<std::pair<std::string, std::string>> stored(const std::string& provider) {
    std::vector<std::pair<std::string, std::string>> out;
    // The answer needs a name of its own: the loop below walks a reference into it, and a
    // temporary would be gone before the first step.
    const auto body = view(provider);
    for (const auto& c : body["saml"]["certificates"]) {
      out.emplace_back(c["fingerprintSha256"], c["source"]);
    }
    // Sorting takes the order of the answer out of the comparison. A test that compares whole
    // lists must sort its expected pairs in the same way.
    std::ranges::sort(out);
    return out;
  }

  // Must be declared before provider_, whose initializer passes this certificate to create_saml.
  // Each test therefore starts with one provider, "corp", that holds one hand-added certificate.
  const std::string manual_ = pem_certificate();
  const std::string provider_ = create_saml("corp", {manual_});
  MetadataSite site_;
};

// The same document is given in four ways and must yield the same answer each time; the state from
// before the first call must still hold at the end.
TEST_F(SamlMetadataTest, ThePreviewShowsWhatTheMetadataHoldsAndStoresNothing) {
  const std::string current = pem_certificate(400);
  // A negative argument gives a certificate that has already run out; the preview must still list
  // it, marked as expired.
  const std::string expired = pem_certificate(-3);
  // Three entries but two certificates: the second copy of current must vanish, leaving current at
  // index 0 and expired at index 1.
  const std::string xml = idp_metadata::document(entity("urn:idp", {current, expired, current}));
  site_.serve_document(xml);
  const auto before = state();
  // A body may also be an array, with the fields in the order url, xml, entityId. So [null, xml]
  // pastes the document, and [url] leaves the other two out. A null counts as not given.
  for (const json& body : {json{{"xml", xml}}, json{{"url", site_.url()}, {"xml", nullptr}},
                           json::array({nullptr, xml}), json::array({site_.url()})}) {
    // Cut to 80 characters because a body with pasted XML would flood the failure message.
    SCOPED_TRACE(body.dump().substr(0, 80));
    const auto reply = call("POST", kParse, body);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const auto answer = reply.json();
    // Compared as text because the parsed json object sorts its members by name and so loses the
    // order in which they were sent.
    EXPECT_TRUE(reply.body.starts_with(R"({"entityId":"urn:idp","ssoUrl":"https://idp.example.com/new-sso","certificates":[{"pem":")"))
        << reply.body.substr(0, 200);
    ASSERT_EQ(answer["certificates"].size(), 2u);
    const auto& first = answer["certificates"][0];
    EXPECT_EQ(first["pem"], saml::pem_of(der_of(current)));
    EXPECT_EQ(first["fingerprintSha256"], fingerprint_of(current));
    EXPECT_TRUE(first["notAfter"].get<std::string>().ends_with("+00:00"));
    EXPECT_EQ(first["expired"], false);
    EXPECT_EQ(answer["certificates"][1]["expired"], true);
    // find() gives the first match, so all four positions belong to the first certificate, and the
    // comparisons prove the order pem, fingerprintSha256, notAfter, expired.
    const auto pem_at = reply.body.find(R"("pem")");
    EXPECT_LT(pem_at, reply.body.find(R"("fingerprintSha256")"));
    EXPECT_LT(reply.body.find(R"("fingerprintSha256")"), reply.body.find(R"("notAfter")"));
    EXPECT_LT(reply.body.find(R"("notAfter")"), reply.body.find(R"("expired")"));
  }
  // Two of the four bodies carry a URL, so there are exactly two downloads; a pasted document
  // causes none.
  EXPECT_EQ(site_.targets(), (std::vector<std::string>{"/metadata", "/metadata"}));
  EXPECT_EQ(state(), before);

  // Several entities: one must be named. The preview does not judge the sign-in URL.
  const std::string group = idp_metadata::document(
      std::vector{entity("urn:a", {current}), entity("urn:b", {expired}, "http://idp.internal/sso")});
  expect_error(call("POST", kParse, json{{"xml", group}}), 400, "saml_metadata_invalid",
               "SAML metadata is invalid: several entities: urn:a, urn:b");
  const auto chosen = call("POST", kParse, json{{"xml", group}, {"entityId", "urn:b"}});
  ASSERT_EQ(chosen.status, 200u) << chosen.body;
  // The URL comes back although it is plain http to another host. An import of such a document is
  // refused, as ARefusedImportChangesNothing shows.
  EXPECT_EQ(chosen.json()["ssoUrl"], "http://idp.internal/sso");
  EXPECT_EQ(state(), before);
}

// Every body goes to the preview and to the import, and both must refuse it with the same code and
// message, leaving the state as it was.
TEST_F(SamlMetadataTest, TheSourceMustBeExactlyOneUsableDocument) {
  const std::string xml = idp_metadata::document(entity("urn:idp", {pem_certificate()}));
  Entity encryption_only = entity("urn:idp", {pem_certificate()});
  // Only the use of the key changes. The certificate stays good, so the refusal can come from
  // nothing but the lack of a signing key.
  encryption_only.keys[0].use = "encryption";
  const std::string exactly_one = "exactly one of url and xml is required";
  struct Case {
    const char* name;
    json body;
    std::string error;
    std::string message;
  };
  // An empty string counts as given and fails later, as a bad URL or bad XML, while null counts as
  // missing. The DOCTYPE case drops the text up to the first line break so that the DOCTYPE opens
  // the document. The array with four values has one more than there are fields.
  const std::vector<Case> cases = {
      {"both", json{{"url", "https://idp.example.com/md"}, {"xml", xml}}, "invalid_input",
       exactly_one},
      {"neither", json::object(), "invalid_input", exactly_one},
      {"both null", json{{"url", nullptr}, {"xml", nullptr}, {"entityId", "urn:idp"}},
       "invalid_input", exactly_one},
      {"an empty url counts as given", json{{"url", ""}}, "saml_metadata_invalid",
       "SAML metadata is invalid: metadata URL is not a valid URL"},
      {"an empty xml counts as given", json{{"xml", ""}}, "saml_metadata_invalid",
       "SAML XML is invalid: not well-formed XML"},
      {"plain http elsewhere", json{{"url", "http://idp.example.com/md"}}, "saml_metadata_invalid",
       "SAML metadata is invalid: metadata URL must use https"},
      {"an unknown entity", json{{"xml", xml}, {"entityId", "urn:other"}},
       "saml_metadata_invalid", "SAML metadata is invalid: entity not found in metadata"},
      {"encryption keys only", json{{"xml", idp_metadata::document(encryption_only)}},
       "saml_metadata_invalid", "SAML metadata is invalid: no signing certificate"},
      {"a DOCTYPE", json{{"xml", "<!DOCTYPE x>" + xml.substr(xml.find('\n') + 1)}},
       "saml_metadata_invalid", "SAML XML contains a DOCTYPE"},
      {"a url that is no string", json{{"url", 5}}, "invalid_input",
       "Failed to deserialize the JSON body into the target type: invalid type"},
      {"too many values", json::array({nullptr, xml, nullptr, nullptr}), "invalid_input",
       "Failed to deserialize the JSON body into the target type: invalid length 4"},
  };
  const auto before = state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The import names an existing SAML provider, so the body alone is at fault in both calls.
    for (const auto& reply : {call("POST", kParse, c.body), import(provider_, c.body)}) {
      EXPECT_EQ(reply.status, 400u) << reply.body;
      EXPECT_EQ(reply.json()["error"], c.error) << reply.body;
      // Only the start is compared, because a message may go on with details of the parser.
      EXPECT_TRUE(reply.json()["message"].get<std::string>().starts_with(c.message)) << reply.body;
    }
  }
  EXPECT_EQ(state(), before);
}

TEST_F(SamlMetadataTest, TheDownloadFailsOnEachWayTheSiteMisbehaves) {
  const std::string xml = idp_metadata::document(entity("urn:idp", {pem_certificate()}));
  // The byte E9 is a letter in ISO-8859-1, but in UTF-8 it opens a longer sequence that "=" cannot
  // continue. The declared encoding does not help: the document is refused as not being UTF-8.
  const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><md caf\xE9=\"1\"/>";
  struct Case {
    const char* name;
    LoopbackReply reply;
    std::string message;  // empty: the document is read
  };
  // The limit of 1,048,576 bytes is inclusive, so the padding brings one body exactly to it and
  // another to 1,048,577. Trailing spaces leave the XML well-formed, so length alone decides. The
  // raw reply announces no length and must be stopped by counting what arrives. The redirect is
  // reported as HTTP 302 and not followed.
  const std::vector<Case> cases = {
      {"200", {.status = 200, .body = xml}, ""},
      {"exactly 1 MiB", {.status = 200, .body = xml + std::string(1'048'576 - xml.size(), ' ')}, ""},
      {"302", {.status = 302, .headers = {{"Location", "https://idp.example.com/md"}}},
       "HTTP 302"},
      {"404", {.status = 404, .body = "not here"}, "HTTP 404"},
      {"one byte over 1 MiB",
       {.status = 200, .body = xml + std::string(1'048'577 - xml.size(), ' ')},
       "response body exceeds 1 MiB"},
      {"too long with no length announced",
       {.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(1'100'000, ' ')},
       "response body exceeds 1 MiB"},
      {"Latin-1", {.status = 200, .body = latin1}, "metadata is not valid UTF-8"},
      {"a stall past the time limit",
       {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n<md:", .stall = true},
       "timed out"},
      {"no answer within the time limit", {.stall = true}, "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site_.serve(c.reply);
    // The URL is plain http and still accepted because it points to loopback; the same scheme with
    // another host is refused in the test above.
    const auto reply = call("POST", kParse, json{{"url", site_.url()}});
    if (c.message.empty()) {
      EXPECT_EQ(reply.status, 200u) << reply.body.substr(0, 300);
    } else {
      expect_error(reply, 400, "saml_metadata_invalid", "SAML metadata is invalid: " + c.message);
    }
  }
  // This has to come after the loop, as no case could reach the site once the listener is closed.
  site_.server().close_listener();
  expect_error(call("POST", kParse, json{{"url", site_.url()}}), 400, "saml_metadata_invalid",
               "SAML metadata is invalid: connection failed");
}

TEST_F(SamlMetadataTest, AnImportSetsTheEntityTheSignInUrlAndTheMetadataCertificates) {
  // These belong to the entity the provider has before the import. The new entity ID must remove
  // both, which the count at the end and identities_cleared in the log confirm.
  add_identities(provider_, 2);
  const std::string first = pem_certificate();
  const std::string second = pem_certificate(30);
  // Four entries, three certificates: first appears twice, and manual_ is already stored as
  // hand-added. The import must therefore add two rows with the source "metadata" and leave the
  // manual one.
  site_.serve_document(idp_metadata::document(entity("urn:new-idp", {first, manual_, second, first})));
  // The query holds an escaped space, so the check of idpMetadataUrl below also shows that the URL
  // is stored unchanged, neither decoded nor cut.
  const std::string url = site_.url("/metadata?tenant=a%20b");
  const auto reply = import(provider_, json{{"url", url}});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const auto answer = reply.json();
  // The import answers with the provider as a fresh GET shows it, so a client need not read it
  // again.
  EXPECT_EQ(answer, view(provider_));
  EXPECT_TRUE(reply.body.starts_with(R"({"id":")")) << reply.body.substr(0, 100);
  EXPECT_EQ(answer["issuerUrl"], "urn:new-idp");
  EXPECT_NE(answer["updatedAt"], answer["createdAt"]);
  const auto& saml = answer["saml"];
  EXPECT_EQ(saml["idpEntityId"], "urn:new-idp");
  EXPECT_EQ(saml["idpSsoUrl"], "https://idp.example.com/new-sso");
  EXPECT_EQ(saml["idpMetadataUrl"], url);
  // The rest of the settings stays as it was.
  EXPECT_EQ(saml["subjectSource"], "uid");
  EXPECT_EQ(saml["emailAttribute"], "mail");
  EXPECT_EQ(saml["assumeEmailVerified"], false);
  EXPECT_EQ(saml["clockSkewSeconds"], 120);
  EXPECT_EQ(saml["spEntityId"], "urn:quorvel:corp");
  // The hand-added certificate the metadata repeats stays as it was.
  std::vector<std::pair<std::string, std::string>> expected = {
      {fingerprint_of(first), "metadata"},
      {fingerprint_of(second), "metadata"},
      {fingerprint_of(manual_), "manual"}};
  std::ranges::sort(expected);
  EXPECT_EQ(stored(provider_), expected);
  EXPECT_EQ(identities(provider_), 0);

  const auto [description, metadata] = last_update();
  EXPECT_EQ(description, "Imported IdP metadata for SAML SSO provider 'corp'");
  // The fingerprints follow the document, each at its first place, and include the hand-added
  // certificate although it gained no metadata row. The parentheses around json keep the commas in
  // the braces from splitting the macro's arguments.
  EXPECT_EQ(metadata, (json{{"identities_cleared", 2},
                            {"idp_entity_id_changed", true},
                            {"metadata_certificate_fingerprints",
                             {fingerprint_of(first), fingerprint_of(manual_), fingerprint_of(second)}},
                            {"metadata_imported", true},
                            {"protocol", "saml"},
                            {"provider_id", provider_},
                            {"slug", "corp"}}));
  // The log entry must name the administrator who called, found through actor_id.
  EXPECT_EQ(value("SELECT u.username FROM activity_log a JOIN users u ON u.id = a.actor_id WHERE "
                  "a.description LIKE 'Imported%'"),
            "admin");
}

TEST_F(SamlMetadataTest, ARepeatedImportOfTheSameEntityLeavesProviderAndIdentitiesAlone) {
  const std::string first = pem_certificate();
  const std::string xml =
      idp_metadata::document(entity("https://idp.example.com/entity", {first}));
  site_.serve_document(xml);
  ASSERT_EQ(import(provider_, json{{"url", site_.url()}}).status, 200u);
  const std::string metadata_row =
      value("SELECT id FROM sso_saml_certificates WHERE source = 'metadata'");
  // Added after the first import, so this identity belongs to the entity the second import names
  // again and has to survive it.
  add_identities(provider_, 1);
  // The whole row is kept as text, so any changed column would show, a newer update time included.
  const std::string provider_row =
      value("SELECT row_to_json(p)::text FROM sso_providers p WHERE id = '" + provider_ + "'");

  // Pasted this time: the metadata URL goes, the certificate comes back as a new row.
  const auto reply = import(provider_, json::array({nullptr, xml}));
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.json()["saml"]["idpMetadataUrl"], nullptr);
  EXPECT_EQ(value("SELECT row_to_json(p)::text FROM sso_providers p WHERE id = '" + provider_ + "'"),
            provider_row);
  EXPECT_EQ(identities(provider_), 1);
  EXPECT_NE(value("SELECT id FROM sso_saml_certificates WHERE source = 'metadata'"), metadata_row);
  // The manual certificate and the one from the metadata: the second import replaced its own row
  // and did not add another.
  EXPECT_EQ(stored(provider_).size(), 2u);
  const auto [description, metadata] = last_update();
  EXPECT_EQ(metadata["idp_entity_id_changed"], false);
  EXPECT_EQ(metadata["identities_cleared"], 0);
  EXPECT_EQ(metadata["metadata_certificate_fingerprints"], json({fingerprint_of(first)}));
}

TEST_F(SamlMetadataTest, ARefusedImportChangesNothing) {
  const std::string oidc = create_oidc("web");
  const std::string bare = create_saml("bare", {pem_certificate()});
  // Leaves a SAML provider whose settings row is missing, a state the import must answer with 404.
  app_.execute("DELETE FROM sso_saml_settings WHERE provider_id = '" + bare + "'");
  add_identities(provider_, 1);
  const std::string good = idp_metadata::document(entity("urn:new", {pem_certificate()}));
  site_.serve_document(good);
  // Well-formed but belonging to no row, so it passes the check of the id and fails at the lookup:
  // 404, where "corp" gives 400.
  const std::string unknown = Uuid::v4().to_string();
  struct Case {
    const char* name;
    std::string provider;
    json body;
    unsigned status;
    std::string error;
    std::string message;
  };
  // Only the OIDC case carries a URL; the site must see no request, which proves that the kind of
  // provider is checked before the download. The long entity ID has 4 + 1100 = 1104 characters,
  // over the limit of 1024.
  const std::vector<Case> cases = {
      {"a malformed id", "corp", json{{"xml", good}}, 400, "invalid_input", "invalid provider id"},
      {"an unknown provider", unknown, json{{"xml", good}}, 404, "not_found",
       "Record not found for id " + unknown},
      {"an OIDC provider, before any download", oidc, json{{"url", site_.url("/oidc")}}, 400,
       "invalid_input", "provider is not a SAML provider"},
      {"no settings", bare, json{{"xml", good}}, 404, "not_found", "Record not found for id " + bare},
      {"plain http to another host",
       provider_,
       json{{"xml", idp_metadata::document(entity("urn:new", {pem_certificate()}, "http://idp.internal/sso"))}},
       400, "saml_metadata_invalid", "idpSsoUrl must be an https URL (http only for localhost)"},
      {"an entity ID with white space", provider_,
       json{{"xml", idp_metadata::document(entity("urn:new idp", {pem_certificate()}))}}, 400,
       "saml_metadata_invalid", "entityID must not contain whitespace"},
      {"an entity ID too long", provider_,
       json{{"xml", idp_metadata::document(entity("urn:" + std::string(1100, 'x'), {pem_certificate()}))}},
       400, "saml_metadata_invalid", "entityID must be at most 1024 characters"},
  };
  // Taken after all the preparation, and used again for the two database failures further down.
  const auto before = state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(import(c.provider, c.body), c.status, c.error, c.message);
  }
  EXPECT_TRUE(site_.targets().empty());
  EXPECT_EQ(state(), before);

  // A failure after every change was made (the record refused) leaves them all undone.
  app_.execute(
      "CREATE FUNCTION refuse_import_record() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF "
      "NEW.description LIKE 'Imported%' THEN RAISE EXCEPTION 'no record: secret detail'; END IF; "
      "RETURN NEW; END $$");
  // The trigger raises an error when the import writes its log entry, which aborts the transaction
  // with the changes made before it.
  app_.execute("CREATE TRIGGER refuse_import_record BEFORE INSERT ON activity_log FOR EACH ROW "
               "EXECUTE FUNCTION refuse_import_record()");
  auto reply = import(provider_, json{{"url", site_.url()}});
  expect_error(reply, 500, "internal", "Internal server error");
  EXPECT_EQ(state(), before);
  // Removed so that the next import gets past the insert and fails at the commit alone.
  app_.execute("DROP TRIGGER refuse_import_record ON activity_log");

  // So does a commit the database refuses, answered without its reason.
  app_.execute(
      "CREATE FUNCTION refuse_at_commit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE "
      "EXCEPTION 'refused at commit: secret detail'; END $$");
  // Being initially deferred, the trigger does not run at the insert but at the commit, when every
  // statement has already succeeded. This reaches the error path of the commit itself.
  app_.execute("CREATE CONSTRAINT TRIGGER refuse_at_commit AFTER INSERT ON activity_log "
               "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW WHEN (NEW.activity_type = "
               "'sso_provider_updated') EXECUTE FUNCTION refuse_at_commit()");
  reply = import(provider_, json{{"url", site_.url()}});
  expect_error(reply, 500, "internal", "Internal server error");
  EXPECT_EQ(reply.body.find("secret"), std::string::npos);
  EXPECT_EQ(state(), before);
}

TEST_F(SamlMetadataTest, TheConnectionTestReadsTheConfiguredMetadata) {
  const std::string test_path = std::string(kProviders) + "/" + provider_ + "/test";
  // The endpoint answers 200 even when a check fails; the outcome is in ok and error, so the
  // helper can insist on the status for every call.
  const auto test = [&] {
    const auto reply = call("POST", test_path);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return reply.json();
  };
  // Without a metadata URL the step is left out.
  EXPECT_EQ(test()["saml"]["metadataReachable"], nullptr);

  const std::string xml = idp_metadata::document(entity("urn:idp", {pem_certificate()}));
  site_.serve_document(xml);
  // Importing by URL is what stores the metadata URL. It also brings the provider to two
  // certificates, which the texts below count.
  ASSERT_EQ(import(provider_, json{{"url", site_.url()}}).status, 200u);
  auto result = test();
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["error"], nullptr);
  EXPECT_EQ(result["saml"]["metadataReachable"], true);
  EXPECT_EQ(result["saml"]["metadataEntityIdMatches"], true);

  // The document now names another entity.
  site_.serve_document(idp_metadata::document(entity("urn:other", {pem_certificate()})));
  // The provider is unchanged, yet the result differs, so the test downloads the document anew
  // each time. The site counts as reachable, and only the comparison of the entity fails.
  result = test();
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["error"], "the metadata does not name the provider's IdP entity ID");
  EXPECT_EQ(result["saml"]["metadataReachable"], true);
  EXPECT_EQ(result["saml"]["metadataEntityIdMatches"], false);

  // Problems are listed in the order of the checks.
  app_.execute("UPDATE sso_saml_certificates SET not_after = now() - interval '1 day' WHERE "
               "source = 'manual'");
  site_.serve(LoopbackReply{.status = 500});
  result = test();
  EXPECT_EQ(result["ok"], false);
  // Two problems, joined by a semicolon. The manual certificate was set to expired and the
  // imported one is still valid, hence 1 of 2.
  EXPECT_EQ(result["error"],
            "1 of 2 certificates expired; metadata fetch failed: SAML metadata is invalid: HTTP 500");
  EXPECT_EQ(result["saml"]["metadataReachable"], false);
  // Null and not false: without a document there was nothing to compare.
  EXPECT_EQ(result["saml"]["metadataEntityIdMatches"], nullptr);
  EXPECT_EQ(result["saml"]["expiredCertificates"], 1);

  site_.server().close_listener();
  EXPECT_EQ(test()["error"], "1 of 2 certificates expired; metadata fetch failed: SAML metadata "
                             "is invalid: connection failed");
}

TEST_F(SamlMetadataTest, OnlyAdministratorsReadOrImportMetadata) {
  app_.create_user("plain", "plain-password");
  const std::string plain = app_.token("plain", "plain-password");
  const std::string xml = idp_metadata::document(entity("urn:new", {pem_certificate()}));
  // The site would answer with a good document, so the empty list of targets at the end shows that
  // the refusal came before any download.
  site_.serve_document(xml);
  const auto before = state();
  for (const std::string& target :
       {std::string(kParse), std::string(kProviders) + "/" + provider_ + "/saml/import-metadata"}) {
    SCOPED_TRACE(target);
    const auto reply = app_.request("POST", target, plain, json{{"url", site_.url()}});
    EXPECT_EQ(reply.status, 403u) << reply.body;
    // A refusal by the access policy carries its code in "code", not in "error" as the other
    // failures in these tests do.
    EXPECT_EQ(reply.json()["code"], "policy_denied");
    EXPECT_EQ(reply.json()["message"], "admin_access_required");
  }
  EXPECT_TRUE(site_.targets().empty());
  EXPECT_EQ(state(), before);
}

}  // namespace
}  // namespace quorvel::testing::saml_metadata_test
