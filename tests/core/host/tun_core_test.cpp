// The "tun" block of "updateConfig" through the core process, which runs in a network namespace of its own so that
// the machine's interfaces and routes are never touched. Needs root; skipped otherwise.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/core/host/core_exe.h"
#include "tests/support/core_process.h"
#include "tests/support/shell.h"

namespace tarvolen::core {
namespace {

using testsupport::sh;
namespace json = boost::json;

// The interface index of the device in the namespace, or 0 when there is none.
int deviceIndex(const std::string& ns, const std::string& name) {
  const auto r = sh("ip -n " + ns + " -o link show " + name + " 2>/dev/null");
  if (r.code != 0 || r.out.empty()) return 0;
  return std::atoi(r.out.c_str());
}

TEST(TunThroughCore, UpdateConfigStartsKeepsAndRecreatesTheTun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace and a TUN device";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  const std::string ns = "tvcore" + std::to_string(::getpid());
  if (sh("ip netns add " + ns).code != 0) GTEST_SKIP() << "network namespaces are not available";
  sh("ip -n " + ns + " link set lo up");
  char tmpl[] = "/tmp/core-tun-XXXXXX";
  const std::string home = ::mkdtemp(tmpl);
  std::ofstream(home + "/config.yaml") << "log-level: info\n";
  {
    testsupport::CoreProcess core;
    ASSERT_TRUE(core.Start("/usr/bin/ip", std::vector<std::string>{"netns", "exec", ns, hosttest::kCore,
                                                                    core.SocketPath()}) &&
                core.Accept());
    auto call = [&](const std::string& method, json::value data = nullptr) -> std::string {
      auto r = core.Call(method, std::move(data));
      if (!r) return "<no reply>";
      const auto& d = r->at("data");
      const std::string v = d.is_string() ? std::string(d.get_string()) : json::serialize(d);
      return r->at("code") == 0 ? v : "<code " + json::serialize(r->at("code")) + "> " + v;
    };
    auto update = [&](const std::string& body) { return call("updateConfig", json::string(body)); };
    ASSERT_EQ(call("initVexlo", json::string(json::serialize(json::object{{"home-dir", home}}))), "true");
    ASSERT_EQ(call("setupConfig", json::string("{}")), "");
    ASSERT_EQ(call("startListener", true), "");
    EXPECT_EQ(call("getTunStatus"), "false");

    // Started: the default user-space stack makes the device.
    EXPECT_EQ(update(R"({"tun":{"enable":true}})"), "");
    EXPECT_EQ(call("getTunStatus"), "true");
    const int first = deviceIndex(ns, "Kalvo");
    EXPECT_GT(first, 0) << core.Stdout();
    // The same block again: kept, the device is the same one.
    EXPECT_EQ(update(R"({"tun":{"enable":true}})"), "");
    EXPECT_EQ(deviceIndex(ns, "Kalvo"), first);
    // Another stack: made again.
    EXPECT_EQ(update(R"({"tun":{"enable":true,"stack":"system"}})"), "");
    const int second = deviceIndex(ns, "Kalvo");
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(call("getTunStatus"), "true");
    // Disabled: closed, the device is gone.
    EXPECT_EQ(update(R"({"tun":{"enable":false}})"), "");
    EXPECT_EQ(call("getTunStatus"), "false");
    EXPECT_EQ(deviceIndex(ns, "Kalvo"), 0);
    EXPECT_EQ(call("shutdown"), "true");
    core.CloseSocket();
    EXPECT_EQ(core.WaitExit(), 0);
  }
  sh("ip netns del " + ns);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace tarvolen::core
