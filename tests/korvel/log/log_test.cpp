#include "korvel/log/log.h"

#include <gtest/gtest.h>

#include "tests/support/mask_times.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <sys/wait.h>
#include <unistd.h>

namespace korvel::log {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

using testsupport::maskTimes;

std::vector<Event> takeAll(const Subscription& s) {
  std::vector<Event> out;
  while (auto e = s->TryRecv()) out.push_back(*e);
  return out;
}

TEST(RedactHosts, MasksUrlsAddressesAndDomains) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"dial 1.2.3.4:443 failed", "dial *** failed"},
      {"connect [2001:db8::1]:443 ok", "connect *** ok"},
      {"at 12:34:56 now", "at *** now"},
      {"addr fe80:0:0:1%eth0 up", "addr ***%eth0 up"},
      {"fe80::1 has one group only", "fe80::1 has one group only"},
      {"[TUN] default interface lost by monitor", "[TUN] default interface lost by monitor"},
      {"get http://example.com:8080/a/b?c=1, retry", "get http://***:8080 retry"},
      {"get https://user:pass@example.com/x", "get https://***"},
      {"resolve example.com:443 timeout", "resolve ***:443 timeout"},
      {"mail a@example.com today", "mail a@example.com today"},
      {"host xn--80ak6aa92e.com ok", "host *** ok"},
      {"version 1.2.3 of a_b.cd", "version 1.2.3 of a_b.cd"},
      {"1.2.3.4", "***"},
      // Neighbours one blank apart are all masked.
      {"dns 1.1.1.1 8.8.8.8 a.example b.example", "dns *** *** *** ***"},
      {"", ""},
      // A password made of digits is user information, not a port.
      {"proxy socks5://user:123456@host.example:1080/ down", "proxy socks5://***:1080 down"},
      {"proxy socks5://user:123456@host down", "proxy socks5://*** down"},
      // Local file names and indices are no hosts.
      {"open /home/u/.config/korvel/config.yaml: no such file or directory",
       "open /home/u/.config/korvel/config.yaml: no such file or directory"},
      {"read naive-public-keys.json: bad key", "read naive-public-keys.json: bad key"},
      {"proxies[0]: missing server", "proxies[0]: missing server"},
      {"cfg.example.com and data.YAML", "*** and data.YAML"},
      {"list [1] and [::1]:53", "list [1] and ***"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactHosts(c.in), c.want) << c.in;
}

TEST(RedactHosts, LongHostileLineStaysCorrect) {
  std::string line;
  while (line.size() < (1 << 20)) line += "a.b1.2.3.4:5:6:7[::1]x://@";
  std::string out = RedactHosts(line);
  EXPECT_EQ(out.find("1.2.3.4"), std::string::npos);
  EXPECT_LT(out.size(), line.size());
}

TEST(Log, LineIsPrintedInKeyValueFormWithHostsRedacted) {
  SetLevel(LogLevel::Info);
  CaptureStdout();
  Infoln("[TUN] dial %s: %v", "10.1.2.3:53", 7);
  Warnln("plain-word_1.0");
  Infoln("");
  Debugln("not printed at info");
  std::string out = GetCapturedStdout();
  EXPECT_EQ(maskTimes(out),
            "time=\"<T.9>\" level=info msg=\"[TUN] dial ***: 7\"\n"
            "time=\"<T.9>\" level=warning msg=plain-word_1.0\n"
            "time=\"<T.9>\" level=info\n");
}

TEST(Log, EveryLineIsPublishedWhateverTheLevel) {
  auto sub = Subscribe();
  SetLevel(LogLevel::Silent);
  CaptureStdout();
  Debugln("d %d", 1);
  Errorln("e to 8.8.8.8");
  EXPECT_EQ(GetCapturedStdout(), "");
  SetLevel(LogLevel::Info);
  auto got = takeAll(sub);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].LogLevel, LogLevel::Debug);
  EXPECT_EQ(got[0].Payload, "d 1");
  EXPECT_EQ(got[1].Type(), "error");
  EXPECT_EQ(got[1].Payload, "e to ***");
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(got[1])), R"({"LogLevel":"error","Payload":"e to ***"})");
  UnSubscribe(sub);
}

TEST(Log, StalledSubscriberNeverHoldsUpLogging) {
  auto stalled = Subscribe();
  auto other = Subscribe();
  SetLevel(LogLevel::Silent);
  for (int i = 0; i < 1000; ++i) Infoln("line %d", i);
  SetLevel(LogLevel::Info);
  EXPECT_EQ(stalled->Dropped(), 800u);
  auto kept = takeAll(stalled);
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept.front().Payload, "line 800");
  EXPECT_EQ(takeAll(other).back().Payload, "line 999");
  UnSubscribe(stalled);
  UnSubscribe(other);
}

