// The start-up sequence of the server process.
#pragma once

#include <expected>
#include <string>

namespace quorvel {
class Runtime;
}

namespace quorvel::startup {

// Brings the server up in its fixed order on the running `runtime`, serves until a stop
// signal, and returns when the server has stopped. A returned error ends the process with
// status 1; the two database conditions end it at once from inside.
std::expected<void, std::string> run(Runtime& runtime);

}  // namespace quorvel::startup
