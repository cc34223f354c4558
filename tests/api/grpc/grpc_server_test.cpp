// The gRPC server spoken to with a grpc++ client: paths without a method, the request
// compressions and message sizes it takes, the TLS-only listener, the failures of its start,
// and GetClientInfo with every credential failure.
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/ip_network.hpp"
#include "core/blocking_pool.hpp"
#include "crypto/hash.hpp"
#include "database/delivery/client.hpp"
#include "database/delivery/feature_evaluation.hpp"
#include "database/pool.hpp"
#include "grpc/server.hpp"
#include "logic/delivery/feature_evaluation.hpp"
#include "proto/cindral.grpc.pb.h"
#include "support/held_port.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_database.hpp"

namespace quorvel::grpc_server_test {
namespace {

using namespace std::chrono_literals;

// Both texts are PEM. The listener tests hand the pair to the server, and the TLS test also gives
// cert_pem to the client as its only root.
struct Certificate {
  std::string cert_pem;
  std::string key_pem;
};

// Runs an OpenSSL PEM writer against a memory BIO and returns what it wrote. The object travels as
// void* because the callers pass captureless lambdas, which convert to this plain function pointer
// and cast the object back to its own type.
std::string pem_of(int (*write)(BIO*, void*), void* object) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  write(bio.get(), object);
  char* data = nullptr;
  // data points into the BIO's own buffer and is not null-terminated, so the string is built from
  // pointer and size, and before bio frees the buffer on return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// A self-signed P-256 certificate for the DNS name `host`.
Certificate self_signed(const std::string& host) {
  // Key and certificate are freed on every way out; only the PEM copies made at the end leave the
  // function.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  // The field counts from zero, so 2 means X.509 version 3, the first version that may carry the
  // extension added below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  // Validity starts 60 seconds in the past, so a certificate used in the very second it was made
  // is already valid, and ends an hour from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  // This name belongs to the certificate: adding an entry changes the certificate in place, and
  // the pointer must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
  // Issuer equal to subject, together with signing by its own key, makes the certificate
  // self-signed, so a client can trust it by taking it as a root. The call copies the name.
  X509_set_issuer_name(cert.get(), name);
  // For the host grpc.test this gives "DNS:grpc.test", the form OpenSSL's extension parser expects
  // for a subject alternative name.
  const std::string san = "DNS:" + host;
  X509_EXTENSION* extension =
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  // X509_add_ext stores a copy, which is why the local extension is still freed on the next line.
  // The -1 appends it at the end.
  X509_add_ext(cert.get(), extension, -1);
  X509_EXTENSION_free(extension);
  // Signing comes last because the signature covers all the fields and extensions set above; a
  // change after it would make the signature invalid.
  X509_sign(cert.get(), key.get(), EVP_sha256());

  Certificate out;
  out.cert_pem = pem_of(
      [](BIO* bio, void* x) { return PEM_write_bio_X509(bio, static_cast<X509*>(x)); }, cert.get());
  // No cipher and no passphrase are given, so the key is written unencrypted and the server can
  // load it from the text alone.
  out.key_pem = pem_of(
      [](BIO* bio, void* k) {
        return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0,
                                        nullptr, nullptr);
      },
      key.get());
  return out;
}

// The text must be an address with its port, IPv6 in brackets as in "[::1]:0". The result is
// unwrapped unchecked, so only well-formed texts may be passed.
config::SocketAddress address_of(const std::string& text) {
  return config::parse_socket_address(text).value();
}

// Builds a separate logic object with a repository of its own on each call; what the objects share
// is the pool.
std::unique_ptr<logic::FeatureEvaluationLogic> evaluation_logic(std::shared_ptr<db::Pool> pool) {
  return std::make_unique<logic::FeatureEvaluationLogic>(
      std::make_unique<db::FeatureEvaluationRepository>(std::move(pool)), std::nullopt);
}

rpc::GrpcServerInputs inputs_for(std::shared_ptr<db::Pool> pool, const std::string& address,
                                 std::optional<config::GrpcTls> tls = std::nullopt) {
  // pool is copied at each use, not moved, since three fields need it. The update and revocation
  // channels are temporaries of which only the senders stay, which is enough here because no test
  // of this suite publishes on them.
  return rpc::GrpcServerInputs{
      .tls = std::move(tls),
      .listen_address = address_of(address),
      .pool = pool,
      .updates = logic::FeatureUpdates(logic::kFeatureUpdatesCapacity).sender(),
      .revocations = logic::ClientRevocations(logic::kClientRevocationsCapacity).sender(),
      .call_evaluations = evaluation_logic(pool),
      .writer_evaluations = evaluation_logic(pool),
  };
}

// What a test needs to know of a finished call. message is the status text, which the tests expect
// to be empty on success; answer stays unset for a failed call, so a successful call with an empty
// answer can still be told from a failure.
struct CallOutcome {
  grpc::StatusCode code;
  std::string message;
  std::optional<std::string> answer;  // the serialized answer of a successful call
};

// One unary call of `method` with `payload` as the request message, spoken through the
// library's generic stub so that any path and any bytes can be sent.
CallOutcome raw_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                     const std::string& payload,
                     std::optional<grpc_compression_algorithm> compression = std::nullopt) {
  grpc::GenericStub stub(channel);
  // Each call has a queue of its own, so the only event that can come out of it is the end of this
  // call.
  grpc::CompletionQueue queue;
  grpc::ClientContext context;
  // The deadline also bounds the wait on the queue below: a server that never answers yields
  // DEADLINE_EXCEEDED after 20 seconds and not a hanging test.
  context.set_deadline(std::chrono::system_clock::now() + 20s);
  // Has to be set before the call is prepared from the context. Without a value the context is
  // left as it is and no compression is asked for.
  if (compression) context.set_compression_algorithm(*compression);
  grpc::Slice slice(payload);
  // The payload goes out byte for byte with no serializer in between, which is what lets a test
  // send bytes that are no message.
  grpc::ByteBuffer request(&slice, 1);
  // Preparing only creates the call; nothing is sent until StartCall, which must come before
  // Finish.
  auto call = stub.PrepareUnaryCall(&context, method, request, &queue);
  call->StartCall();
  grpc::ByteBuffer response;
  grpc::Status status;
  // The tag only has to be some value: with one operation pending it is never compared.
  call->Finish(&response, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  // Blocks until Finish is done; response and status are filled only then. A refused call also
  // arrives here as an ordinary event, with the refusal in status.
  EXPECT_TRUE(queue.Next(&tag, &ok));
  // gRPC requires a completion queue to be shut down and drained before it is destroyed; the loop
  // ends when Next returns false.
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
  CallOutcome outcome{status.error_code(), status.error_message(), std::nullopt};
  if (status.ok()) {
    std::vector<grpc::Slice> slices;
    (void)response.Dump(&slices);
    // The library may hand the answer over in several slices, so they are joined in order into one
    // string that can be parsed or compared.
    std::string bytes;
    for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    outcome.answer = std::move(bytes);
  }
  return outcome;
}

// Encodes the credentials to the raw bytes raw_call takes, so valid requests travel the same road
// as deliberately broken ones.
std::string info_request(const std::string& id, const std::string& secret) {
  cindral::GetClientInfoRequest request;
  request.set_client_id(id);
  request.set_client_secret(secret);
  return request.SerializeAsString();
}

// The full path as it goes over the wire: a slash, package and service, a slash, the method. The
// generic stub takes it in this form.
const std::string kGetClientInfo = "/cindral.FeatureEvaluation/GetClientInfo";

// One server on loopback over one database for the whole suite.
class GrpcServerTest : public ::testing::Test {
 protected:
  // Builds in order of dependence: the pool needs the database, the server needs both pools, the
  // channel needs the server's port. GrpcListenerTest inherits this, so that suite gets a fresh
  // set of its own.
  static void SetUpTestSuite() {
    database_ = new testing::MigratedDatabase();
    pool_ = new std::shared_ptr<db::Pool>(db::Pool::connect(database_->url()).value());
    blocking_ = new BlockingPool(8);
    // Port 0 lets the system choose a free port, which port() reports afterwards. release() hands
    // the server to the raw static pointer, so the teardown has to delete it.
    server_ = rpc::serve_grpc(*blocking_, inputs_for(*pool_, "127.0.0.1:0")).release();
    // A failed start gives null; stopping here keeps the next statement from asking a null server
    // for its port.
    ASSERT_NE(server_, nullptr);
    channel_ = new std::shared_ptr<grpc::Channel>(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server_->port()), grpc::InsecureChannelCredentials()));
  }

  // Runs against the order of the setup: the client side goes first, then the server stops, with
  // up to five seconds for its calls, before the pools and the database it works on are deleted.
  static void TearDownTestSuite() {
    delete channel_;
    server_->stop_gracefully(5s);
    delete server_;
    delete blocking_;
    delete pool_;
    delete database_;
  }

  static std::shared_ptr<grpc::Channel> channel() { return *channel_; }
  static db::Pool& pool() { return **pool_; }

  // Runs one statement with args bound to $1, $2 and so on. A failed ASSERT_TRUE leaves only this
  // function; the calling test is marked failed but goes on.
  template <class... Args>
  static void run(std::string_view sql, const Args&... args) {
    auto outcome = pool().exec(sql, args...);
    ASSERT_TRUE(outcome.has_value()) << sql << ": " << outcome.error().debug();
  }

  // A team with an environment, and a client of it whose clear key is returned beside it.
  static std::pair<db::SdkClient, std::string> add_client(
      const std::string& name, db::ClientType type = db::ClientType::Backend,
      std::optional<std::string> description = std::nullopt,
      std::optional<std::vector<std::string>> origins = std::nullopt) {
    // Fresh ids for each call let all tests share one database without meeting each other's rows.
    const Uuid team = Uuid::v4();
    const Uuid environment = Uuid::v4();
    // The team goes in first, as the environment row names it and the client created below names
    // the environment.
    run("INSERT INTO teams (id, name, description) VALUES ($1, $2, '')", team, "team " + name);
    run("INSERT INTO environments (id, name, active, team_id) VALUES ($1, 'production', TRUE, $2)",
        environment, team);
    db::ClientRepository clients(*pool_);
    // Going through the repository yields the clear key together with the record, whose
    // api_key_hash holds only a digest; the key has to be kept from this result.
    auto created =
        clients.create_client(team, db::NewSdkClient{.name = name,
                                                     .description = std::move(description),
                                                     .web_origins = std::move(origins),
                                                     .environment_id = environment,
                                                     .enabled = true,
                                                     .client_type = type});
    EXPECT_TRUE(created.has_value());
    return {created->client, created->api_key};
  }

  static CallOutcome client_info(const std::string& id, const std::string& secret) {
    return raw_call(channel(), kGetClientInfo, info_request(id, secret));
  }

  // Static because the test framework makes a new fixture object for each test, and pointers so
  // that setup and teardown decide when each object is built and destroyed.
  static testing::MigratedDatabase* database_;
  static std::shared_ptr<db::Pool>* pool_;
  static BlockingPool* blocking_;
  static rpc::GrpcServer* server_;
  static std::shared_ptr<grpc::Channel>* channel_;
};