TEST(Log, LevelTexts) {
  struct Case {
    const char* text;
    bool ok;
    LogLevel want;
  } cases[] = {{"WARNING", true, LogLevel::Warning}, {"Info", true, LogLevel::Info},
               {"silent", true, LogLevel::Silent},   {"warn", false, LogLevel::Error},
               {"", false, LogLevel::Error}};
  for (const auto& c : cases) {
    LogLevel l = LogLevel::Error;
    auto err = UnmarshalText(l, c.text);
    EXPECT_EQ(!err, c.ok) << c.text;
    if (err) {
      EXPECT_EQ(err.Text(), "invalid log-level");
    }
    EXPECT_EQ(l, c.want) << c.text;
  }
  EXPECT_EQ(MarshalText(static_cast<LogLevel>(7)), "unknown");
  EXPECT_EQ(String(LogLevel::Debug), "debug");
  EXPECT_EQ(LevelByName().size(), 5u);
}

TEST(Log, AdaptersJoinArgumentsAndReadNoDirectives) {
  auto sub = Subscribe();
  libraryLogger.Info({"100%d", 5, 6, "x"});
  libraryInfoToDebugLogger.InfoContext(0, {"at 1.1.1.1"});
  libraryLogger.Trace({"t"});
  auto got = takeAll(sub);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].LogLevel, LogLevel::Info);
  EXPECT_EQ(got[0].Payload, "100%d5 6x");
  EXPECT_EQ(got[1].LogLevel, LogLevel::Debug);
  EXPECT_EQ(got[1].Payload, "at ***");
  EXPECT_EQ(got[2].LogLevel, LogLevel::Debug);
  UnSubscribe(sub);
}

TEST(Log, FullDebugPinsTheLevel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetFullDebug();
        SetLevel(LogLevel::Error);
        std::_Exit(CurrentLevel() == LogLevel::Debug ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

// Runs in a child process started by the tests below, with the environment they choose.
TEST(LogChild, Lines) {
  if (!std::getenv("TV_LOG_CHILD")) GTEST_SKIP() << "child only";
  auto sub = Subscribe();
  Infoln("hello %s", "example.org");
  SetLevel(LogLevel::Silent);
  std::printf("events=%zu\n", takeAll(sub).size());
  std::fflush(stdout);
  Fatalln("bye %s", "10.0.0.1");
}

struct ChildRun {
  std::string out;
  int status = -1;
};

ChildRun runChild(const std::string& env) {
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  self[len > 0 ? len : 0] = 0;
  std::string cmd = env + " TV_LOG_CHILD=1 " + self + " --gtest_filter=LogChild.Lines 2>/dev/null";
  ChildRun r;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = pclose(p);
  return r;
}

// The child's own gtest banner lines surround the log lines; only the log lines are compared.
std::string logLines(const std::string& out) {
  std::string keep;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t e = out.find('\n', pos);
    std::string line = out.substr(pos, e == std::string::npos ? std::string::npos : e - pos + 1);
    pos = e == std::string::npos ? out.size() : e + 1;
    if (line.rfind("time=", 0) == 0 || line.rfind("\x1b[", 0) == 0 || line.rfind("events=", 0) == 0) keep += line;
  }
  return keep;
}

TEST(Log, FatalPrintsAtSilentPublishesNothingAndExitsWithOne) {
  auto r = runChild("CLICOLOR_FORCE=0 CLICOLOR=0");
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  EXPECT_EQ(maskTimes(logLines(r.out)),
            "time=\"<T.9>\" level=info msg=\"hello ***\"\n"
            "events=1\n"
            "time=\"<T.9>\" level=fatal msg=\"bye ***\"\n")
      << r.out;
}

TEST(Log, ColouredFormUnderClicolorForce) {
  auto r = runChild("CLICOLOR_FORCE=1");
  std::string pad(44 - std::string("hello ***").size(), ' ');
  EXPECT_EQ(maskTimes(logLines(r.out)), "\x1b[36mINFO\x1b[0m[<T.9>] hello ***" + pad + " \n" + "events=1\n" +
                                           "\x1b[31mFATA\x1b[0m[<T.9>] bye ***" + std::string(44 - 7, ' ') + " \n")
      << r.out;
}

}  // namespace
}  // namespace korvel::log
