/*
 * Checks that an error keeps its identity and its timeout mark when Errorf wraps it, and that
 * Sprintf prints each verb in an exact form. Wrapping with %w adds text around an error while Is
 * still finds the one inside.
 */
#include <gtest/gtest.h>

#include "korvel/common/base/error.h"
#include "korvel/common/base/format.h"

namespace korvel {
namespace {

TEST(Error, WrapKeepsIdentityAndText) {
  Error base("intRanges error");
  // The text is copied into the new error, but Is goes by identity, so a second error made from
  // the same words does not match.
  Error e = Errorf("%w, too many ranges to use, maximum support %d ranges", base, 28);
  EXPECT_EQ(e.Text(), "intRanges error, too many ranges to use, maximum support 28 ranges");
  EXPECT_TRUE(e.Is(base));
  EXPECT_FALSE(e.Is(Error("intRanges error")));  // same text, other identity
  Error outer = Errorf("parse DSCP rule fail: %w", e);
  EXPECT_TRUE(outer.Is(base));
  EXPECT_FALSE(Error().Is(base));
  EXPECT_FALSE(static_cast<bool>(Error()));
}

TEST(Error, SentinelsAndTimeout) {
  EXPECT_EQ(ErrTimeout().Text(), "i/o timeout");
  EXPECT_TRUE(ErrTimeout().Timeout());
  EXPECT_FALSE(ErrEOF().Timeout());
  Error wrapped = Errorf("read: %w", ErrTimeout());
  EXPECT_TRUE(wrapped.Timeout());
  EXPECT_TRUE(wrapped.Is(ErrTimeout()));
  // Both wrapped errors are kept, so Is finds the second as well as the first.
  Error joined = Errorf("%w, %w", Error("a"), ErrEOF());
  EXPECT_EQ(joined.Text(), "a, EOF");
  EXPECT_TRUE(joined.Is(ErrEOF()));
  EXPECT_EQ(ErrorFromErrno(ECONNREFUSED).Text(), "connection refused");
  EXPECT_EQ(ErrorFromErrno(ECONNREFUSED).Code(), ECONNREFUSED);
}

struct Named {
  std::string String() const { return "named"; }
};

TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  };
  // The width counts the sign: -42 with %05d becomes -0042, the zeros going after the minus. A
  // missing argument leaves a marker in the text instead of failing. With %q, valid UTF-8 stays
  // readable, while control characters and invalid bytes are escaped.
  const Case cases[] = {
      {Sprintf("%s(%s, uid=%d)", "1.2.3.4:5", "curl", 1000u), "1.2.3.4:5(curl, uid=1000)"},
      {Sprintf("%v-%v", 1, uint64_t{18446744073709551615ull}), "1-18446744073709551615"},
      {Sprintf("%q", "a\"b\n\x01"), "\"a\\\"b\\n\\x01\""},
      {Sprintf("%x %X %02x", 255, 255, 5), "ff FF 05"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%.2f %v %v", 3.14159, 2.5, true), "3.14 2.5 true"},
      {Sprintf("%v %s", Named{}, Error()), "named <nil>"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%q", "日本"), "\"日本\""},
      {Sprintf("%q", std::string("\xff")), "\"\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace korvel
