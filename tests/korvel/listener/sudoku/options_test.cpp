// The "sudoku" proxy and listener entries as the parsers build them: required keys, ports, padding bounds that
// only a dial refuses, the grouped "httpmask" keys over the top-level ones, metadata a dial refuses, and the
// listeners of a two-port entry.
#include <gtest/gtest.h>

#include "korvel/adapter/outbound/registry.h"
#include "korvel/adapter/outbound/sudoku.h"
#include "korvel/adapter/parser/parser.h"
#include "korvel/common/structure/yaml.h"
#include "korvel/listener/entries/sudoku.h"
#include "korvel/listener/patch/parse.h"
#include "korvel/tunnel/tunnel.h"
#include "tests/support/await.h"
#include "tests/support/ports.h"

namespace korvel::sudokutest {
namespace {

using testsupport::await;

// For literals that are known to convert: the result is dereferenced without a check.
structure::Value yaml(const std::string& text) { return *structure::FromYAML(YAML::Load(text)); }

// The entry through the proxy parser (its errors), then decoded and built directly to look inside.
Result<std::shared_ptr<outbound::Sudoku>> proxy(const std::string& extra) {
  // The text lands inside a YAML flow mapping, so callers pass comma-separated pairs, and quote
  // values such as '::1'.
  const auto entry = yaml("{name: s, type: sudoku, " + extra + "}");
  // Only the error of this parse is used. The entry is decoded a second time below because the
  // tests need the concrete Sudoku type to read baseConfig().
  auto p = adapter::ParseProxy(entry);
  if (!p) return Fail(p.error());
  outbound::SudokuOption o;
  if (auto e = outbound::ProxyDecoder().Decode(entry, &o)) return Fail(e);
  return outbound::NewSudoku(o);
}

TEST(SudokuOptions, ProxyEntriesAndTheirErrors) {
  struct tc {
    // The expected start of the error; empty means that the entry must build.
    std::string extra, err;
  };
  // The ports sit on both sides of the limits: 0 and 65536 are refused, while 65535 gets past the
  // port check and fails only for its missing key.
  for (const auto& c : {tc{"port: 1, key: k", "server is required"},
                        tc{"server: 127.0.0.1, port: 0, key: k", "invalid port: 0"},
                        tc{"server: 127.0.0.1, port: 65536, key: k", "invalid port: 65536"},
                        tc{"server: 127.0.0.1, port: 65535", "key is required"},
                        tc{"server: 127.0.0.1, port: 1, key: k, table-type: nope", "invalid ascii mode: nope"},
                        tc{"server: 127.0.0.1, port: 1, key: k", ""}}) {
    SCOPED_TRACE(c.extra);
    auto p = proxy(c.extra);
    if (c.err.empty()) {
      EXPECT_TRUE(p) << p.error().Text();
      continue;
    }
    ASSERT_FALSE(p);
    // Compares just as many characters as the row gives, so a message may go on with further
    // detail.
    EXPECT_EQ(p.error().Text().substr(0, c.err.size()), c.err);
  }

  // Bounds given together stay as given: the entry builds, and every dial refuses them.
  auto odd = proxy("server: 127.0.0.1, port: 9, key: k, padding-min: 50, padding-max: 20");
  ASSERT_TRUE(odd) << odd.error().Text();
  EXPECT_EQ((*odd)->baseConfig().PaddingMin, 50);
  EXPECT_EQ((*odd)->baseConfig().PaddingMax, 20);
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = IP::V4(127, 0, 0, 1);
  m->DstPort = 80;
  // Dials twice, so that a refusal given only to the first dial would show. The error has to name
  // the padding bounds, which tells it apart from a failed connection to port 9.
  for (int i = 0; i < 2; ++i) {
    auto c = await((*odd)->DialContext(Context::Background(), m));
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().Text().find("padding-max (20) must be >= padding-min (50)"), std::string::npos)
        << c.error().Text();
  }
  // With only the minimum given, the maximum is lifted to meet it: 40 and 40.
  auto lone = proxy("server: 127.0.0.1, port: 9, key: k, padding-min: 40");
  ASSERT_TRUE(lone);
  EXPECT_EQ((*lone)->baseConfig().PaddingMax, 40);

  // Metadata without destination, or with port 0, is refused before any dial.
  auto ok = proxy("server: '::1', port: 9, key: k");
  ASSERT_TRUE(ok);
  // An IPv6 server is written without brackets in the entry and gets them in the address.
  EXPECT_EQ((*ok)->Addr(), "[::1]:9");
  for (auto bad : {std::make_shared<constant::Metadata>(), m}) {
    // The pointer m marks the second case. It is replaced by a copy before the port is cleared, so
    // m itself stays intact, and its valid address leaves port 0 as the only reason to refuse.
    if (bad == m) {
      bad = std::make_shared<constant::Metadata>(*m);
      bad->DstPort = 0;
    }
    auto c = await((*ok)->DialContext(Context::Background(), bad));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), "invalid metadata for sudoku outbound");
  }
}