testing::MigratedDatabase* GrpcServerTest::database_ = nullptr;
std::shared_ptr<db::Pool>* GrpcServerTest::pool_ = nullptr;
BlockingPool* GrpcServerTest::blocking_ = nullptr;
rpc::GrpcServer* GrpcServerTest::server_ = nullptr;
std::shared_ptr<grpc::Channel>* GrpcServerTest::channel_ = nullptr;

// Covers an unknown method of a known service, an unknown service, and a known method in the wrong
// case. A generated stub could send none of these paths, hence raw_call.
TEST_F(GrpcServerTest, PathsWithoutABodyOfTheirOwnAnswerUnimplemented) {
  const char* paths[] = {
      "/cindral.FeatureEvaluation/DoesNotExist", "/other.Service/Method",
      "/cindral.FeatureEvaluation/getClientInfo",  // paths are compared case and all
  };
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    // The empty credentials keep the outcomes apart: had a path reached GetClientInfo, the answer
    // would be INVALID_ARGUMENT for the missing client_id and not UNIMPLEMENTED.
    auto outcome = raw_call(channel(), path, info_request("", ""));
    EXPECT_EQ(outcome.code, grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_FALSE(outcome.answer.has_value());
  }
}

TEST_F(GrpcServerTest, RequestCompressionAndSize) {
  auto [client, key] = add_client("compressed");
  const std::string id = client.id.to_string();
  // A request whose encoded form is exactly `size` bytes: the id carries the padding, so the
  // call gets as far as the credential check when the message is taken.
  auto padded_request = [&](std::size_t size) {
    cindral::GetClientInfoRequest request;
    request.set_client_secret(key);
    // Starting with size characters in the id alone, the message is too long by the secret and the
    // field headers; the loop takes away that surplus, one character at a time.
    std::string filler(size, 'x');
    request.set_client_id(filler);
    // The sizes used, from 4 MiB to 64 MiB, lie between 2^21 and 2^28, where the id's length
    // prefix stays four bytes wide. One character less is therefore one byte less, and the loop
    // meets the size exactly.
    while (request.ByteSizeLong() > size) {
      filler.pop_back();
      request.set_client_id(filler);
    }
    EXPECT_EQ(request.ByteSizeLong(), size);
    return request.SerializeAsString();
  };

  struct Case {
    const char* name;
    std::string payload;
    std::optional<grpc_compression_algorithm> compression;
    grpc::StatusCode code;
    std::string message;
  };
  // This refusal is a sign of success for the size cases: the id is only looked at once the
  // message has been taken, unpacked and decoded.
  const std::string not_a_uuid = "client_id must be a UUID";
  const std::string undecodable =
      "failed to decode Protobuf message: GetClientInfoRequest: the bytes are not a valid message";
  // The limit of 4 x 1024 x 1024 = 4194304 bytes is inclusive: a message of that size gets
  // through, plain or gzipped, and one of 5242880 does not. Three 0xff bytes cannot be decoded
  // because each says that another byte of the same number follows, so the first field tag never
  // ends.
  const Case cases[] = {
      {"identity", info_request(id, key), std::nullopt, grpc::StatusCode::OK, ""},
      {"gzip", info_request(id, key), GRPC_COMPRESS_GZIP, grpc::StatusCode::OK, ""},
      {"deflate is refused", info_request(id, key), GRPC_COMPRESS_DEFLATE,
       grpc::StatusCode::UNIMPLEMENTED, "Compression algorithm 'deflate' is disabled."},
      {"exactly 4 MiB", padded_request(4194304), std::nullopt, grpc::StatusCode::INVALID_ARGUMENT,
       not_a_uuid},
      {"5 MiB", padded_request(5242880), std::nullopt, grpc::StatusCode::RESOURCE_EXHAUSTED,
       "Received message larger than max (5242880 vs. 4194304)"},
      // Compressed it is a few kilobytes; unpacked it would take 64 MiB. The library hands it
      // over still compressed, and the server stops inflating at the limit.
      {"gzip inflating past 4 MiB", padded_request(64 * 1024 * 1024), GRPC_COMPRESS_GZIP,
       grpc::StatusCode::RESOURCE_EXHAUSTED,
       "Received message larger than max (inflates past 4194304 bytes)"},
      {"gzip inflating to 4 MiB", padded_request(4194304), GRPC_COMPRESS_GZIP,
       grpc::StatusCode::INVALID_ARGUMENT, not_a_uuid},
      {"not a message", std::string("\xff\xff\xff", 3), std::nullopt, grpc::StatusCode::INTERNAL,
       undecodable},
      {"not a message, gzip", std::string("\xff\xff\xff", 3), GRPC_COMPRESS_GZIP,
       grpc::StatusCode::INTERNAL, undecodable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = raw_call(channel(), kGetClientInfo, c.payload, c.compression);
    EXPECT_EQ(outcome.code, c.code) << outcome.message;
    // The texts are compared whole, so rewording one in the server means changing it here too.
    EXPECT_EQ(outcome.message, c.message);
  }
}

TEST_F(GrpcServerTest, GetClientInfoAnswersTheCallersOwnRecord) {
  // The origins are given with b before a, and the reply is expected with a before b, so the test
  // also fixes their sorted order.
  auto [web, web_key] =
      add_client("web client", db::ClientType::Web, "the shop front",
                 std::vector<std::string>{"https://b.example", "https://a.example"});
  auto [plain, plain_key] = add_client("plain client");

  auto outcome = client_info(web.id.to_string(), web_key);
  // Must be fatal: answer is empty for a failed call and is dereferenced below.
  ASSERT_EQ(outcome.code, grpc::StatusCode::OK) << outcome.message;
  cindral::ClientInfoReply reply;
  ASSERT_TRUE(reply.ParseFromString(*outcome.answer));
  EXPECT_EQ(reply.id(), web.id.to_string());
  EXPECT_EQ(reply.team_id(), web.team_id.to_string());
  EXPECT_EQ(reply.name(), "web client");
  EXPECT_EQ(reply.description(), "the shop front");
  EXPECT_TRUE(reply.enabled());
  EXPECT_EQ(reply.client_type(), "Web");
  EXPECT_EQ(std::vector<std::string>(reply.web_origins().begin(), reply.web_origins().end()),
            (std::vector<std::string>{"https://a.example", "https://b.example"}));
  EXPECT_EQ(reply.environment_id(), web.environment_id.to_string());

  outcome = client_info(plain.id.to_string(), plain_key);
  ASSERT_EQ(outcome.code, grpc::StatusCode::OK) << outcome.message;
  // Parsing clears the message first, so nothing of the web client's reply can linger in it.
  ASSERT_TRUE(reply.ParseFromString(*outcome.answer));
  EXPECT_EQ(reply.client_type(), "Backend");
  // No description and no origins: neither travels; nor do the two reserved fields.
  cindral::ClientInfoReply expected;
  expected.set_id(plain.id.to_string());
  expected.set_team_id(plain.team_id.to_string());
  expected.set_name("plain client");
  expected.set_enabled(true);
  expected.set_client_type("Backend");
  expected.set_environment_id(plain.environment_id.to_string());
  // Comparing the bytes shows what was really sent; a getter would return the same default for a
  // field left out and could not prove its absence.
  EXPECT_EQ(*outcome.answer, expected.SerializeAsString());
}

TEST_F(GrpcServerTest, GetClientInfoRefusesEveryBadCredential) {
  auto [client, key] = add_client("checked");
  auto [disabled, disabled_key] = add_client("switched off");
  // Switched off after its creation and directly in the table, so its key stays the right one and
  // only the flag can cause the refusal.
  run("UPDATE clients SET enabled = FALSE WHERE id = $1", disabled.id);
  const std::string id = client.id.to_string();
  std::string hex = id;
  // Taking the 4 hyphens out of the 36 characters leaves the 32 hex digits of the bare form.
  std::erase(hex, '-');
  std::string upper = id;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string wrong_key(48, 'A');

  struct Case {
    const char* name;
    std::string id;
    std::string secret;
    grpc::StatusCode code;
    const char* message;
  };
  // The cases pin the order of the checks: id present, secret present, id a UUID, client found,
  // secret right, client enabled. So a disabled client with a wrong secret hears only about the
  // secret. The stored digest does not pass as a secret, and five spellings of the same UUID are
  // accepted, though not one with a leading blank.
  const Case cases[] = {
      {"both empty", "", "", grpc::StatusCode::INVALID_ARGUMENT, "client_id is required"},
      {"no secret", id, "", grpc::StatusCode::INVALID_ARGUMENT, "client_secret is required"},
      {"not a UUID", "abc", key, grpc::StatusCode::INVALID_ARGUMENT, "client_id must be a UUID"},
      {"leading blank", " " + id, key, grpc::StatusCode::INVALID_ARGUMENT,
       "client_id must be a UUID"},
      {"no such client", Uuid::v4().to_string(), key, grpc::StatusCode::NOT_FOUND,
       "client not found"},
      {"wrong secret", id, wrong_key, grpc::StatusCode::UNAUTHENTICATED, "invalid client_secret"},
      {"the digest as secret", id, client.api_key_hash, grpc::StatusCode::UNAUTHENTICATED,
       "invalid client_secret"},
      {"disabled, right secret", disabled.id.to_string(), disabled_key,
       grpc::StatusCode::PERMISSION_DENIED, "client is disabled"},
      {"disabled, wrong secret", disabled.id.to_string(), wrong_key,
       grpc::StatusCode::UNAUTHENTICATED, "invalid client_secret"},
      {"hyphenated", id, key, grpc::StatusCode::OK, ""},
      {"32 digits", hex, key, grpc::StatusCode::OK, ""},
      {"braces", "{" + id + "}", key, grpc::StatusCode::OK, ""},
      {"urn", "urn:uuid:" + id, key, grpc::StatusCode::OK, ""},
      {"upper case", upper, key, grpc::StatusCode::OK, ""},
  };
  // Created before the first call so that the records of all the calls are collected.
  testing::LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = client_info(c.id, c.secret);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.message, c.message);
  }
  // key is the secret sent in eight of the fourteen cases, accepted and refused ones alike, so
  // both outcomes are searched for it.
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find(key), std::string::npos) << "the secret is never logged";
    EXPECT_EQ(record.message.find("Could not look up client"), std::string::npos)
        << "a client that does not exist is no lookup failure";
  }
}

