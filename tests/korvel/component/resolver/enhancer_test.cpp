/*
 * Checks the resolver's free functions that pass calls on to the installed enhancer and give
 * neutral answers when there is none. The enhancer is state of the whole process, so the test
 * requires that none is installed at the start and removes its own at the end.
 */
#include "korvel/component/resolver/enhancer.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvel::resolver {
namespace {

// Answers as an enhancer in fake-IP mode would and records every call.
class fakeEnhancer final : public Enhancer {
 public:
  // Enhancer
  bool FakeIPEnabled() const override { return true; }
  // The fake's answers are the opposite of the neutral ones, so a call that never arrives is
  // noticed.
  std::pair<std::string, bool> FindHostByIP(const IP& ip) const override {
    calls.push_back("FindHostByIP " + ip.String());
    return {"example.com", true};
  }
  Error FlushFakeIP() override {
    calls.push_back("FlushFakeIP");
    return Error("flush failed");
  }
  void InsertHostByIP(const IP&, const std::string&) override {}
  bool IsExistFakeIP(const IP&) const override { return true; }
  bool IsFakeBroadcastIP(const IP& ip) const override {
    calls.push_back("IsFakeBroadcastIP " + ip.String());
    return true;
  }
  bool IsFakeIP(const IP& ip) const override {
    calls.push_back("IsFakeIP " + ip.String());
    return true;
  }
  bool MappingEnabled() const override {
    calls.push_back("MappingEnabled");
    return true;
  }
  void StoreFakePoolState() override { calls.push_back("StoreFakePoolState"); }
  // Mutable because const methods record here too. Entries stand in call order, which the test
  // compares.
  mutable std::vector<std::string> calls;
};

TEST(EnhancerForwards, ReachTheInstalledEnhancerAndAreNeutralWithoutOne) {
  IP ip = *IP::Parse("198.18.0.5");
  // Run before installing and after removing, to show that removal restores the same answers.
  auto neutral = [&] {
    EXPECT_EQ(FindHostByIP(ip), (std::pair<std::string, bool>{"", false}));
    EXPECT_FALSE(FlushFakeIP());
    EXPECT_FALSE(IsFakeBroadcastIP(ip));
    EXPECT_FALSE(IsFakeIP(ip));
    EXPECT_FALSE(MappingEnabled());
    StoreFakePoolState();
  };
  // Stops the test if an enhancer is already installed, as the neutral checks would then mean
  // nothing.
  ASSERT_EQ(ActiveEnhancer(), nullptr);
  neutral();

  auto e = std::make_shared<fakeEnhancer>();
  SetActiveEnhancer(e);
  EXPECT_EQ(FindHostByIP(ip), (std::pair<std::string, bool>{"example.com", true}));
  EXPECT_EQ(FlushFakeIP().Text(), "flush failed");
  EXPECT_TRUE(IsFakeBroadcastIP(ip));
  EXPECT_TRUE(IsFakeIP(ip));
  EXPECT_TRUE(MappingEnabled());
  StoreFakePoolState();
  EXPECT_EQ(e->calls, (std::vector<std::string>{"FindHostByIP 198.18.0.5", "FlushFakeIP",
                                                "IsFakeBroadcastIP 198.18.0.5", "IsFakeIP 198.18.0.5",
                                                "MappingEnabled", "StoreFakePoolState"}));

  SetActiveEnhancer(nullptr);
  neutral();
  // Still the six calls from above: the second neutral round did not reach the removed enhancer,
  // which e keeps alive.
  EXPECT_EQ(e->calls.size(), 6u);
}

}  // namespace
}  // namespace korvel::resolver
