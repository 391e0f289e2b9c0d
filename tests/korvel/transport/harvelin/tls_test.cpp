// TLS on a dialled stream: which variants are refused, the context bounding the handshake, and the stream
// staying the caller's on failure.
#include <gtest/gtest.h>

#include "../../../support/test_certs.h"
#include "fixture.h"
#include "korvel/component/ca/ca.h"
#include "korvel/transport/tls/tls.h"

namespace korvel::tls {
namespace {

using harveltest::await;
using namespace std::chrono_literals;

class watchedConn final : public net::Conn {
 public:
  explicit watchedConn(net::ConnPtr c) : c_(std::move(c)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override { return c_->Read(b); }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    written += b.size();
    return c_->Write(b);
  }
  Error Close() override {
    closed = true;
    return c_->Close();
  }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  std::atomic<size_t> written{0};
  std::atomic<bool> closed{false};

 private:
  net::ConnPtr c_;
};

TEST(StreamTLS, RefusedVariantsSendNothing) {
  struct Case {
    const char* fingerprint;
    bool reality, ech;
    std::string error;
  };
  // An ECH list that cannot be had ends the dial before the handshake.
  ech::Config failing{[](ContextPtr, std::string) -> net::Task<Result<std::vector<uint8_t>>> {
    co_return Fail(Error("no HTTPS record"));
  }};
  for (const Case& c : {Case{"none", true, false, "tls: REALITY needs a browser client hello; set client-fingerprint"},
                        Case{"", true, true, "tls: REALITY needs a browser client hello; set client-fingerprint"},
                        Case{"netscape", true, false, "tls: REALITY needs a browser client hello; set client-fingerprint"},
                        Case{"", false, true, "resolve ECH config error: no HTTPS record"},
                        Case{"chrome", false, true, "resolve ECH config error: no HTTPS record"}}) {
    auto lp = await(net::LoopbackPair());
    auto w = std::make_shared<watchedConn>(lp->first);
    TLSConfig cfg;
    cfg.Host = "localhost";
    cfg.ClientFingerprint = c.fingerprint;
    if (c.reality) cfg.Reality = std::make_shared<RealityConfig>();
    if (c.ech) cfg.ECH = std::make_shared<ECHConfig>(ECHConfig{failing});
    auto r = await(StreamTLSConn(Context::Background(), w, cfg));
    ASSERT_FALSE(r) << c.fingerprint;
    EXPECT_EQ(r.error().Text(), c.error) << c.fingerprint;
    EXPECT_EQ(w->written.load(), 0u) << c.fingerprint;
    EXPECT_FALSE(w->closed.load()) << c.fingerprint;
  }
}

TEST(StreamTLS, StandardClientAgainstTheNode) {
  auto root = testsupport::MakeCert("TLS Test Root", nullptr, true, -1, 30);
  auto leaf = testsupport::MakeCert("localhost", &root, false, -1, 30, "DNS:localhost");
  harveltest::TempDir d("stdtls");
  testsupport::WriteFile(d.file("leaf.pem"), leaf.CertPEM());
  testsupport::WriteFile(d.file("leaf.key"), leaf.KeyPEM());
  harveltest::Node node({"--password", "pw", "--cert", d.file("leaf.pem"), "--key", d.file("leaf.key")});
  ASSERT_TRUE(node.Ready());
  ASSERT_FALSE(ca::AddCertificate(root.CertPEM()));
  auto dial = [&] {
    auto raw = await(net::DialTCP(HostPort(IP::V4(127, 0, 0, 1), node.Port)));
    EXPECT_TRUE(raw);
    return std::make_shared<watchedConn>(*raw);
  };

  // An unknown fingerprint name only warns: the standard client runs.
  TLSConfig cfg;
  cfg.Host = "localhost";
  cfg.ClientFingerprint = "netscape";
  auto ok = await(StreamTLSConn(Context::Background(), dial(), cfg));
  ASSERT_TRUE(ok) << ok.error().Text();
  (*ok)->Close();

  // A browser hello goes through the own engine, with the same check of chain and name.
  for (const char* fp : {"chrome", "firefox", "safari", "randomized"}) {
    TLSConfig browser;
    browser.Host = "localhost";
    browser.ClientFingerprint = fp;
    auto c = await(StreamTLSConn(Context::Background(), dial(), browser));
    ASSERT_TRUE(c) << fp << ": " << c.error().Text();
    (*c)->Close();
    browser.Host = "other.test";
    auto wb = dial();
    auto refused = await(StreamTLSConn(Context::Background(), wb, browser));
    ASSERT_FALSE(refused) << fp;
    EXPECT_EQ(refused.error().Text(), "tls: failed to verify certificate: x509: hostname mismatch") << fp;
    EXPECT_FALSE(wb->closed.load()) << fp;
    wb->Close();
  }

  // A wrong name fails the check, and the stream is left to the caller.
  cfg.Host = "other.test";
  auto w = dial();
  auto bad = await(StreamTLSConn(Context::Background(), w, cfg));
  ASSERT_FALSE(bad);
  EXPECT_FALSE(w->closed.load());
  w->Close();

  // A pin replaces the chain check: the leaf's own fingerprint passes even for an untrusted root.
  ca::ResetCertificate();
  TLSConfig pinned;
  pinned.Host = "localhost";
  pinned.FingerPrint = ca::CalculateFingerprint(leaf.DER());
  auto pin = await(StreamTLSConn(Context::Background(), dial(), pinned));
  EXPECT_TRUE(pin) << pin.error().Text();
  if (pin) (*pin)->Close();
  // The same through a browser hello; another leaf's pin fails.
  pinned.ClientFingerprint = "chrome";
  auto bpin = await(StreamTLSConn(Context::Background(), dial(), pinned));
  EXPECT_TRUE(bpin) << bpin.error().Text();
  if (bpin) (*bpin)->Close();
  pinned.FingerPrint = ca::CalculateFingerprint(root.DER());
  auto wrongPin = await(StreamTLSConn(Context::Background(), dial(), pinned));
  ASSERT_FALSE(wrongPin);
  EXPECT_EQ(wrongPin.error().Text(), "certificate fingerprints do not match");
  TLSConfig untrusted;
  untrusted.Host = "localhost";
  EXPECT_FALSE(await(StreamTLSConn(Context::Background(), dial(), untrusted)));
  untrusted.ClientFingerprint = "firefox";
  EXPECT_FALSE(await(StreamTLSConn(Context::Background(), dial(), untrusted)));
}

TEST(StreamTLS, ContextBoundsTheHandshake) {
  // The peer end never answers.
  auto lp = await(net::LoopbackPair());
  auto w = std::make_shared<watchedConn>(lp->first);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  TLSConfig cfg;
  cfg.Host = "localhost";
  cfg.ClientFingerprint = "chrome";
  auto r = await(StreamTLSConn(ctx, w, cfg));
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded())) << r.error().Text();
  EXPECT_FALSE(w->closed.load());
  // The deadline the context set is lifted again: the stream still works for its owner.
  ASSERT_TRUE(await(lp->second->Write(harveltest::bytesOf("x"))));
  std::vector<std::byte> b(1);
  w->SetReadDeadline(net::Clock::now() + 5s);
  EXPECT_TRUE(await(w->Read(b)));
}

}  // namespace
}  // namespace korvel::tls
