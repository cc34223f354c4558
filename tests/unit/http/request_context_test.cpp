/*
 * Checks the per-request store that keeps at most one value for each C++ type. Each fixture test
 * builds a RequestContext over the fixture's request and state, writes values with set_extension
 * and reads them back through find_extension, which gives a pointer, or null for a type never set.
 * Small and large helper types take the two storage paths, inside the context's buffer and on the
 * heap, and a counting type shows that the context destroys what it keeps. The layout check at the
 * end needs no context, because it asks about types alone.
 */
#include "http/route.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "logic/access/authenticated_user.hpp"
#include "logic/delivery/sdk_caller.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::http::request_context_test {
namespace {

struct Small {
  int value = 0;
};
// Same layout as Small, so only the type itself can tell the two values apart.
struct AlsoSmall {
  int value = 0;
};
// Larger than the context's own buffer: kept on the heap, found the same way.
struct Large {
  // Sized from the constant, so this type stays too large for the buffer when the buffer grows.
  std::array<char, Extensions::kInlineBytes * 2> bytes{};
  std::string text;
};
// Counts its live copies, to show every kept value is destroyed exactly once.
struct Counted {
  // The parameter hides the member and is null once moved from, so the count must go through
  // this->live.
  explicit Counted(std::shared_ptr<int> live) : live(std::move(live)) { ++*this->live; }
  // Copies the pointer instead of moving it: the moved-from object is still destroyed later, and
  // its destructor needs a live counter to decrement.
  Counted(Counted&& other) noexcept : live(other.live) { ++*live; }
  // The count stays as it is, since both objects exist before and after an assignment.
  Counted& operator=(Counted&& other) noexcept {
    live = other.live;
    return *this;
  }
  ~Counted() { --*live; }
  std::shared_ptr<int> live;
};

class RequestContextExtensions : public ::testing::Test {
 protected:
  Request request_;
  app::AppState state_;
};

TEST_F(RequestContextExtensions, KeepsOneValuePerTypeAndFindsOnlyWhatWasSet) {
  RequestContext ctx(request_, state_);
  EXPECT_EQ(ctx.find_extension<Small>(), nullptr);

  ctx.set_extension(Small{.value = 1});
  ctx.set_extension(AlsoSmall{.value = 2});
  ctx.set_extension(logic::SdkCaller{.environment_text = "env", .browser_origin = "https://a"});
  ctx.set_extension(logic::AuthenticatedUser{.username = "ann", .roles = {"Admin", "Viewer"}});
  Large large;
  large.bytes[0] = 'x';
  large.text = std::string(100, 'y');
  ctx.set_extension(large);

  ASSERT_NE(ctx.find_extension<Small>(), nullptr);
  EXPECT_EQ(ctx.find_extension<Small>()->value, 1);
  ASSERT_NE(ctx.find_extension<AlsoSmall>(), nullptr);
  EXPECT_EQ(ctx.find_extension<AlsoSmall>()->value, 2);
  ASSERT_NE(ctx.find_extension<logic::SdkCaller>(), nullptr);
  EXPECT_EQ(ctx.find_extension<logic::SdkCaller>()->browser_origin, "https://a");
  ASSERT_NE(ctx.find_extension<logic::AuthenticatedUser>(), nullptr);
  EXPECT_EQ(ctx.find_extension<logic::AuthenticatedUser>()->roles,
            (std::vector<std::string>{"Admin", "Viewer"}));
  ASSERT_NE(ctx.find_extension<Large>(), nullptr);
  EXPECT_EQ(ctx.find_extension<Large>()->bytes[0], 'x');
  EXPECT_EQ(ctx.find_extension<Large>()->text, std::string(100, 'y'));
  // Small holds an int, yet lookup goes by the exact type that was set.
  EXPECT_EQ(ctx.find_extension<int>(), nullptr);
}

TEST_F(RequestContextExtensions, SettingATypeAgainReplacesItsValue) {
  RequestContext ctx(request_, state_);
  ctx.set_extension(logic::AuthenticatedUser{.username = "first"});
  const auto* kept = ctx.find_extension<logic::AuthenticatedUser>();
  ctx.set_extension(Small{.value = 7});
  ctx.set_extension(logic::AuthenticatedUser{.username = "second"});
  ASSERT_NE(ctx.find_extension<logic::AuthenticatedUser>(), nullptr);
  EXPECT_EQ(ctx.find_extension<logic::AuthenticatedUser>()->username, "second");
  // Replacement reuses the same storage, so a pointer taken before it still points at the current
  // value, even with another type set in between.
  EXPECT_EQ(ctx.find_extension<logic::AuthenticatedUser>(), kept);
  EXPECT_EQ(ctx.find_extension<Small>()->value, 7);
}

TEST_F(RequestContextExtensions, DestroysEveryKeptValueOnceWhetherInsideOrOnTheHeap) {
  auto live = std::make_shared<int>(0);
  {
    RequestContext ctx(request_, state_);
    ctx.set_extension(Counted(live));
    ctx.set_extension(Counted(live));  // replaces: still one kept
    ctx.set_extension(Large{.text = std::string(200, 'z')});  // beyond the inline buffer
    EXPECT_EQ(*live, 1);
  }
  // A value left undestroyed would leave the count above zero, and one destroyed twice would push
  // it below.
  EXPECT_EQ(*live, 0);
}

TEST(RequestContextExtensionsLayout, KeepsTheCallerRecordsInline) {
  EXPECT_TRUE(RequestContext::keeps_extension_inline<logic::AuthenticatedUser>());
  EXPECT_TRUE(RequestContext::keeps_extension_inline<logic::SdkCaller>());
  EXPECT_FALSE(RequestContext::keeps_extension_inline<Large>());
}

}  // namespace
}  // namespace quorvel::http::request_context_test
