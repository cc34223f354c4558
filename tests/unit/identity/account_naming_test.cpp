// The naming rules of accounts made from an identity provider's data: the user name base and
// the first and last names, with their fallbacks and character-safe cuts.
#include "logic/identity/account_naming.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/text.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::account_naming_test {
namespace {

using logic::PersonNames;

// Blanks are dropped inside the text as well as at its ends, including Unicode ones such as the
// no-break space and the em space. The literal is split after \x01 because a hex escape takes
// every hex digit that follows and would swallow the "e".
TEST(AccountNamingTest, StrippingDropsEveryBlankAndControlCharacter) {
  EXPECT_EQ(text::strip_blank_and_control(" a\tb\u00a0c\u2003d\x01" "e\u0085f\x7f "), "abcdef");
  EXPECT_EQ(text::strip_blank_and_control("J\u00f6rg \u6f22\u5b57"), "J\u00f6rg\u6f22\u5b57");
  EXPECT_EQ(text::strip_blank_and_control(" \n\t"), "");
}

TEST(AccountNamingTest, TheUsernameBaseFallsBackFromThePreferredNameToTheEmail) {
  struct Case {
    std::string name;
    std::optional<std::string> preferred;
    std::string email;
    std::string base;
  };
  // The last row has 101 characters in 103 bytes. The cut counts characters, so it keeps 99
  // letters and one whole two-byte "é".
  const std::vector<Case> cases = {
      {"preferred name without its blanks", "  j  doe ", "x@example.com", "jdoe"},
      {"preferred name of blanks", "   ", "mary.ann@example.com", "mary.ann"},
      {"preferred name of control characters", "\x01\x02", "bob@example.com", "bob"},
      {"no preferred name", std::nullopt, "b o b@x@example.com", "bob"},
      {"e-mail starting with @", "", "@example.com", "user"},
      {"e-mail without @", std::nullopt, "plain", "plain"},
      {"cut to 100 characters", std::string(99, 'a') + "\u00e9\u00e9", "x@example.com",
       std::string(99, 'a') + "\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logic::username_base_from_email(c.preferred, c.email), c.base);
  }
}

// Each name is looked up separately, and a blank claim counts as missing. The display name is
// split after its first word, so "Anna  Maria   Berg" gives "Anna" and "Maria   Berg" with the
// inner blanks kept. The e-mail's local part can supply only the first name; a last name that is
// still missing becomes "-".
TEST(AccountNamingTest, PersonNamesComeFromTheClaimsThenTheDisplayNameThenTheEmail) {
  struct Case {
    std::string name;
    std::optional<std::string> given;
    std::optional<std::string> family;
    std::optional<std::string> display;
    std::string email;
    PersonNames names;
  };
  // With a given name present, "Other Family" supplies just "Family", while "Single" has no second
  // word and leaves "-". In the last row both claims have 101 characters and lose their final one.
  const std::vector<Case> cases = {
      {"given and family trimmed", " Jane ", "\tDoe ", "Ignored Name", "j@x.com", {"Jane", "Doe"}},
      {"display name of three words", std::nullopt, std::nullopt, "  Anna  Maria   Berg ",
       "a@x.com", {"Anna", "Maria   Berg"}},
      {"display name fills only what is missing", "Given", std::nullopt, "Other Family",
       "g@x.com", {"Given", "Family"}},
      {"one-word display name and a given name", "Given", std::nullopt, "Single", "g@x.com",
       {"Given", "-"}},
      {"blank claims count as missing", "  ", " ", std::nullopt, " local @x.com",
       {"local", "-"}},
      {"no names at all", std::nullopt, std::nullopt, std::nullopt, "first.last@x.com",
       {"first.last", "-"}},
      {"e-mail starting with @", std::nullopt, std::nullopt, std::nullopt, "@x.com", {"-", "-"}},
      {"cut to 100 characters", std::string(101, 'g'), std::string(100, 'f') + "\u00fc",
       std::nullopt, "x@x.com", {std::string(100, 'g'), std::string(100, 'f')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logic::derive_person_names(c.given, c.family, c.display, c.email), c.names);
  }
}

}  // namespace
}  // namespace quorvel::testing::account_naming_test
