/*
 * Checks the small interface types: how a proxy chain and a proxy's state are written as text and
 * JSON, and what a packet adapter fixes when it is made. The adapter test changes the underlying
 * packet afterwards to tell stored values from forwarded ones.
 */
#include <gtest/gtest.h>

#include "tests/support/mask_times.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <cctype>

#include "korvel/constant/iface/provider.h"
#include "korvel/constant/iface/rule.h"
#include "korvel/constant/iface/tunnel.h"

namespace korvel::constant {
namespace {

using testsupport::maskTimes;

std::string json(const auto& v) { return boost::json::serialize(boost::json::value_from(v)); }

TEST(Chain, PrintsOutermostWithLastHop) {
  EXPECT_EQ(Chain{}.String(), "");
  EXPECT_EQ(Chain{}.Last(), "");
  EXPECT_EQ(Chain{"a"}.String(), "a");
  // The last element is printed first and the first one goes in brackets, so a, b, c gives c[a]
  // and b is not shown. Last returns the first element.
  EXPECT_EQ((Chain{"a", "b", "c"}.String()), "c[a]");
  EXPECT_EQ((Chain{"a", "b", "c"}.Last()), "a");
  EXPECT_EQ(json(Chain{"HK", "Proxy"}), R"(["HK","Proxy"])");
}

TEST(ProxyState, JsonForms) {
  // An absent history is written as null, not as an empty array.
  EXPECT_EQ(json(ProxyState{true, std::nullopt}), R"({"alive":true,"history":null})");
  using namespace std::chrono;
  DelayHistory h{system_clock::time_point(seconds(1700000000) + milliseconds(250)), 120};
  std::string got = json(ProxyState{false, std::vector<DelayHistory>{h}});
  EXPECT_EQ(maskTimes(got), R"({"alive":false,"history":[{"time":"<T.2>","delay":120}]})");
  // A whole second prints no fraction at all, so a reader of these times cannot count on a decimal
  // point.
  EXPECT_EQ(FormatRFC3339Nano(system_clock::time_point(seconds(1700000000))).find('.'), std::string::npos);
}

// A packet whose address can be changed from outside and which counts its drops.
class FakePacket : public UDPPacket {
 public:
  std::span<const std::byte> Data() const override { return {}; }
  void Drop() override { ++drops; }
  HostPort LocalAddr() const override { return addr; }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, HostPort) override { co_return b.size(); }
  HostPort addr;
  int drops = 0;
};

TEST(PacketAdapter, KeepsTheKeyTakenWhenMade) {
  auto p = std::make_shared<FakePacket>();
  p->addr = HostPort(IP::V4(10, 0, 0, 1), 5353);
  auto a = NewPacketAdapter(p, std::make_shared<Metadata>());
  // Changing the address now shows the difference: Key still gives the one read at construction,
  // while LocalAddr asks the packet again.
  p->addr = HostPort(IP::V4(10, 0, 0, 2), 1);
  EXPECT_EQ(a->Key(), "10.0.0.1:5353");
  EXPECT_EQ(a->LocalAddr().String(), "10.0.0.2:1");
  a->Drop();
  EXPECT_EQ(p->drops, 1);
}

}  // namespace
}  // namespace korvel::constant
