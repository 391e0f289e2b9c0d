#include <gtest/gtest.h>

#include "app/state/listeners/wifi_listener.h"
#include "app/state/logger/app_logger.h"
#include "app/state/providers/other_state.h"
#include "tests/app/state/providers/providers_test_support.h"

namespace tarvolen::state {
namespace {

class FakeSsid final : public platform::WifiSsidSource {
 public:
  QCoro::Task<std::optional<QString>> getSsid() override {
    ++asked;
    co_return answer;
  }
  std::optional<QString> answer;
  int asked = 0;
};

class WifiListenerTest : public testing::StateTest {};

TEST_F(WifiListenerTest, OnWifiTheNameIsAskedOtherwiseCleared) {
  auto& c = startup();
  auto keep = c.listen<std::optional<std::string>>(currentSSIDProvider, [](const auto&, const auto&) {});
  AppLogger logger;
  std::vector<QString> lines;
  logger.setConsole([&](const QString& l) { lines.push_back(l); });
  FakeSsid source;
  std::vector<std::vector<ConnectionKind>> handedOn;
  WifiListener listener(c, source, logger, [&](const auto& k) { handedOn.push_back(k); });

  source.answer = "cafe";
  listener.onConnectivityChanged({ConnectionKind::ethernet, ConnectionKind::wifi});
  EXPECT_EQ(c.read(currentSSIDProvider), std::optional<std::string>("cafe"));
  EXPECT_EQ(lines.back(), "[APP] Wi-fi SSID: cafe ");

  source.answer.reset();  // no bus or no answer: the name stays
  listener.onConnectivityChanged({ConnectionKind::wifi});
  EXPECT_EQ(c.read(currentSSIDProvider), std::optional<std::string>("cafe"));

  listener.onConnectivityChanged({ConnectionKind::ethernet});
  EXPECT_EQ(c.read(currentSSIDProvider), std::nullopt);
  EXPECT_EQ(source.asked, 2);
  EXPECT_EQ(handedOn.size(), 3u);
}

}  // namespace
}  // namespace tarvolen::state
