/*
 * Checks connection wrappers that run a callback on the first write or on close and otherwise pass
 * calls through. Fakes stand below the wrappers and count what reaches them, so a test can compare
 * the number of callbacks with the number of inner calls. The tests also check when a wrapper may
 * be bypassed and what happens if the callback throws.
 */
#include "korvel/common/callback/callback.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/common/base/runtime.h"

namespace korvel::callback {
namespace {

namespace asio = boost::asio;
using net::Deadline;

class FakeConn : public constant::Conn {
 public:
  net::Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(ErrEOF()); }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    // Counted before the error check, so failed attempts count too.
    ++writes;
    if (writeErr) co_return Fail(writeErr);
    co_return b.size();
  }
  // The number in the text shows which inner close a result came from, and that the wrapper
  // returned it unchanged.
  Error Close() override { return Error("close " + std::to_string(++closes)); }
  HostPort LocalAddr() const override { return {}; }
  HostPort RemoteAddr() const override { return {}; }
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline) override { return {}; }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {"inner"}; }
  constant::Chain ProviderChains() const override { return {}; }
  // While empty, writes succeed; a test can set or clear it between two writes.
  Error writeErr;
  int writes = 0, closes = 0;
};

// Only Close keeps state here; the other overrides exist to make the interface complete.
class FakePacketConn : public constant::PacketConn {
 public:
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte>) override { co_return Fail(ErrEOF()); }
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const HostPort&) override { co_return b.size(); }
  net::Task<net::PacketRead> WaitReadFrom() override { co_return net::PacketRead{}; }
  net::Task<Error> ResolveUDP(ContextPtr, constant::MetadataPtr) override { co_return Error(); }
  Error Close() override { return Error("close " + std::to_string(++closes)); }
  HostPort LocalAddr() const override { return {}; }
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline) override { return {}; }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  constant::Chain ProviderChains() const override { return {}; }
  int closes = 0;
};

Result<size_t> write(const constant::ConnPtr& c) {
  // The three bytes are the count a successful write returns.
  static const std::byte data[3]{};
  return asio::co_spawn(runtime::Executor(), c->Write(data), asio::use_future).get();
}

TEST(FirstWriteCallBackConn, ReportsTheFirstWriteOnlyWithItsError) {
  auto inner = std::make_shared<FakeConn>();
  Error failed("broken pipe");
  inner->writeErr = failed;
  std::vector<Error> seen;
  auto c = NewFirstWriteCallBackConn(inner, [&](Error e) { seen.push_back(e); });
  EXPECT_TRUE(c->ReaderReplaceable());
  // Bypassing the writer now would skip the pending callback, while reads are not watched at all.
  EXPECT_FALSE(c->WriterReplaceable());

  auto r = write(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), failed);  // the wrapped result, unchanged
  inner->writeErr = {};
  // The second write succeeds, yet seen must keep its single entry, the error of the first.
  EXPECT_EQ(write(c).value(), 3u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], failed);
  EXPECT_EQ(inner->writes, 2);
  // With the first write reported, the wrapper has nothing left to do for writes and may be
  // bypassed.
  EXPECT_TRUE(c->WriterReplaceable());
  EXPECT_EQ(c->Upstream(), inner.get());
  EXPECT_EQ(c->Chains(), constant::Chain{"inner"});
}

TEST(CloseCallbackConn, RunsTheCallbackOnceAndClosesEveryTime) {
  auto inner = std::make_shared<FakeConn>();
  int calls = 0;
  auto c = NewCloseCallbackConn(inner, [&] { ++calls; });
  // Both closes reach the inner connection, but only the first runs the callback.
  EXPECT_EQ(c->Close().Text(), "close 1");
  EXPECT_EQ(c->Close().Text(), "close 2");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(c->WriterReplaceable());

  auto pinner = std::make_shared<FakePacketConn>();
  int pcalls = 0;
  auto p = NewCloseCallbackPacketConn(pinner, [&] { ++pcalls; });
  EXPECT_EQ(p->Close().Text(), "close 1");
  EXPECT_EQ(p->Close().Text(), "close 2");
  EXPECT_EQ(pcalls, 1);
  EXPECT_EQ(p->Upstream(), pinner.get());
}

TEST(CloseCallbackConn, AFaultInTheCallbackReachesTheCloserAndCountsAsDone) {
  auto inner = std::make_shared<FakeConn>();
  auto c = NewCloseCallbackConn(inner, [] { throw std::runtime_error("cb"); });
  EXPECT_THROW(c->Close(), std::runtime_error);
  // The exception leaves Close before the inner connection is closed, which shows that the
  // callback runs first.
  EXPECT_EQ(inner->closes, 0);
  // The callback counts as done although it threw, so this call goes straight to the inner
  // connection. It is the first to arrive there, hence "close 1".
  EXPECT_EQ(c->Close().Text(), "close 1");
}

}  // namespace
}  // namespace korvel::callback
