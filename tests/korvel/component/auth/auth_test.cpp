/*
 * Checks password lookup in a fixed user list, and the shared authenticator that accepts everyone.
 */
#include <gtest/gtest.h>

#include "korvel/component/auth/auth.h"

namespace korvel::auth {
namespace {

TEST(Auth, InMemory) {
  EXPECT_EQ(NewAuthenticator({}), nullptr);
  auto a = NewAuthenticator({{"alice", "one"}, {"bob", ""}, {"alice", "two"}});
  ASSERT_NE(a, nullptr);
  // The list is returned as given, duplicates included, although only the last password for a name
  // is accepted.
  EXPECT_EQ(a->Users(), (std::vector<std::string>{"alice", "bob", "alice"}));
  EXPECT_TRUE(a->Verify("alice", "two"));
  EXPECT_FALSE(a->Verify("alice", "one"));  // replaced by the later entry
  EXPECT_FALSE(a->Verify("alice", "tw"));
  EXPECT_FALSE(a->Verify("alice", "twoo"));
  // The NUL counts as part of the password, so the comparison must not stop at it.
  EXPECT_FALSE(a->Verify("alice", std::string("two\0", 4)));
  EXPECT_TRUE(a->Verify("bob", ""));
  EXPECT_FALSE(a->Verify("Alice", "two"));
  EXPECT_FALSE(a->Verify("carol", ""));
  EXPECT_FALSE(a->Verify("", ""));
}

TEST(Auth, AlwaysValid) {
  EXPECT_EQ(AlwaysValid(), AlwaysValid());
  EXPECT_TRUE(AlwaysValid()->Verify("anyone", "anything"));
  EXPECT_TRUE(AlwaysValid()->Users().empty());
}

}  // namespace
}  // namespace korvel::auth
