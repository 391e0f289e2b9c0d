// The HTTP and TLS parsers over tables of requests and hellos, each case naming the text it must give.
#include <gtest/gtest.h>

#include "korvel/component/sniffer/sniffer.h"
#include "tests/korvel/component/sniffer/hello.h"

namespace korvel::sniffer {
namespace {

using testing::clientHello;
using testing::helloShape;
using testing::tlsRecord;

// Feeds the parsing functions bytes held in memory and compares what they return, with no
// connection or dispatcher involved. outcome() folds a Result into one string, "ok " and the name
// or "err " and the message, so a table row can expect success or failure with a plain comparison.
// The hellos come from one builder and are then altered in a single respect. The message matters
// as much as the failure itself, since it separates input that may still become valid with more
// bytes from input that never will.
std::string outcome(const Result<std::string>& r) { return r ? "ok " + *r : "err " + r.error().Text(); }

// A view, not a copy: the string must outlive the result, as the table rows do here.
Bytes bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(SniffHTTP, Table) {
  struct tc {
    std::string in, want;
  };
  // The name is lowercased and loses its port. A method is matched as a prefix, so GETX passes as
  // GET, while "ge" might still become one and asks for more. "[name]" passes here, though
  // IsValidDomain refuses it.
  const tc cases[] = {
      {"GET / HTTP/1.1\r\nHost: Www.X.Test:8080\r\n\r\n", "ok www.x.test"},
      {"post /a HTTP/1.1\r\nUser-Agent: c\r\nhOsT:x.test\r\n\r\n", "ok x.test"},
      {"OPTIONS * HTTP/1.1\r\nHost: x.test\r\n\r\n", "ok x.test"},
      {"GETX / HTTP/1.1\r\nHost: x.test\r\n\r\n", "ok x.test"},
      {"ge", "err not enough information for making a decision"},
      {"pos", "err not enough information for making a decision"},
      {"abcdefg", "err not an HTTP method"},
      {"abcd", "err not enough information for making a decision"},  // shorter than "delete", tried in turn
      {"GET / HTTP/1.1\r\nHost: 10.0.0.1:80\r\n\r\n", "err host is ip"},
      {"GET / HTTP/1.1\r\nHost: [::1]:443\r\n\r\n", "err host is ip"},
      {"GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n", "err host is ip"},
      {"GET / HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n", "err host is ip"},
      {"GET / HTTP/1.1\r\nHost: ::1\r\n\r\n", "err address ::1: too many colons in address"},
      {"GET / HTTP/1.1\r\nHost: [name]\r\n\r\n", "ok [name]"},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", "err not enough information for making a decision"},
      {"GET / HTTP/1.1\n\nHost: x.test\n", "err not enough information for making a decision"},
      {"GET / HTTP/1.1\r\nHost : x.test\r\n\r\n", "err not enough information for making a decision"},
      {"GET / HTTP/1.1\r\nHost: first.test\r\nHost: second.test\r\n\r\n", "ok first.test"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(SniffHTTP(bytesOf(c.in))), c.want) << c.in;
}

TEST(SniffTLS, Table) {
  auto good = tlsRecord(clientHello());
  auto noSni = tlsRecord(clientHello({.withSni = false}));
  auto trailingDot = tlsRecord(clientHello({.sni = "x.test."}));
  // The builder writes three cipher bytes to match the length, so the fields still line up and
  // only the odd count is wrong: a suite takes two bytes.
  auto oddCiphers = tlsRecord(clientHello({.cipherLen = 3}));
  auto empty = tlsRecord(clientHello({.sni = ""}));
  auto notThree = good;
  notThree[1] = 2;
  // The tail is a complete second record with one byte of content; the parser must stop at the
  // length of the first.
  auto withTail = good;
  withTail.insert(withTail.end(), {23, 3, 3, 0, 1, 0});
  std::vector<uint8_t> partial = {22, 3, 1, 0x02, 0x00};  // announces 512 bytes
  partial.resize(100, 0);
  auto badExtLen = good;
  badExtLen.push_back(0);
  // The record length must grow with the added byte. Otherwise that byte would just follow the
  // record, as in withTail, and the hello would still be accepted.
  badExtLen[3] = static_cast<uint8_t>((badExtLen.size() - 5) >> 8);
  badExtLen[4] = static_cast<uint8_t>(badExtLen.size() - 5);

  struct tc {
    const char* name;
    std::vector<uint8_t> in;
    std::string want;
  };
  const tc cases[] = {
      {"good", good, "ok x.test"},
      {"record followed by more", withTail, "ok x.test"},
      {"no server_name", noSni, "err not TLS header"},
      {"trailing dot", trailingDot, "err not client hello"},
      {"odd cipher-suite length", oddCiphers, "err not client hello"},
      {"empty host_name", empty, "ok "},
      {"version major not 3", notThree, "err not TLS header"},
      {"four bytes", {22, 3, 1, 0}, "err not enough information for making a decision"},
      {"512-byte record, 100 present", partial,
       "err not enough information for making a decision, need at least length: 517"},
      {"extensions length off by one", badExtLen, "err not client hello"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(SniffTLS(c.in)), c.want) << c.name;

  // The length asked for is the 5-byte header plus the announced 512. Such an error still matches
  // ErrNoClue, so callers can test for that first; the plain ErrNoClue carries no length.
  auto need = SniffTLS(partial);
  ASSERT_FALSE(need);
  EXPECT_EQ(NeededLength(need.error()), 517u);
  EXPECT_TRUE(need.error().Is(ErrNoClue()));
  EXPECT_FALSE(NeededLength(ErrNoClue()));
}

TEST(ReadClientHello, EveryTruncationFailsWithoutReadingPastTheEnd) {
  // The default hello has 103 bytes, so n runs from 0 to 102. The full message succeeds at the
  // end, which shows that the cuts caused the failures.
  auto m = clientHello();
  for (size_t n = 0; n < m.size(); ++n) {
    auto r = ReadClientHello(Bytes(m.data(), n));
    EXPECT_FALSE(r) << n;
  }
  EXPECT_EQ(outcome(ReadClientHello(m)), "ok x.test");
}

TEST(NewSniffer, DefaultPortsAndNetworks) {
  struct tc {
    Type t;
    std::string_view proto;
    constant::NetWork net;
    uint16_t port;
  };
  for (auto c : {tc{Type::TLS, "tls", constant::NetWork::TCP, 443}, tc{Type::HTTP, "http1", constant::NetWork::TCP, 80},
                 tc{Type::QUIC, "quic", constant::NetWork::UDP, 443}}) {
    auto s = NewSniffer(c.t, false, {});
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->Protocol(), c.proto);
    EXPECT_EQ((*s)->SupportNetwork(), c.net);
    EXPECT_TRUE((*s)->SupportPort(c.port));
    EXPECT_FALSE((*s)->SupportPort(8443)) << "an empty list is the default port, not every port";
  }
  auto ranged = NewSniffer(Type::TLS, false, {utils::Range<uint16_t>(8000, 8443)});
  EXPECT_TRUE((*ranged)->SupportPort(8443));
  // A given list replaces the default port rather than adding to it.
  EXPECT_FALSE((*ranged)->SupportPort(443));
  auto unknown = NewSniffer(static_cast<Type>(7), false, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unsupported sniffer");
}

}  // namespace
}  // namespace korvel::sniffer
