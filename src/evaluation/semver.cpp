#include "evaluation/semver.hpp"

#include <algorithm>

namespace quorvel::evaluation {

namespace {

bool semver_digit(char c) { return c >= '0' && c <= '9'; }

bool semver_identifier_char(char c) {
  return semver_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool semver_all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), semver_digit);
}

bool semver_leading_zero(std::string_view digits) { return digits.size() > 1 && digits[0] == '0'; }

bool semver_valid_identifiers(std::string_view list, bool numeric_without_leading_zero) {
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = std::min(list.find('.', begin), list.size());
    const std::string_view identifier = list.substr(begin, end - begin);
    if (identifier.empty() ||
        !std::all_of(identifier.begin(), identifier.end(), semver_identifier_char)) {
      return false;
    }
    if (numeric_without_leading_zero && semver_all_digits(identifier) &&
        semver_leading_zero(identifier)) {
      return false;
    }
    if (end == list.size()) return true;
    begin = end + 1;
  }
}

// Digit strings by value, whatever their length. Versions compare two or three of these on
// every test, mostly a digit or two long: a plain loop is cheaper than the library's searches
// and comparisons. Leading zeros are dropped down to the last digit ("007" -> "7", "000" ->
// "0"), so that lengths still order the values.
std::weak_ordering semver_compare_numbers(std::string_view left, std::string_view right) {
  while (left.size() > 1 && left.front() == '0') left.remove_prefix(1);
  while (right.size() > 1 && right.front() == '0') right.remove_prefix(1);
  if (left.size() != right.size()) return left.size() <=> right.size();
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (left[i] != right[i]) return left[i] <=> right[i];
  }
  return std::weak_ordering::equivalent;
}

std::weak_ordering semver_compare_identifier(std::string_view left, std::string_view right) {
  const bool left_numeric = semver_all_digits(left);
  const bool right_numeric = semver_all_digits(right);
  if (left_numeric && right_numeric) return semver_compare_numbers(left, right);
  if (left_numeric != right_numeric) {
    return left_numeric ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  return left.compare(right) <=> 0;
}

// Identifier lists one by one; a list that runs out first ranks first. The empty list is the
// list without identifiers.
std::weak_ordering semver_compare_lists(std::string_view left, std::string_view right) {
  while (!left.empty() && !right.empty()) {
    const std::size_t left_end = std::min(left.find('.'), left.size());
    const std::size_t right_end = std::min(right.find('.'), right.size());
    const auto order =
        semver_compare_identifier(left.substr(0, left_end), right.substr(0, right_end));
    if (order != 0) return order;
    left.remove_prefix(std::min(left_end + 1, left.size()));
    right.remove_prefix(std::min(right_end + 1, right.size()));
  }
  return !left.empty() <=> !right.empty();
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  // One pass over the core: three dot-separated numbers up to the first '-' (pre-release) or
  // '+' (build metadata), whichever comes first. Versions are read on every evaluation of a
  // SEMVER condition, for the attribute and the condition's value alike.
  SemanticVersion version;
  std::string_view* const components[] = {&version.major, &version.minor, &version.patch};
  const char* at = text.data();
  const char* const end = at + text.size();
  for (std::size_t count = 0; count < 3; ++count) {
    const char* const begin = at;
    while (at != end && semver_digit(*at)) ++at;
    const std::string_view component(begin, static_cast<std::size_t>(at - begin));
    if (component.empty() || semver_leading_zero(component)) return std::nullopt;
    *components[count] = component;
    if (count < 2) {
      if (at == end || *at != '.') return std::nullopt;
      ++at;
    }
  }
  if (at == end) return version;
  if (*at != '-' && *at != '+') return std::nullopt;

  const bool pre_release = *at == '-';
  std::string_view rest(at + 1, static_cast<std::size_t>(end - at - 1));
  if (pre_release) {
    // The pre-release runs to the first '+'; a '-' is a character of its identifiers.
    const std::size_t plus = rest.find('+');
    version.pre_release = rest.substr(0, plus);
    if (!semver_valid_identifiers(version.pre_release, true)) return std::nullopt;
    if (plus == std::string_view::npos) return version;
    rest.remove_prefix(plus + 1);
  }
  version.build = rest;
  if (!semver_valid_identifiers(version.build, false)) return std::nullopt;
  return version;
}

std::weak_ordering compare_semantic_versions(const SemanticVersion& left,
                                             const SemanticVersion& right) {
  for (auto component : {&SemanticVersion::major, &SemanticVersion::minor,
                         &SemanticVersion::patch}) {
    const auto order = semver_compare_numbers(left.*component, right.*component);
    if (order != 0) return order;
  }
  if (left.pre_release.empty() != right.pre_release.empty()) {
    return left.pre_release.empty() ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  const auto order = semver_compare_lists(left.pre_release, right.pre_release);
  if (order != 0) return order;
  return semver_compare_lists(left.build, right.build);
}

}  // namespace quorvel::evaluation
