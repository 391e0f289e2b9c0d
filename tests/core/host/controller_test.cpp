// The controller of the real core: served after "setupConfig", moved by "updateConfig", and /restart, which
// starts a new core on the same pipe and ends the old one with 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>

#include "tests/core/host/core_exe.h"
#include "tests/support/core_process.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"
#include "tests/support/shell.h"

namespace tarvolen::core {
namespace {

using testsupport::sh;
namespace json = boost::json;
using namespace std::chrono_literals;

std::string reply(testsupport::CoreProcess& core, const std::string& method, const std::string& data) {
  auto r = core.Call(method, json::value(json::string(data)));
  if (!r) return "<no reply>";
  const auto& d = r->at("data");
  return d.is_string() ? std::string(d.get_string()) : json::serialize(d);
}

std::string get(int port, const std::string& path, const std::string& method = "GET") {
  return sh("curl -s --max-time 10 -X " + method + " -H 'Authorization: Bearer s3cret' http://127.0.0.1:" +
            std::to_string(port) + path)
      .out;
}

bool closed(int port) {
  for (int i = 0; i < 500; ++i) {
    if (testsupport::bindsNow(SOCK_STREAM, static_cast<uint16_t>(port))) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(CoreController, ServedMovedAndRestarted) {
  char tmpl[] = "/tmp/core-ctl-XXXXXX";
  const std::string home = ::mkdtemp(tmpl);
  const int port = testsupport::lowFreePort(), moved = testsupport::lowFreePort();
  std::ofstream(home + "/config.yaml") << "mode: rule\nexternal-controller: 127.0.0.1:" << port
                                       << "\nsecret: s3cret\nproxies: []\nrules:\n  - MATCH,DIRECT\n";
  testsupport::CoreProcess core;
  ASSERT_TRUE(core.StartAndAccept(hosttest::kCore));
  const std::string init = json::serialize(json::object{{"home-dir", home}});
  ASSERT_EQ(reply(core, "initVexlo", init), "true");
  ASSERT_EQ(reply(core, "setupConfig", "{}"), "");
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port));
  EXPECT_EQ(get(port, "/version"), "{\"kalvo\":true,\"version\":\"1.10.0\"}\n");
  auto configs = json::parse(get(port, "/configs")).as_object();
  EXPECT_EQ(configs["mode"], "rule");

  // The application moves the plain server; the secret stays.
  ASSERT_EQ(reply(core, "updateConfig", "{\"external-controller\": \"127.0.0.1:" + std::to_string(moved) + "\"}"), "");
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", moved));
  EXPECT_TRUE(closed(port));
  EXPECT_EQ(sh("curl -s http://127.0.0.1:" + std::to_string(moved) + "/version").out, "{\"message\":\"Unauthorized\"}\n");

  EXPECT_EQ(get(moved, "/restart", "POST"), "{\"status\":\"ok\"}\n");
  EXPECT_EQ(core.WaitExit(30000ms), std::optional<int>(0)) << core.Stderr();
  // The new core dials the same pipe and is set up like the first.
  ASSERT_TRUE(core.Accept(30000ms)) << core.Stdout();
  ucred peer{};
  socklen_t len = sizeof peer;
  ASSERT_EQ(::getsockopt(core.Fd(), SOL_SOCKET, SO_PEERCRED, &peer, &len), 0);
  EXPECT_NE(core.Stdout().find("restarting: "), std::string::npos);
  ASSERT_EQ(reply(core, "initVexlo", init), "true");
  ASSERT_EQ(reply(core, "setupConfig", "{}"), "");
  EXPECT_TRUE(testsupport::WaitListening("127.0.0.1", port));
  EXPECT_EQ(get(port, "/"), "{\"hello\":\"korvel\"}\n");
  // Closing the pipe ends the new core; it is ours to end if it does not.
  core.CloseSocket();
  for (int i = 0; i < 500 && ::kill(peer.pid, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
  if (::kill(peer.pid, 0) == 0) ::kill(peer.pid, SIGKILL);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace tarvolen::core
