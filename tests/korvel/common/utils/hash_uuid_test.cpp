/*
 * Covers three kinds of identifier: the MD5-based HashType with its text and binary forms, the
 * 64-bit MapHash with its byte form GlobalID, and UUIDs of version 4 and 5. Fixed digests are
 * compared where the algorithm determines them; MapHash is only compared with itself within one
 * run.
 */
#include <gtest/gtest.h>

#include <set>

#include "korvel/common/utils/hash.h"
#include "korvel/common/utils/maphash.h"
#include "korvel/common/utils/uuid.h"

namespace korvel::utils {
namespace {

TEST(HashType, DigestAndTextForms) {
  auto h = MakeHash("hello");
  EXPECT_EQ(h.String(), "5d41402abc4b2a76b9719d911017c592");  // RFC 1321 MD5
  EXPECT_EQ(h.MarshalText(), h.String());
  EXPECT_TRUE(h.IsValid());
  EXPECT_FALSE(HashType{}.IsValid());
  EXPECT_EQ(HashType::Len(), 16);

  HashType u;
  // A false result means no error. Upper-case digits are accepted, and String gives them back in
  // lower case.
  EXPECT_FALSE(u.UnmarshalText("5D41402ABC4B2A76B9719D911017C592"));
  EXPECT_TRUE(u.Equal(h));
  EXPECT_EQ(u.String(), "5d41402abc4b2a76b9719d911017c592");

  HashType kept = h;
  for (std::string bad : {std::string(31, 'a'), std::string(34, 'a'), std::string(30, 'a')}) {
    EXPECT_EQ(kept.UnmarshalText(bad).Text(), "invalid hash length") << bad.size();
  }
  // 33 characters pass the length check but fail to decode; the value is untouched.
  EXPECT_TRUE(kept.UnmarshalText(std::string(33, 'a')));
  // The length of 32 is right, but "z" is not a hex digit, so decoding fails. The next line checks
  // that none of the refused texts changed the value.
  EXPECT_TRUE(kept.UnmarshalText("zz41402abc4b2a76b9719d911017c592"));
  EXPECT_EQ(kept, h);

  auto bin = h.MarshalBinary();
  HashType b;
  EXPECT_FALSE(b.UnmarshalBinary(bin));
  EXPECT_EQ(b, h);
  // Dropping one byte leaves 15 of the 16, which must be refused without altering b.
  bin.pop_back();
  EXPECT_EQ(b.UnmarshalBinary(bin).Text(), "invalid hash length");
  EXPECT_EQ(b, h);
}

TEST(MapHash, StableWithinRunAndSpread) {
  EXPECT_EQ(MapHash("10.0.0.1:5000"), MapHash("10.0.0.1:5000"));
  std::set<uint64_t> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(MapHash("10.0.0.1:" + std::to_string(i)));
  EXPECT_EQ(seen.size(), 1000u);
  auto id = GlobalID("x");
  uint64_t h = MapHash("x"), back = 0;
  // Rebuilds the number from byte 7 down to byte 0, so id[0] must hold the lowest eight bits. The
  // counter is signed because the loop ends at -1.
  for (int i = 7; i >= 0; --i) back = back << 8 | id[static_cast<size_t>(i)];
  EXPECT_EQ(back, h);
}

TEST(UUID, V4Bits) {
  auto a = NewUUIDV4(), b = NewUUIDV4();
  EXPECT_NE(a, b);
  // The high half of byte 6 holds the UUID version, and the top two bits of byte 8 hold the
  // variant, binary 10.
  EXPECT_EQ(a.bytes[6] >> 4, 4);
  EXPECT_EQ(a.bytes[8] >> 6, 2);
}

TEST(UUID, MapAcceptsSpellingsAndHashesTheRest) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (std::string s : {canonical, std::string("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"),
                        std::string("6ba7b8109dad11d180b400c04fd430c8"), "{" + canonical + "}",
                        std::string("{6ba7b8109dad11d180b400c04fd430c8}"), "urn:uuid:" + canonical,
                        std::string("urn:uuid:6ba7b8109dad11d180b400c04fd430c8")}) {
    // All seven spellings must be parsed to the same UUID. Hashing any of them would give a
    // different value, because version 5 depends on the exact text.
    EXPECT_EQ(UUIDMap(s).String(), canonical) << s;
  }
  // Version 5 of "alice" under the nil namespace (computed independently).
  EXPECT_EQ(UUIDMap("alice").String(), "ec61d669-fc85-586b-a097-822a49b51e7e");
  EXPECT_EQ(NewUUIDV5(UUID{}, "alice"), UUIDMap("alice"));
  // Malformed texts of an accepted length are hashed.
  for (std::string s : {std::string("6ba7b810x9dad-11d1-80b4-00c04fd430c8"), "[" + canonical + "]",
                        std::string("6ba7b8109dad11d180b400c04fd430cg")}) {
    // Each has an accepted length but one flaw: an "x" in place of a dash, square brackets, or the
    // non-hex digit "g". No error comes back; the full text, brackets included, is the name
    // hashed.
    auto u = UUIDMap(s);
    EXPECT_EQ(u, NewUUIDV5(UUID{}, s)) << s;
    EXPECT_EQ(u.bytes[6] >> 4, 5);
  }
}

}  // namespace
}  // namespace korvel::utils