// Each row gives the top-level and grouped keys together with the configuration that must result.
TEST(SudokuOptions, TheHTTPMaskBlockTakesOverTheTopLevelKeys) {
  struct tc {
    std::string extra;
    bool disabled;
    std::string mode, multiplex, root;
  };
  const std::string base = "server: 127.0.0.1, port: 9, key: k, ";
  // The keys do not all merge alike. A grouped mode without multiplex resets a top-level "on" to
  // "off", yet a grouped multiplex leaves the top-level mode at poll. A path root of nothing but
  // spaces counts as absent, so "top" stays. Note that http-mask and disable have opposite senses:
  // false in the first means true in the second.
  for (const auto& c : {
           tc{"http-mask: false", true, "legacy", "off", ""},
           tc{"http-mask: false, httpmask: {disable: false}", false, "legacy", "off", ""},
           tc{"httpmask: {disable: true}", true, "legacy", "off", ""},
           tc{"http-mask-multiplex: 'on', httpmask: {mode: stream}", false, "stream", "off", ""},
           tc{"http-mask-mode: poll, httpmask: {multiplex: ' auto '}", false, "poll", "auto", ""},
           tc{"path-root: ' top ', httpmask: {path-root: '  '}", false, "legacy", "off", "top"},
           tc{"path-root: top, httpmask: {path-root: ' inner '}", false, "legacy", "off", "inner"},
           tc{"http-mask-multiplex: 'on'", false, "legacy", "on", ""},
       }) {
    SCOPED_TRACE(c.extra);
    auto p = proxy(base + c.extra);
    ASSERT_TRUE(p) << p.error().Text();
    const auto& cfg = (*p)->baseConfig();
    EXPECT_EQ(cfg.DisableHTTPMask, c.disabled);
    EXPECT_EQ(cfg.HTTPMaskMode, c.mode);
    EXPECT_EQ(cfg.HTTPMaskMultiplex, c.multiplex);
    EXPECT_EQ(cfg.HTTPMaskPathRoot, c.root);
  }
}

TEST(SudokuOptions, ListenerEntries) {
  auto noKey = listener::ParseListener(yaml("{name: x, type: sudoku, port: 1}"));
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().Text(), "sudoku inbound requires key");

  const uint16_t p1 = testsupport::lowFreePort(), p2 = testsupport::lowFreePort();
  // The port is a quoted list, which makes one entry listen twice. Fallback and path root carry
  // spaces to show that they are trimmed, and the two modes differ to show that the grouped one
  // wins.
  auto l = listener::ParseListener(yaml("{name: two, type: sudoku, listen: 127.0.0.1, port: '" + std::to_string(p1) +
                                        "," + std::to_string(p2) + "', key: k, fallback: ' 127.0.0.1:80 ', "
                                        "http-mask-mode: legacy, httpmask: {mode: stream, path-root: ' r '}}"));
  ASSERT_TRUE(l) << l.error().Text();
  // The parser returns the general listener type; the cast reaches the server options behind it.
  auto* s = dynamic_cast<listener::entries::Sudoku*>(l->get());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Server().Fallback, "127.0.0.1:80");
  EXPECT_EQ(s->Server().HTTPMaskMode, "stream");
  EXPECT_EQ(s->Server().PathRoot, "r");
  // Checked before Listen, so this address comes from the entry alone. Address() is read once both
  // ports are bound, and must list them in the same order.
  EXPECT_EQ((*l)->RawAddress(), "127.0.0.1:" + std::to_string(p1) + ",127.0.0.1:" + std::to_string(p2));
  // Listen and Close return an error value, so false here means success.
  ASSERT_FALSE((*l)->Listen(::korvel::tunnel::Tunnel()));
  EXPECT_EQ((*l)->Address(), "127.0.0.1:" + std::to_string(p1) + ",127.0.0.1:" + std::to_string(p2));
  EXPECT_FALSE((*l)->Close());

  // Equal compares the whole record.
  auto a = listener::ParseListener(yaml("{name: n, type: sudoku, port: 1, key: k}"));
  auto b = listener::ParseListener(yaml("{name: n, type: sudoku, port: 1, key: other}"));
  ASSERT_TRUE(a && b);
  EXPECT_TRUE((*a)->Config()->Equal(*(*a)->Config()));
  // The two entries differ in nothing but the key, so a comparison that skipped it would call them
  // equal.
  EXPECT_FALSE((*a)->Config()->Equal(*(*b)->Config()));
}

}  // namespace
}  // namespace korvel::sudokutest
