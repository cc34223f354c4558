// Searches of the lists an evaluation walks on every call (a flag's stages and variants, a
// stage's criteria, a criterion's rule groups), which mostly hold one to three entries. These
// are plain loops: the standard library's find_if and any_of run four tests per turn with up to
// three more after, so for a short list none of the unrolled turn runs, and what does run is
// spread over more code, whose cache lines each call meets cold after the work around it.
#pragma once

#include <iterator>

namespace quorvel::short_search {

// The first entry of `range` that `test` accepts, or nullptr.
template <class Range, class Test>
auto first_of(Range& range, Test test) -> decltype(&*std::begin(range)) {
  for (auto& entry : range) {
    if (test(entry)) return &entry;
  }
  return nullptr;
}

// Whether `test` accepts some entry of `range`.
template <class Range, class Test>
bool any_of(const Range& range, Test test) {
  for (const auto& entry : range) {
    if (test(entry)) return true;
  }
  return false;
}

// Whether `test` accepts every entry of `range`.
template <class Range, class Test>
bool all_of(const Range& range, Test test) {
  for (const auto& entry : range) {
    if (!test(entry)) return false;
  }
  return true;
}

}  // namespace quorvel::short_search
