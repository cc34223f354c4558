// The checkout this program was built from, for finding repository files (the API
// documentation assets, test data) when it runs from the build folder. Defined in a file the
// build generates, so that no other translation unit depends on where the checkout lies.
#pragma once

namespace quorvel {

extern const char kSourceDir[];

}  // namespace quorvel
