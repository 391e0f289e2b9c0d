/*
 * Checks how randomised HTTP request heads are built and read back, plus the small helpers for
 * method prefixes, host names and path roots. Most head checks pass wire text through a scripted
 * connection and a buffered reader into ConsumeHeader, then compare the returned bytes and error.
 * The round-trip test also splits each head into lines and looks the values up in the header's own
 * tables. Each test builds its own inputs, so their order doesn't matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "korvel/transport/sudoku/obfs/httpmask/httpmask.h"
#include "tests/korvel/transport/sudoku/mem_conn.h"

using namespace korvel::sudoku::httpmask;
using namespace sudokutest;

namespace {

// Reads arrive in pieces of at most 700 bytes, so a longer head has to be assembled from several
// reads. When `rest` is given, it receives everything after the head.
std::pair<std::string, korvel::Error> consume(const std::string& wire, size_t readerSize = 4096,
                                              std::string* rest = nullptr) {
  auto src = std::make_shared<memConn>(Bytes(wire.begin(), wire.end()), 700);
  korvel::net::BufReader r(src, readerSize);
  auto [got, err] = await(ConsumeHeader(r));
  if (rest) {
    // The reader may have buffered bytes beyond the head. These come first in `rest`, before what
    // the source still holds, or the tail would be lost or out of order.
    auto un = r.Unread();
    rest->assign(reinterpret_cast<const char*>(un.data()), un.size());
    auto [more, e2] = readAll(*src, 4096);
    rest->append(more.begin(), more.end());
  }
  return {std::string(got.begin(), got.end()), err};
}

// getline drops the "\n" but keeps the "\r", so a head ending in "\r\n\r\n" yields a last entry of
// just "\r".
std::vector<std::string> lines(const std::string& head) {
  std::vector<std::string> out;
  std::istringstream in(head);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

template <size_t N>
bool inTable(const std::array<std::string_view, N>& t, std::string_view v) {
  return std::find(t.begin(), t.end(), v) != t.end();
}

}  // namespace

TEST(SudokuHttpMask, RandomHeadsAreConsumedExactly) {
  int uploads = 0;
  for (int i = 0; i < 1000; ++i) {
    std::string head = buildRandomRequestHeader("example.com:8443", "cdn");
    std::string rest;
    auto [got, err] = consume(head + "\x41\x42stream", 4096, &rest);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(got, head);
    ASSERT_EQ(rest, "\x41\x42stream");

    auto ls = lines(head);
    ASSERT_GE(ls.size(), 10u);
    for (size_t k = 0; k < ls.size(); ++k) ASSERT_TRUE(ls[k].ends_with("\r")) << k;
    std::string first = ls[0];
    bool post = first.starts_with("POST /cdn/");
    ASSERT_TRUE(post || first.starts_with("GET /cdn/")) << first;
    std::string path = first.substr(first.find(' ') + 1);
    // Cuts off the four characters of "/cdn" and stops at the space: "/cdn/ws ..." has its space
    // at 7, so three characters remain, "/ws".
    path = path.substr(4, path.find(' ') - 4);
    EXPECT_TRUE(inTable(maskPaths, path)) << path;
    EXPECT_EQ(ls[1], "Host: example.com:8443\r");
    // 12 is the length of "User-Agent: "; the 13 taken off the size also drops the trailing "\r".
    // The two similar lookups below follow the same pattern.
    EXPECT_TRUE(inTable(userAgents, ls[2].substr(12, ls[2].size() - 13)));
    EXPECT_TRUE(inTable(acceptLanguages, ls[4].substr(17, ls[4].size() - 18)));
    EXPECT_EQ(ls[6], "Connection: keep-alive\r");
    EXPECT_EQ(ls.back(), "\r");
    if (post) {
      ++uploads;
      EXPECT_TRUE(inTable(contentTypes, ls[9].substr(14, ls[9].size() - 15)));
      ASSERT_TRUE(ls[10].starts_with("Content-Length: "));
      long n = std::stol(ls[10].substr(16));
      EXPECT_GE(n, 4096);
      EXPECT_LE(n, 10485760);
      // Optional headers may follow the length, or none at all; the bound leaves out the closing
      // blank line.
      for (size_t k = 11; k + 1 < ls.size(); ++k) {
        EXPECT_TRUE(ls[k] == "X-Requested-With: XMLHttpRequest\r" || ls[k] == "Referer: https://example.com/\r")
            << ls[k];
      }
    } else {
      EXPECT_EQ(ls[9], "Upgrade: websocket\r");
      EXPECT_EQ(ls[10], "Connection: Upgrade\r");
      ASSERT_TRUE(ls[12].starts_with("Sec-WebSocket-Key: "));
      // 19 for the header name, colon and space, 24 for the base64 of a 16-byte key, 1 for the
      // "\r".
      EXPECT_EQ(ls[12].size(), 19u + 24 + 1);
      EXPECT_EQ(ls[13], "Origin: https://example.com\r");
    }
  }
  // The method varies at random, so the count is held to a band around 800 in 1000, not an exact
  // figure.
  EXPECT_GT(uploads, 700);
  EXPECT_LT(uploads, 900);
}

TEST(SudokuHttpMask, HeadLeavesInOneWrite) {
  memConn c;
  ASSERT_FALSE(await(WriteRandomRequestHeaderWithPathRoot(c, "[::1]:443", "")));
  // memConn records one entry per Write call, so a head sent in pieces would show up here.
  ASSERT_EQ(c.writes.size(), 1u);
  std::string head(c.writes[0].begin(), c.writes[0].end());
  EXPECT_TRUE(head.ends_with("\r\n\r\n"));
  EXPECT_NE(head.find("Host: [::1]:443\r\n"), std::string::npos);
}

TEST(SudokuHttpMask, ConsumeHeaderEdges) {
  // Bare "\n" line ends are accepted too, and come back unchanged.
  auto [got, err] = consume("PUT /x HTTP/1.1\nHost: a\n\nrest");
  EXPECT_FALSE(err);
  EXPECT_EQ(got, "PUT /x HTTP/1.1\nHost: a\n\n");

  for (std::string bad : {"get / HTTP/1.1\r\n\r\n", "CONNECT a:443 HTTP/1.1\r\n\r\n"}) {
    std::tie(got, err) = consume(bad);
    std::string line = bad.substr(0, bad.find('\r'));
    EXPECT_EQ(err.Text(), "invalid method or garbage: " + line);
    // Rejection happens at the first line: the blank line after it isn't part of the returned
    // bytes.
    EXPECT_EQ(got, line + "\r\n");
  }
  // Cut short: everything read so far and the end of stream.
  std::tie(got, err) = consume("GET / HTTP/1.1\r\nHost: a");
  EXPECT_EQ(got, "GET / HTTP/1.1\r\nHost: a");
  EXPECT_TRUE(err.Is(korvel::ErrEOF()));
  // One line longer than the reader's buffer.
  std::tie(got, err) = consume("GET / HTTP/1.1\r\nX: " + std::string(5000, 'a') + "\r\n\r\n");
  // The long line is 5,005 bytes with its line end, against the default buffer of 4,096.
  EXPECT_TRUE(err.Is(korvel::net::ErrBufferFull()));
  // Many short lines: the head as a whole is bounded.
  std::string huge = "POST / HTTP/1.1\r\n";
  while (huge.size() < 40000) huge += "X-Pad: " + std::string(90, 'p') + "\r\n";
  std::tie(got, err) = consume(huge + "\r\n");
  EXPECT_EQ(err.Text(), "http header too large");
  // The bytes returned include those that crossed the limit. Each padding line is 99 bytes, so the
  // overshoot stays small.
  EXPECT_GT(got.size(), kMaxHeaderBytes);
  EXPECT_LT(got.size(), kMaxHeaderBytes + 200);
}

TEST(SudokuHttpMask, RequestStartAndHostTrim) {
  // Only an exact four-byte prefix matches: "GET" is too short and "POST " too long.
  for (auto [in, want] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"GET ", true}, {"POST", true}, {"HEAD", true}, {"PUT ", true}, {"OPTI", true}, {"PATC", true},
           {"DELE", true}, {"CONN", false}, {"GET", false}, {"POST ", false}, {"get ", false}, {"", false}}) {
    EXPECT_EQ(LooksLikeHTTPRequestStart(in), want) << in;
  }
  // Brackets go along with the port, while a bare "::1" isn't mistaken for host and port. With no
  // host before the colon, the input is returned as is.
  for (auto [in, want] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"example.com:443", "example.com"}, {"[::1]:8443", "::1"}, {"example.com", "example.com"},
           {"::1", "::1"}, {"", ""}, {":443", ":443"}}) {
    EXPECT_EQ(trimPortForHost(in), want) << in;
  }
}

TEST(SudokuHttpMask, PathRoots) {
  // Outer spaces and slashes are trimmed, but an inner slash or a dot rejects the whole root,
  // giving "".
  for (auto [in, want] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"cdn", "/cdn"}, {"  /cdn/ ", "/cdn"}, {"//cdn//", "/cdn"}, {"a-b_9", "/a-b_9"}, {"", ""}, {"/", ""},
           {"cdn/x", ""}, {"cdn.x", ""}}) {
    EXPECT_EQ(normalizePathRoot(in), want) << in;
  }
  EXPECT_EQ(joinPathRoot("cdn", "stream"), "/cdn/stream");
  EXPECT_EQ(joinPathRoot("cdn", "/stream"), "/cdn/stream");
  EXPECT_EQ(joinPathRoot("", "/ws"), "/ws");
  EXPECT_EQ(joinPathRoot("cdn", ""), "/cdn");
  using stripped = std::pair<std::string, bool>;
  // The root must match a whole path segment with something after it, so "/cdnx/session" and
  // "/cdn" both fail.
  EXPECT_EQ(stripPathRoot("cdn", "/cdn/session"), stripped("/session", true));
  EXPECT_EQ(stripPathRoot("cdn", "/cdnx/session"), stripped("", false));
  EXPECT_EQ(stripPathRoot("cdn", "/cdn"), stripped("", false));
  EXPECT_EQ(stripPathRoot("", "/x"), stripped("/x", true));
}