TEST_F(GrpcServerTest, GetClientInfoFollowsRotationAndDeletion) {
  auto [client, old_key] = add_client("rotated");
  const std::string id = client.id.to_string();
  // The call before the change matters: if the server held on to a client's record after a
  // successful call, the old key would still pass below.
  ASSERT_EQ(client_info(id, old_key).code, grpc::StatusCode::OK);

  // A rotation stores the digest of a new key in place of the old one.
  const std::string new_key = db::random_alphanumeric_48();
  // The column holds the hex SHA-256 digest, never the key itself, so the rotation writes the
  // digest.
  run("UPDATE clients SET api_key_hash = $1 WHERE id = $2", crypto::sha256_hex(new_key), client.id);
  EXPECT_EQ(client_info(id, old_key).code, grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(client_info(id, new_key).code, grpc::StatusCode::OK);

  ASSERT_TRUE(db::ClientRepository(*pool_).delete_client(client.id).has_value());
  // The key was right a moment ago, yet the answer is NOT_FOUND, as the client is looked up before
  // its secret is compared.
  auto outcome = client_info(id, new_key);
  EXPECT_EQ(outcome.code, grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(outcome.message, "client not found");
}

// --- Listeners of their own ----------------------------------------------------------------

class GrpcListenerTest : public GrpcServerTest {};

// Starts a second server beside the suite's own, on the same pools, and calls it first without and
// then with TLS.
TEST_F(GrpcListenerTest, TlsListenerServesTlsOnly) {
  const Certificate certificate = self_signed("grpc.test");
  auto server = rpc::serve_grpc(
      *blocking_, inputs_for(*pool_, "127.0.0.1:0",
                             config::GrpcTls(certificate.cert_pem, certificate.key_pem)));
  ASSERT_NE(server, nullptr);
  const std::string target = "127.0.0.1:" + std::to_string(server->port());

  // The cleartext client never completes a connection, so its call fails in the transport and no
  // handler sees it.
  auto cleartext = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  EXPECT_EQ(raw_call(cleartext, kGetClientInfo, info_request("", "")).code,
            grpc::StatusCode::UNAVAILABLE);

  grpc::SslCredentialsOptions trust;
  trust.pem_root_certs = certificate.cert_pem;
  grpc::ChannelArguments arguments;
  // The target is an IP address while the certificate names only grpc.test. The override makes the
  // client check for that name; without it the handshake would be refused.
  arguments.SetSslTargetNameOverride("grpc.test");
  auto tls = grpc::CreateCustomChannel(target, grpc::SslCredentials(trust), arguments);
  auto outcome = raw_call(tls, kGetClientInfo, info_request("", ""));
  // A refusal by the handler itself proves that the call went all the way through the TLS
  // connection.
  EXPECT_EQ(outcome.code, grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(outcome.message, "client_id is required");
  server->stop_now();
}

TEST_F(GrpcListenerTest, PortInUseIsLoggedWithItsCauseAndNothingServes) {
  // Keeps the port occupied for as long as it lives, so it has to stay in scope until serve_grpc
  // has returned.
  const testing::HeldPort held;
  const std::string taken = held.address();

  testing::LogCapture logs;
  auto server = rpc::serve_grpc(*blocking_, inputs_for(*pool_, taken));
  EXPECT_EQ(server, nullptr);
  std::vector<std::string> errors;
  for (const auto& record : logs.records()) {
    if (record.level == spdlog::level::err) errors.push_back(record.message);
  }
  // The whole list is compared, so exactly one error may be logged. The number 98 is Linux's code
  // for an address in use.
  EXPECT_EQ(errors,
            std::vector<std::string>{"gRPC server error: transport error: cannot listen on " +
                                     taken + ": Address already in use (os error 98)"});
  // Counted as soon as serve_grpc has returned, so the writer must have logged its end by then.
  EXPECT_EQ(logs.count("Evaluation writer task shutting down"), 1u) << "the writer ends with it";
}

TEST_F(GrpcListenerTest, CleartextBeyondLoopbackIsWarnedAbout) {
  const Certificate certificate = self_signed("grpc.test");
  struct Case {
    const char* address;
    bool tls;
    bool warned;
  };
  // The warning needs both conditions, no TLS and an address other than loopback. The [::1] case
  // needs IPv6 loopback on the machine running the test, as each server must start.
  const Case cases[] = {
      {"127.0.0.1:0", false, false},
      {"[::1]:0", false, false},
      {"0.0.0.0:0", false, true},
      {"0.0.0.0:0", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + (c.tls ? " with TLS" : ""));
    // A new capture for each case, so a warning from an earlier one cannot count for a later one.
    testing::LogCapture logs;
    std::optional<config::GrpcTls> tls;
    if (c.tls) tls.emplace(certificate.cert_pem, certificate.key_pem);
    auto server = rpc::serve_grpc(*blocking_, inputs_for(*pool_, c.address, std::move(tls)));
    ASSERT_NE(server, nullptr);
    bool warned = false;
    for (const auto& record : logs.records()) {
      warned |= record.level == spdlog::level::warn &&
                record.message.find("serves cleartext") != std::string::npos;
    }
    EXPECT_EQ(warned, c.warned);
    server->stop_now();
  }
}

// Needs no server or database, hence a plain TEST without the fixture.
TEST(GrpcLoopback, TellsLoopbackAddressesApart) {
  struct Case {
    const char* address;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},        {"127.200.3.4", true}, {"::1", true}, {"::ffff:127.0.0.1", true},
      {"0.0.0.0", false},         {"10.0.0.1", false},   {"::", false}, {"::2", false},
      {"::ffff:10.0.0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rpc::is_loopback(*config::IpAddress::parse(c.address)), c.loopback) << c.address;
  }
}

}  // namespace
}  // namespace quorvel::grpc_server_test
