// How an account made from an identity provider's data is named: its user name, unique without
// regard to letter case, and its first and last names. SSO sign-in and SCIM provisioning make
// accounts alike, so both go through these rules. Lengths count characters, and a cut never
// splits one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "database/executor.hpp"

namespace quorvel::logic {

// The most characters of a user name, a first name or a last name.
inline constexpr std::size_t kAccountNameMaxChars = 100;

// The preferred name without blanks and control characters; when that leaves nothing, the
// e-mail's part before its first "@" (all of it without "@") cleaned alike; else "user". Cut to
// 100 characters.
std::string username_base_from_email(const std::optional<std::string>& preferred,
                                     std::string_view email);

// The first free user name of: the base, then the base followed by 2, 3, ... 1000, cut so that
// the whole stays within 100 characters. With all of those taken, the base cut to 91
// characters, "-" and 8 hexadecimal digits of a random UUID, unchecked: the insert's unique key
// is the final guard, here as against a concurrent sign-in taking the same free name.
Result<std::string> unique_username_candidate(db::Executor& executor, std::string_view base);

struct PersonNames {
  std::string first_name;
  std::string last_name;
  bool operator==(const PersonNames&) const = default;
};

// The trimmed given and family names; what is missing comes from the display name split at its
// first blank; a first name still missing is the e-mail's part before its first "@", trimmed;
// whatever is still missing or empty is "-". Each cut to 100 characters.
PersonNames derive_person_names(const std::optional<std::string>& given_name,
                                const std::optional<std::string>& family_name,
                                const std::optional<std::string>& display_name,
                                std::string_view email);

}  // namespace quorvel::logic
