// The JSON bodies of the SDK client endpoints: the creation and change requests read from the
// wire. Unknown keys are ignored; a key given twice, a missing required key, a value of another
// JSON type and a type word other than "WEB" or "BACKEND" (in exactly that case) refuse the body.
// JSON null counts as an absent optional key. Origins are taken as sent.
#pragma once

#include "core/json.hpp"
#include "logic/delivery/client.hpp"

namespace quorvel::rest {

// Required: name, environmentId, clientType. Optional: description, webOrigins, enabled.
json::Decoded<logic::CreateClientRequest> decode_create_client_request(const json::Json& body);

// Every key optional: name, description, enabled, clientType, webOrigins.
json::Decoded<logic::UpdateClientRequest> decode_update_client_request(const json::Json& body);

}  // namespace quorvel::rest
