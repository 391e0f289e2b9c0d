// The key exchange against the independent node of tests/support, with its fault modes.
#include <gtest/gtest.h>

#include <set>

#include "fixture.h"
#include "korvel/common/convert/base64.h"
#include "korvel/transport/harvelin/secure/handshake.h"

namespace korvel::harvelin::secure {
namespace {

using harveltest::await;
using namespace std::chrono_literals;

// Records every write the handshake makes.
class countingConn final : public net::Conn {
 public:
  explicit countingConn(net::ConnPtr c) : c_(std::move(c)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override { return c_->Read(b); }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    // The bytes are copied because the span belongs to the caller. Each call adds one entry, and
    // it is added before the write is passed on, so a write that fails below is counted as well.
    writes.emplace_back(reinterpret_cast<const uint8_t*>(b.data()), reinterpret_cast<const uint8_t*>(b.data()) + b.size());
    return c_->Write(b);
  }
  Error Close() override {
    // Set before the call below, so a test can see that the handshake gave up the connection
    // whatever the inner Close returns.
    closed = true;
    return c_->Close();
  }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  std::vector<std::vector<uint8_t>> writes;
  bool closed = false;

 private:
  net::ConnPtr c_;
};

// The key is copied over a zeroed array from the Base64 text of the READY line, so Ready() must
// have succeeded first. The copy has no bound of its own and needs a text of at most 32 bytes.
Key32 nodeKey(const harveltest::Node& n) {
  auto d = convert::DecodeBase64(n.PublicKey, convert::Base64::Std);
  Key32 k{};
  std::copy(d.bytes.begin(), d.bytes.end(), reinterpret_cast<char*>(k.data()));
  return k;
}

// The connection is handed back beside the result, so that its writes and its closing can be
// examined after a failure too.
struct Attempt {
  Result<net::ConnPtr> result;
  std::shared_ptr<countingConn> conn;
};

// Dials the node afresh for each call and uses the node's own public key unless the caller passes
// another one.
Attempt handshake(const harveltest::Node& n, std::chrono::nanoseconds timeout = 5s, Key32* key = nullptr) {
  auto raw = await(net::DialTCP(HostPort(IP::V4(127, 0, 0, 1), n.Port)));
  EXPECT_TRUE(raw);
  auto c = std::make_shared<countingConn>(*raw);
  Key32 k = key ? *key : nodeKey(n);
  auto r = await(ClientHandshake(Context::Background(), c, k, timeout, {256, 5, 65536}));
  return {std::move(r), c};
}

TEST(Handshake, OneFlightAndFreshKeys) {
  harveltest::Node node({"--password", "pw"});
  ASSERT_TRUE(node.Ready());
  std::set<std::vector<uint8_t>> headers;
  std::set<size_t> sizes;
  for (int i = 0; i < 12; ++i) {
    auto a = handshake(node);
    ASSERT_TRUE(a.result) << a.result.error().Text();
    // The client must send its whole message in one Write; a second entry would mean that it was
    // split.
    ASSERT_EQ(a.conn->writes.size(), 1u);
    size_t n = a.conn->writes[0].size();
    // The bounds lie 256 apart, which is the largest padding that handshake() allows: 133 bytes
    // without padding, 389 with all of it.
    EXPECT_GE(n, 133u);
    EXPECT_LE(n, 389u);
    sizes.insert(n);
    // The first 64 bytes of each flight go into a set, which drops repeats. It holds 12 entries at
    // the end only if no two handshakes began alike.
    headers.insert(std::vector<uint8_t>(a.conn->writes[0].begin(), a.conn->writes[0].begin() + 64));
    (*a.result)->Close();
  }
  EXPECT_EQ(headers.size(), 12u);
  EXPECT_GT(sizes.size(), 1u);  // the flight's padding varies
}

TEST(Handshake, NodeFaults) {
  struct Case {
    const char* fault;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"reply-64", "naive: invalid handshake"},    {"reply-66", "naive: invalid handshake"},
      {"reply-02", "naive: invalid handshake"},    {"wrong-direction", "naive: invalid record"},
      {"wrong-context", "naive: invalid record"},  {"zero-ephemeral", "x25519: low-order public key"}};
  // All nodes are started before the first Ready(), so their start-up times overlap. They are held
  // by pointer because a copied Node would share the child's pid, and its destructor would kill
  // the child.
  std::vector<std::unique_ptr<harveltest::Node>> nodes;
  for (auto& c : cases) nodes.push_back(std::make_unique<harveltest::Node>(std::vector<std::string>{"--password", "pw", "--fault", c.fault}));
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    harveltest::Node& node = *nodes[i];
    ASSERT_TRUE(node.Ready()) << c.fault;
    auto a = handshake(node);
    ASSERT_FALSE(a.result) << c.fault;
    EXPECT_EQ(a.result.error().Text(), c.error) << c.fault;
    EXPECT_TRUE(a.conn->closed) << c.fault;
  }
}

TEST(Handshake, DeadlinesAndBadInput) {
  harveltest::Node silent({"--password", "pw", "--fault", "silent"});
  harveltest::Node node({"--password", "pw"});
  harveltest::Node closing({"--password", "pw", "--fault", "close-after-flight"});
  ASSERT_TRUE(silent.Ready());
  auto start = std::chrono::steady_clock::now();
  auto a = handshake(silent, 300ms);
  ASSERT_FALSE(a.result);
  EXPECT_TRUE(a.result.error().Is(ErrDeadlineExceeded())) << a.result.error().Text();
  EXPECT_TRUE(a.conn->closed);
  // A 300ms time-out must not fire early. The lower bound leaves 50ms of slack and shows that the
  // error came from waiting.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

  // The longest accepted time-out saturates instead of expiring at once.
  ASSERT_TRUE(node.Ready());
  // 9223372036 is the largest number of whole seconds that fits in 64-bit nanoseconds. The
  // conversion still works, but adding it to a current time could overflow.
  auto longest = handshake(node, std::chrono::seconds(9223372036));
  EXPECT_TRUE(longest.result) << longest.result.error().Text();

  // A node that closes after the flight: end of stream before its random bytes.
  ASSERT_TRUE(closing.Ready());
  auto eof = handshake(closing);
  ASSERT_FALSE(eof.result);
  EXPECT_TRUE(eof.result.error().Is(ErrEOF())) << eof.result.error().Text();

  Key32 zero{};
  auto low = handshake(node, 5s, &zero);
  ASSERT_FALSE(low.result);
  EXPECT_EQ(low.result.error().Text(), "x25519: low-order public key");
  // The zero key is refused before anything is written to the node.
  EXPECT_TRUE(low.conn->writes.empty());

  // No node sits at the far end of this pair, so these calls have to fail on their arguments
  // alone. In the last one 257 is one above the padding limit of 256.
  auto lp = await(net::LoopbackPair());
  auto nil = await(ClientHandshake(Context::Background(), nullptr, nodeKey(node), 1s, {}));
  EXPECT_EQ(nil.error().Text(), "naive: nil connection");
  auto neg = await(ClientHandshake(Context::Background(), lp->first, nodeKey(node), -1s, {}));
  EXPECT_EQ(neg.error().Text(), "naive: invalid handshake context or timeout");
  auto pad = await(ClientHandshake(Context::Background(), lp->second, nodeKey(node), 1s, {257, 5, 1}));
  EXPECT_EQ(pad.error().Text(), "naive: invalid padding limits");
}

}  // namespace
}  // namespace korvel::harvelin::secure
