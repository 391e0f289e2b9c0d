/*
 * Tests what happens around an IP check: which local address is chosen, when a connectivity change
 * asks for a check, when a check really fetches, and how the dashboard card presents the outcome.
 * NetworkStatus and the card both work on the container that the fixture starts, so the tests set
 * provider states and read the results back from the same place. Lookups go to loopback servers,
 * and delays follow the virtual clock. The check() helper moves that clock itself, the
 * connectivity test does so by hand.
 */
#include "app/state/http/network_status.h"

#include <QNetworkAccessManager>
#include <gtest/gtest.h>

#include "app/state/http/ip_lookup.h"
#include "app/state/http/ip_lookup_table.h"
#include "app/state/http/network_detection_card.h"
#include "app/state/logger/app_logger.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/other_state.h"
#include "app/state/utils/clock.h"
#include "tests/app/state/http/lookup_server.h"
#include "tests/app/state/providers/providers_test_support.h"

namespace tarvolen::state {
namespace {

using namespace std::chrono_literals;
using testing::LookupServer;
using testing::waitUntil;

InterfaceAddresses iface(const char* name, std::initializer_list<const char*> addresses) {
  InterfaceAddresses i{QString::fromLatin1(name), {}};
  for (const char* a : addresses) i.addresses.emplace_back(QString::fromLatin1(a));
  return i;
}

TEST(LocalIpTest, WifiAndFirstWiredComeFirstThenIpv4) {
  struct Case {
    std::vector<InterfaceAddresses> interfaces;
    const char* chosen;
  };
  // The second case has no preferred interface, so the IPv4 address wins over the IPv6 one listed
  // earlier. In the third, eth0 offers its IPv4 address though it comes second, and a wlan0
  // without addresses is passed over. With no address at all the result is empty.
  const Case cases[] = {
      // An IPv6-only Wi-Fi beats an Ethernet with IPv4.
      {{iface("enp3s0", {"192.168.1.5"}), iface("Wi-Fi", {"fe80::1"})}, "fe80::1"},
      {{iface("docker0", {"fe80::2"}), iface("br0", {"10.0.0.2"})}, "10.0.0.2"},
      {{iface("eth0", {"fe80::3", "192.168.7.7"}), iface("wlan0", {})}, "192.168.7.7"},
      {{iface("lo", {}), iface("wlan0", {})}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(chooseLocalIp(c.interfaces).toStdString(), c.chosen);
}

class NetworkStatusTest : public testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    logger_.setConsole([this](const QString& line) { lines_.push_back(line.toStdString()); });
    container_ = &startup();
    keep_.push_back(container_->listen<models::NetworkDetectionState>(networkDetectionProvider,
                                                                      [](const auto&, const auto&) {}));
    keep_.push_back(container_->listen<std::optional<std::string>>(localIpProvider, [](const auto&, const auto&) {}));
    status_ = std::make_unique<NetworkStatus>(*container_, logger_, clock_,
                                              [] { return std::vector<InterfaceAddresses>{iface("wlan0", {"10.1.1.1"})}; });
  }
  void TearDown() override {
    // The order matters: with status_ gone, the hour lets waiting virtual timers run out while
    // container and subscriptions still exist. Only then are the subscriptions dropped and the
    // base class torn down.
    status_.reset();
    clock_.advance(1h);
    keep_.clear();
    StateTest::TearDown();
  }
  // The number of checks asked for so far. Tests compare it with an earlier reading, not with a
  // fixed start value.
  std::int64_t checks() { return container_->read(checkIpNumProvider); }
  int count(const std::string& part) const {
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  // A check without data holds its loading flag for 2 s of virtual time: the clock is moved on while it waits.
  void check(std::vector<IpLookupService> services) {
    bool done = false;
    // Has no captures: the list is moved into the coroutine's frame and the rest comes in as
    // reference parameters, so nothing depends on the closure.
    auto run = [](NetworkStatus& s, QNetworkAccessManager& h, std::vector<IpLookupService> list,
                  bool& flag) -> QCoro::Task<void> {
      co_await s.runCheckIp(h, std::move(list));
      flag = true;
    };
    auto task = run(*status_, http_, std::move(services), done);
    ASSERT_TRUE(waitUntil([&] {
      // Advancing also fires other waiting timers, such as the 300 ms local address re-read that
      // onConnectivityChanged starts.
      if (clock_.pendingTimers() > 0) clock_.advance(kNoDataLoadingHold);
      return done;
    }));
  }

  VirtualClock clock_;
  AppLogger logger_{&clock_};
  std::vector<std::string> lines_;
  QNetworkAccessManager http_;
  ProviderContainer* container_ = nullptr;
  std::vector<Subscription> keep_;
  // A pointer, because it can be built only after startup() and must be destroyed ahead of the
  // base class's teardown.
  std::unique_ptr<NetworkStatus> status_;
};

TEST_F(NetworkStatusTest, AVpnComingOrGoingAsksForNoCheckAndTheLocalAddressIsReRead) {
  // A known old value makes the clearing visible: a change empties the address at once and fills
  // it again 300 ms later.
  container_->notifier(localIpProvider)->setState(std::string("old"));
  const auto before = checks();
  status_->onConnectivityChanged({ConnectionKind::wifi, ConnectionKind::vpn});
  EXPECT_EQ(checks(), before) << "the VPN appeared";
  EXPECT_EQ(count("connectivityChanged [wifi, vpn]"), 1);
  EXPECT_EQ(container_->read(localIpProvider), std::nullopt);
  clock_.advance(299ms);
  EXPECT_EQ(container_->read(localIpProvider), std::nullopt);
  clock_.advance(1ms);
  EXPECT_EQ(container_->read(localIpProvider), std::optional<std::string>("10.1.1.1"));

  // A check is asked for only if the VPN is present both before and after the change, or absent
  // both times. Here it goes from present to present (+1), to absent (+0), and then stays absent
  // (+1), which makes before + 2.
  status_->onConnectivityChanged({ConnectionKind::ethernet, ConnectionKind::vpn});
  EXPECT_EQ(checks(), before + 1) << "the VPN stayed";
  status_->onConnectivityChanged({ConnectionKind::ethernet});
  EXPECT_EQ(checks(), before + 1) << "the VPN went";
  status_->onConnectivityChanged({ConnectionKind::wifi});
  EXPECT_EQ(checks(), before + 2);
}

TEST_F(NetworkStatusTest, ADisconnectedCheckAfterADisconnectedResultFetchesNothingUntilTheNetworkChanges) {
  LookupServer good(200, R"({"ip":"203.0.113.9","cc":"us"})");
  std::vector<IpLookupService> services{keyedIpLookup(good.url(), "ip", "cc")};
  check(services);
  EXPECT_EQ(good.requests, 0) << "the core is not initialised";

  container_->notifier(initProvider)->setState(true);
  check(services);
  ASSERT_EQ(good.requests, 1);
  ASSERT_TRUE(container_->read(networkDetectionProvider).ipInfo);
  EXPECT_EQ(countryFlag(QString::fromStdString(container_->read(networkDetectionProvider).ipInfo->countryCode)),
            QString::fromUcs4(U"\U0001F1FA\U0001F1F8"));
  // Still disconnected, and the last result was obtained while disconnected too, so it is kept and
  // no request is sent.
  check(services);
  EXPECT_EQ(good.requests, 1);

  status_->onConnectivityChanged({ConnectionKind::wifi});
  check(services);
  EXPECT_EQ(good.requests, 2);
  // Connected, every check fetches.
  container_->notifier(runTimeProvider)->setState(std::optional<std::int64_t>(0));
  check(services);
  check(services);
  EXPECT_EQ(good.requests, 4);
}

TEST_F(NetworkStatusTest, AnOversizedOrMalformedAnswerIsInvalidJson) {
  container_->notifier(initProvider)->setState(true);
  LookupServer bad(200, R"({"ip":)");
  // Valid JSON with the right keys, so size is the only ground for refusal. The accepted body
  // below has the same form with 60 KiB of padding instead of 70, which puts the limit between
  // them.
  QByteArray big = R"({"ip":"203.0.113.9","cc":"us","pad":")" + QByteArray(70 * 1024, 'x') + "\"}";
  LookupServer oversized(200, big);
  LookupServer fits(200, R"({"ip":"203.0.113.9","cc":"us","pad":")" + QByteArray(60 * 1024, 'x') + "\"}");
  check({keyedIpLookup(bad.url(), "ip", "cc"), keyedIpLookup(oversized.url(), "ip", "cc")});
  EXPECT_EQ(count("checkIp error invalid json"), 2);
  EXPECT_FALSE(container_->read(networkDetectionProvider).ipInfo);
  check({keyedIpLookup(fits.url(), "ip", "cc")});
  ASSERT_TRUE(container_->read(networkDetectionProvider).ipInfo);
  EXPECT_EQ(container_->read(networkDetectionProvider).ipInfo->ip, "203.0.113.9");
}

TEST_F(NetworkStatusTest, WithNoLookupConfiguredACheckEndsWithoutDataAndStopsLoading) {
  container_->notifier(initProvider)->setState(true);
  // An empty list sends no request, yet the check must still go through the no-data ending that
  // clears the loading flag.
  check(ipLookupTable({}));
  const auto& state = container_->read(networkDetectionProvider);
  EXPECT_FALSE(state.isLoading) << "the card shows its timeout, not a spinner for ever";
  EXPECT_FALSE(state.ipInfo);
}

TEST_F(NetworkStatusTest, TheCardShowsTheFlagAndAddressOrProgressOrTimeout) {
  NetworkDetectionCard card(nullptr, container_);
  int changes = 0;
  QObject::connect(&card, &NetworkDetectionCard::changed, [&] { ++changes; });
  auto detection = container_->notifier(networkDetectionProvider);
  detection->setState(models::NetworkDetectionState{.isLoading = true, .ipInfo = std::nullopt});
  EXPECT_TRUE(card.loading());
  EXPECT_FALSE(card.timedOut());
  detection->setState(models::NetworkDetectionState{.isLoading = false, .ipInfo = std::nullopt});
  // Timed out means neither loading nor holding an address; the loading state above has no address
  // either but does not count.
  EXPECT_TRUE(card.timedOut());
  const int before = changes;
  detection->setState(models::NetworkDetectionState{.isLoading = false, .ipInfo = models::IpInfo{"198.51.100.4", "usa"}});
  // One new state gives one signal, although address, flag and timeout all change with it.
  EXPECT_EQ(changes, before + 1);
  EXPECT_FALSE(card.timedOut());
  EXPECT_EQ(card.ip(), QStringLiteral("198.51.100.4"));
  EXPECT_EQ(card.flag(), QStringLiteral("usa")) << "not two letters: shown as it is";
}

TEST(DashboardCardMetricsTest, RowsScaleWithTheTextAndTheGapOnlyShrinks) {
  // The height is rows * (row + gap) - gap, as no gap follows the last row. At scale 1.0 a row is
  // 160 and the gap 14, so two rows give 2 * 174 - 14 = 334. At 1.5 the row grows to 200 while the
  // gap stays 14; at 0.5 they are 120 and 10.5.
  EXPECT_DOUBLE_EQ(dashboardCardHeight(1, 1.0), 160);
  EXPECT_DOUBLE_EQ(dashboardCardHeight(2, 1.0), 334);
  EXPECT_DOUBLE_EQ(dashboardCardHeight(2, 1.5), 2 * (200 + 14) - 14);
  EXPECT_DOUBLE_EQ(dashboardCardHeight(2, 0.5), 2 * (120 + 10.5) - 10.5);
  // The formula would give -14 for no rows, so zero rows have to be handled apart.
  EXPECT_DOUBLE_EQ(dashboardCardHeight(0, 1.0), 0);
}

}  // namespace
}  // namespace tarvolen::state
