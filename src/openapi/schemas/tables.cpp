#include "openapi/schemas/tables.hpp"

namespace quorvel::openapi {

std::vector<std::span<const Component>> schema_tables() { return {}; }

}  // namespace quorvel::openapi
