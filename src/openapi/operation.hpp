// One operation of the API document as data: its route (method and path), its name, tag and
// summary, parameters, request body and responses, and who may call it. The entries live in
// operations/, one file per group of tags; the route table in src/rest names the same
// operations, and a test holds the two equal.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "openapi/schema.hpp"

namespace quorvel::openapi {

// The credentials an operation takes, which decide its `security` member.
enum class Access {
  kBearer,  // an access token: the `bearer_auth` requirement and the Authorization header
  kPublic,  // no access token at all: an empty requirement list
  kScim,    // a SCIM token of an SSO provider: the `scim_token` requirement
  // An SDK client's API key, in X-API-Key or as a bearer token: either of the `sdk_api_key`
  // and `sdk_bearer` requirements.
  kSdkKey,
};

struct Parameter {
  std::string name;
  std::string in;           // "path", "query" or "header"
  std::string description;  // empty: the parameter has none
  bool required = false;
  Schema schema;
};

// One media type of a body and its schema.
struct Media {
  std::string type;
  Schema schema;
};

struct RequestBody {
  std::vector<Media> content;  // written in byte order of the media types
  bool required = true;        // false: no `required` member at all
  std::optional<std::string> description;
};

struct Response {
  int status = 200;
  std::string description;
  std::vector<Media> content;  // in the order given; empty: no body
};

struct Operation {
  std::string method;  // upper case, as the route table writes it
  std::string path;    // the document's path template, parameters in braces
  std::string operation_id;
  std::string tag;  // empty only while a builder hands the entry over untagged
  std::optional<std::string> summary;
  std::vector<Parameter> parameters;
  std::optional<RequestBody> body;
  std::vector<Response> responses;  // written in order of their status codes
  Access access = Access::kBearer;

  // The operation object as the entry declares it, before its security is decided:
  // tags, summary, operationId, parameters, requestBody, responses.
  nlohmann::ordered_json to_json() const;
  // The components that the body and the responses name, in order of appearance.
  std::vector<std::string> references() const;
};

// Parameters. A path parameter is a required string.
Parameter in_path(std::string name, std::string description);
Parameter in_query(std::string name, Schema schema, std::string description,
                   bool required = false);
Parameter in_header(std::string name, Schema schema, std::string description,
                    bool required = false);

// A required JSON body of one component ("application/json"); `required` false leaves the
// member out.
RequestBody json_body(std::string_view component, bool required = true);

// Responses of JSON operations: a body of `schema` in "application/json"; a refusal carrying the
// error body; an answer with a description only; an answer in the media types given.
Response answer(int status, std::string description, Schema schema);
Response fault(int status, std::string description);
Response bare(int status, std::string description);
Response answer_in(int status, std::string description, std::vector<Media> content);

// SCIM operations speak "application/scim+json" with a plain object schema.
inline constexpr std::string_view kScimMediaType = "application/scim+json";
Response scim(int status, std::string description);
RequestBody scim_body(std::string description);

// The `security` member of an operation and, for bearer operations, the Authorization header
// parameter they document: public operations lose every header parameter named Authorization
// (in any letter case) and, with nothing left, their `parameters`; SCIM operations keep their
// own; bearer operations get the header appended unless they declare one already.
void apply_security(nlohmann::ordered_json& operation, Access access);

// The operations that the bootstrap guard lets through before the first administrator exists
// (and OPTIONS, the document and the page, which the document does not describe). Every other
// operation documents that guard's 401.
std::span<const std::string_view> bootstrap_operations();
bool answers_before_first_admin(std::string_view operation_id);

// Every operation entry, in the order the document inserts them.
std::span<const Operation> operations();

}  // namespace quorvel::openapi
