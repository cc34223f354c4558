// Versions of the SEMVER_* targeting operators: Semantic Versioning 2.0.0 texts, read strictly
// and ordered by precedence, with build metadata as a last tie-breaker.
#pragma once

#include <compare>
#include <optional>
#include <string_view>

namespace quorvel::evaluation {

// A version text taken apart; the views point into the parsed text.
struct SemanticVersion {
  std::string_view major;
  std::string_view minor;
  std::string_view patch;
  std::string_view pre_release;  // dot-separated identifiers, empty when absent
  std::string_view build;        // dot-separated identifiers, empty when absent
};

// MAJOR.MINOR.PATCH, optionally "-" and pre-release identifiers, optionally "+" and build
// identifiers. Numeric components and numeric pre-release identifiers have no leading zeros;
// identifiers are non-empty runs of ASCII letters, digits and hyphens. No prefix ("v"), no
// missing component, nothing around the text. Numbers may have any number of digits.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Major, minor and patch by value; then pre-release precedence (a version with a pre-release
// ranks below the same version without one; identifiers one by one, numeric ones by value and
// below alphanumeric ones, alphanumeric ones in ASCII order, a shorter list first when all
// shared identifiers are equal); then build metadata identifier by identifier by the same
// rules, no build metadata first. Versions that differ only in build metadata are ordered
// (equal only where numeric build identifiers differ in leading zeros alone).
std::weak_ordering compare_semantic_versions(const SemanticVersion& left,
                                               const SemanticVersion& right);

}  // namespace quorvel::evaluation
