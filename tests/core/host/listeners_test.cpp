// Listener control in process: the running flag, the two failure prefixes and what a failed start leaves behind.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/host/listeners.h"
#include "core/host/state.h"
#include "korvel/config/config.h"
#include "korvel/listener/legacy/legacy.h"
#include "tests/support/log_lines.h"
#include "tests/support/ports.h"

using testsupport::bindsNow;
using testsupport::lowFreePort;

namespace tarvolen::core {
namespace {

using namespace std::chrono_literals;

// Listener state, the configuration and the initialised flag are process-wide, so the fixture sets
// them around each test. TearDown stops the listeners first, while the configuration they were
// started from is still in place, then clears both, so no test inherits an open port or an old
// configuration.
class ListenerControl : public ::testing::Test {
 protected:
  void SetUp() override { setInitialised(true); }
  void TearDown() override {
    handleStopListener();
    setCurrentConfig(nullptr);
    setInitialised(false);
  }
  // Stores a fresh Config holding a copy of g, with all other fields at their defaults. A later
  // change to the caller's struct has no effect until configure is called again.
  static void configure(const korvel::config::General& g) {
    auto c = std::make_shared<korvel::config::Config>();
    c->General = g;
    setCurrentConfig(c);
  }
  static size_t listeningLines(tarvolen::test::logLines& l) {
    // Log lines can arrive after the call that caused them. A fixed pause is used because a test
    // expecting zero lines has nothing to wait for.
    std::this_thread::sleep_for(50ms);
    size_t n = 0;
    for (const auto& s : l.Lines()) n += s.find(" listening at: ") != std::string::npos;
    return n;
  }
};

TEST_F(ListenerControl, StartNeedsInitAndConfiguration) {
  const std::string want = "Core is not initialized or no configuration has been loaded";
  // The flag is set here but no configuration is, and further down it is the other way round.
  // Either gap alone gives the same message.
  EXPECT_EQ(handleStartListenerDetailed(), want);
  korvel::config::General s;
  s.MixedPort = lowFreePort();
  configure(s);
  setInitialised(false);
  EXPECT_EQ(handleStartListenerDetailed(), want);
  EXPECT_FALSE(handleStartListener());
  EXPECT_FALSE(isRunning());
  EXPECT_TRUE(bindsNow(SOCK_STREAM, s.MixedPort));
  EXPECT_TRUE(handleStopListener()) << "stopping with nothing running";
}

TEST_F(ListenerControl, StartTwiceKeepsListenersAndStopFreesThem) {
  korvel::config::General s;
  s.MixedPort = lowFreePort();
  s.SocksPort = lowFreePort();
  configure(s);
  {
    tarvolen::test::logLines lines;
    EXPECT_EQ(handleStartListenerDetailed(), "");
    // One line for each configured port, mixed and SOCKS.
    EXPECT_EQ(listeningLines(lines), 2u);
  }
  EXPECT_TRUE(isRunning());
  EXPECT_FALSE(bindsNow(SOCK_STREAM, s.MixedPort));
  {
    tarvolen::test::logLines lines;
    EXPECT_TRUE(handleStartListener());
    EXPECT_EQ(listeningLines(lines), 0u) << "an unchanged start re-creates nothing";
  }
  // While running, a changed configuration reaches the listeners through updateListeners.
  s.MixedPort = lowFreePort();
  configure(s);
  // The result is false although the port moves, and false again below when stopped, so the change
  // is read from GetPorts instead.
  EXPECT_FALSE(updateListeners());
  EXPECT_EQ(korvel::listener::GetPorts().MixedPort, s.MixedPort);

  EXPECT_TRUE(handleStopListener());
  EXPECT_FALSE(isRunning());
  EXPECT_TRUE(bindsNow(SOCK_STREAM, s.MixedPort));
  EXPECT_TRUE(bindsNow(SOCK_STREAM, s.SocksPort));
  EXPECT_FALSE(handleGetTunStatus());
  // Stopped: a new configuration is stored but opens nothing.
  EXPECT_FALSE(updateListeners());
  EXPECT_TRUE(bindsNow(SOCK_STREAM, s.MixedPort));
}

TEST_F(ListenerControl, TakenMixedPortFailsWithItsPrefixAndClosesEveryPort) {
  korvel::config::General s;
  // These two ports are free, so only the mixed one can fail. The loop at the end then shows that
  // they are not left open.
  s.Port = lowFreePort();
  s.SocksPort = lowFreePort();
  s.MixedPort = lowFreePort();
  s.Tun.Enable = true;  // never reached: the mixed failure skips the TUN step
  configure(s);
  // This socket takes the mixed port on loopback before the start, which forces the bind failure.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(s.MixedPort));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 4);

  tarvolen::test::logLines lines;
  // The blocking socket is closed right after the start returns; otherwise the mixed port would
  // still count as taken in the loop below.
  const auto got = handleStartListenerDetailed();
  ::close(fd);
  const std::string prefix = "MIXED_LISTENER_FAILED: port " + std::to_string(s.MixedPort) + ": ";
  EXPECT_TRUE(got.starts_with(prefix)) << got;
  // A reason must follow the prefix; its wording is left open.
  EXPECT_GT(got.size(), prefix.size());
  EXPECT_TRUE(lines.WaitFor(tarvolen::test::startsWith("Mixed listener could not bind port " +
                                                        std::to_string(s.MixedPort) + ": ")));
  EXPECT_FALSE(lines.Has("Start TUN listening error")) << "the TUN step is skipped";
  EXPECT_FALSE(isRunning());
  for (int p : {s.Port, s.SocksPort, s.MixedPort}) EXPECT_TRUE(bindsNow(SOCK_STREAM, p)) << p;
  // The SOCKS port is tried for datagrams as well, since a free TCP port says nothing about UDP.
  EXPECT_TRUE(bindsNow(SOCK_DGRAM, s.SocksPort));
}

TEST_F(ListenerControl, TunFailureHasItsPrefixAndLeavesNoTun) {
  korvel::config::General s;
  s.MixedPort = lowFreePort();
  s.Tun.Enable = true;
  s.Tun.IncludeUIDRange = {"1000"};  // refused before any device is made
  configure(s);
  EXPECT_EQ(handleStartListenerDetailed(), "TUN_CREATE_FAILED: parse include_uid_range: missing ':' in range: 1000");
  EXPECT_FALSE(isRunning());
  EXPECT_FALSE(handleGetTunStatus());
  EXPECT_TRUE(bindsNow(SOCK_STREAM, s.MixedPort)) << "a failed start stops every listener";
  EXPECT_FALSE(korvel::listener::GetTunConf().Enable);
}

}  // namespace
}  // namespace tarvolen::core
