// Whether a team's repositories are scanned recently enough for their code references to be
// believed: a repository is covered when its default branch has a scan at or after the cut-off.
#pragma once

#include <cstdint>

#include "core/time.hpp"

namespace quorvel::logic {

// `coverage_days` whole days of 24 hours before `now`, at full precision. A window reaching
// past the earliest representable time is cut there: every stored scan is then recent enough.
Timestamp coverage_cutoff(Timestamp now, std::uint32_t coverage_days);

}  // namespace quorvel::logic
