/*
 * Builds usernames and person names from what is known of a new account. A username takes two
 * steps: username_base_from_email gives a base that is never empty, and unique_username_candidate
 * turns a base into a name found free. Nothing is reserved, so the name can be taken before the
 * account is stored, and the caller must be ready for that. Person names are derived separately
 * and need no database.
 */
#include "logic/identity/account_naming.hpp"

#include <utility>
#include <vector>

#include "core/text.hpp"
#include "core/uuid.hpp"
#include "database/identity/user.hpp"

namespace quorvel::logic {
namespace {

// The highest number tried, not a count: the bare base comes first, then 2 to 1000, which makes
// 999 numbered names.
constexpr int kMostNumberedCandidates = 1000;
// Leaves room for a hyphen and eight characters: 91 + 1 + 8 = 100.
constexpr std::size_t kFallbackBaseChars = 91;

// Without an '@', find gives npos and the whole text is returned; "@host" gives an empty text.
std::string_view local_part(std::string_view email) {
  return email.substr(0, email.find('@'));
}

std::string cut(std::string_view text, std::size_t chars) {
  return std::string(text::first_chars(text, chars));
}

// The trimmed text when it is present and not empty after trimming.
std::optional<std::string_view> trimmed_given(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The byte offset of the first White_Space character, or npos.
std::size_t first_blank(std::string_view text) {
  // A character that trims to nothing is a blank. The step is the character's size in bytes, so
  // the offset never falls inside a multi-byte character.
  for (std::size_t pos = 0; pos < text.size();) {
    const std::string_view one = text::first_chars(text.substr(pos), 1);
    const std::string_view rest = text::trim(one);
    if (rest.empty()) return pos;
    pos += one.size();
  }
  return std::string_view::npos;
}

}  // namespace

std::string username_base_from_email(const std::optional<std::string>& preferred,
                                     std::string_view email) {
  // Stripping comes before each emptiness test, so a preferred name of blanks alone falls through
  // to the email, and an unusable local part to "user".
  std::string base = preferred ? text::strip_blank_and_control(*preferred) : std::string();
  if (base.empty()) base = text::strip_blank_and_control(local_part(email));
  if (base.empty()) base = "user";
  return cut(base, kAccountNameMaxChars);
}

Result<std::string> unique_username_candidate(db::Executor& executor, std::string_view base) {
  std::string first = cut(base, kAccountNameMaxChars);
  auto taken = db::username_taken(executor, first);
  if (!taken) return fail(std::move(taken.error()));
  if (!*taken) return first;
  // The numbered candidates are asked in one statement: a crowded base would otherwise cost
  // a round trip each.
  std::vector<std::string> numbered;
  numbered.reserve(kMostNumberedCandidates - 1);
  for (int n = 2; n <= kMostNumberedCandidates; ++n) {
    const std::string number = std::to_string(n);
    // The base is shortened by the number's length, so the digits survive the limit: 2 costs one
    // character and 1000 costs four. A short base such as "ann" simply becomes "ann2".
    numbered.push_back(cut(base, kAccountNameMaxChars - number.size()) + number);
  }
  auto free = db::first_free_username(executor, numbered);
  if (!free) return fail(std::move(free.error()));
  // The answer is an index into numbered, where index 0 is the name ending in 2.
  if (*free) return std::move(numbered[**free]);
  // Reached when all 1000 names are taken. This random name is not looked up.
  return cut(base, kFallbackBaseChars) + "-" + Uuid::v4().to_string().substr(0, 8);
}

PersonNames derive_person_names(const std::optional<std::string>& given_name,
                                const std::optional<std::string>& family_name,
                                const std::optional<std::string>& display_name,
                                std::string_view email) {
  std::optional<std::string_view> first = trimmed_given(given_name);
  std::optional<std::string_view> last = trimmed_given(family_name);
  // The display name fills only what is missing. Given name "Ann", no family name and display name
  // "Anna Maria Lee" yield "Ann" and "Maria Lee". A single word can supply only the first name.
  if (!first || !last) {
    if (const auto display = trimmed_given(display_name)) {
      const std::size_t blank = first_blank(*display);
      const std::string_view before = text::trim(display->substr(0, blank));
      const std::string_view after =
          blank == std::string_view::npos ? std::string_view() : text::trim(display->substr(blank));
      if (!first && !before.empty()) first = before;
      if (!last && !after.empty()) last = after;
    }
  }
  if (!first) {
    const std::string_view local = text::trim(local_part(email));
    if (!local.empty()) first = local;
  }
  // Until here the names are views into the arguments; cut makes the copies. A hyphen stands in
  // for a missing part, so neither name is empty.
  return PersonNames{
      .first_name = cut(first.value_or("-"), kAccountNameMaxChars),
      .last_name = cut(last.value_or("-"), kAccountNameMaxChars),
  };
}

}  // namespace quorvel::logic
