// The core executable over its pipe: entry, frames, dispatch and the rows of this build.
#include <execinfo.h>
#include <gtest/gtest.h>
#include <pwd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "core/host/dispatcher.h"
#include "tests/core/host/core_exe.h"
#include "tests/support/core_process.h"

namespace tarvolen::core {
namespace {

using testsupport::CoreProcess;
using ms = std::chrono::milliseconds;
namespace json = boost::json;

using hosttest::kCore;

// Reads a string member and gives "" when the key is absent or holds another type, so a mismatch
// shows up as a failed comparison, not an exception.
std::string text(const json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Being volatile, the store in raiseBelow can't be optimised away.
volatile int levelsLeft = 0;

// Calls itself down to level 0 and raises there, so raiseBelow(8) puts nine frames, levels 8 to 0,
// on the stack. Without noinline the levels could be merged into fewer frames.
[[gnu::noinline]] void raiseBelow(int levels) {
  if (levels > 0) raiseBelow(levels - 1);
  else throw Fault("deep");
  levelsLeft = levels;  // work after the call keeps it from becoming a jump: each level stays a frame
}

// The guard logs the stack of the raise, not its own, which lies above it.
TEST(Fault, KeepsTheStackWhereItWasRaised) {
  void* here[64];
  // The depth of the catching function is the baseline. The raise happens nine frames further
  // down, so a trace taken there reaches at least baseline plus 8, while one taken in the handler
  // would not.
  const int catchDepth = backtrace(here, 64);
  try {
    raiseBelow(8);
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_GE(f.depth(), catchDepth + 8);
    EXPECT_FALSE(f.trace().empty());
  }
}

TEST(CoreEntry, WithoutArgumentItSaysSoAndExitsWithOne) {
  CoreProcess core;
  ASSERT_TRUE(core.Start(kCore, std::vector<std::string>{}));
  EXPECT_EQ(core.WaitExit(), 1);
  EXPECT_EQ(core.Stdout(), "Arguments error\n");
}

// The dial itself fails at once (the pipe client's tests time it); here the process ends with it.
TEST(CoreEntry, MissingSocketEndsTheCoreWithTheError) {
  CoreProcess core;
  ASSERT_TRUE(core.Start(kCore, std::vector<std::string>{core.Dir() + "/absent.sock"}));
  auto code = core.WaitExit();
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_NE(core.Stderr().find("dial " + core.Dir() + "/absent.sock: No such file or directory"), std::string::npos)
      << core.Stderr();
}

TEST(CoreEntry, ClosedPipeEndsWithZeroAndLogsNothing) {
  CoreProcess core;
  ASSERT_TRUE(core.StartAndAccept(kCore));
  // The reply proves that the core was up and serving, so the exit that follows comes from the
  // closed link and not from a failed start.
  auto r = core.Call("getIsInit");
  ASSERT_TRUE(r);
  core.CloseSocket();
  EXPECT_EQ(core.WaitExit(), 0);
  EXPECT_EQ(core.Stdout(), "");
}

TEST(CoreEntry, EndInsideAFrameIsLoggedAsAReadError) {
  CoreProcess core;
  ASSERT_TRUE(core.StartAndAccept(kCore));
  // Seven bytes are the four-byte length and the first three of the payload, so the link ends in
  // the middle of a frame. Compare the test above, where it ends between frames and nothing is
  // logged.
  ASSERT_TRUE(core.SendRaw(CoreProcess::Frame("{\"id\":\"x\"}").substr(0, 7)));
  core.CloseSocket();
  EXPECT_EQ(core.WaitExit(), 0);
  EXPECT_NE(core.Stdout().find("server read error: unexpected EOF"), std::string::npos) << core.Stdout();
}

// The server's user is checked: as root, a server of another user is trusted only in a directory it owns and
// nobody else may write.
TEST(CoreEntry, ServerOfAnotherUserIsTrustedOnlyInItsOwnPrivateDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  struct Case {
    mode_t mode;
    bool trusted;
  };
  // Both directories belong to the server's user; only the mode differs. 0700 keeps others out,
  // 0777 lets anyone replace the socket.
  for (Case c : {Case{0700, true}, Case{0777, false}}) {
    char tmpl[] = "/tmp/core-owner-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    ASSERT_EQ(::chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    const std::string path = dir + "/app.sock";
    // The child writes one byte here once it is listening. Without that signal the core could dial
    // before the socket file exists.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t server = ::fork();
    // The child leaves only through _exit, so the test program's exit handlers and buffered output
    // are not run a second time in the copy.
    if (server == 0) {
      // The group goes first: after setuid has given up root, the process may no longer change its
      // group.
      if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(3);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      // At most size minus one bytes are copied into a zeroed struct, so the path stays
      // NUL-terminated.
      std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) ::_exit(4);
      (void)!::write(ready[1], "r", 1);
      ::alarm(30);
      // A trusted core sees its link closed at once and ends with 0. If no core ever connects, the
      // alarm set above ends the child, so the parent's waitpid can't hang on it.
      int c2 = ::accept(fd, nullptr, nullptr);
      ::close(c2);
      ::_exit(0);
    }
    char b;
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    CoreProcess core;
    // As the helper starts it for that user.
    ASSERT_TRUE(core.Start(kCore, std::vector<std::string>{path},
                           {"TARVOLEN_CORE_PEER_UID=" + std::to_string(nobody->pw_uid)}));
    auto code = core.WaitExit();
    ::waitpid(server, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // The child is reaped and the directory removed before the assertions, because a failing
    // ASSERT leaves the test immediately.
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(code.has_value());
    if (c.trusted) {
      EXPECT_EQ(*code, 0) << core.Stderr();
    } else {
      EXPECT_NE(*code, 0);
      EXPECT_NE(core.Stderr().find("writable by others"), std::string::npos) << core.Stderr();
    }
  }
}

// A core serves the user it was started for (by the helper, by pkexec, or its own) and no other: the check comes
// before the first frame, so a request already queued is never handled.
TEST(CoreEntry, PipeOfAnotherUserThanTheOneServedIsRefusedBeforeAnyFrame) {
  const std::string self = std::to_string(::getuid());
  // Some uid that is certainly not this test's own: 65534, or 65533 when the test itself runs as
  // 65534.
  const std::string other = std::to_string(::getuid() == 65534 ? 65533 : 65534);
  struct Case {
    std::vector<std::string> env;
    // Otherwise the uid the refusal must name, or "nobody" when the variable is not a number, as
    // with 12x: a malformed value does not fall back to the test's own user.
    std::string served;  // "" when it serves this test's user
  };
  const Case cases[] = {
      {{"TARVOLEN_CORE_PEER_UID=" + other}, other},
      {{"PKEXEC_UID=" + other}, other},
      {{"TARVOLEN_CORE_PEER_UID=" + other, "PKEXEC_UID=" + self}, other},  // the helper's word comes first
      {{"TARVOLEN_CORE_PEER_UID=12x"}, "nobody"},
      {{"TARVOLEN_CORE_PEER_UID=" + self}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "no variable" : c.env.front());
    CoreProcess core;
    ASSERT_TRUE(core.StartAndAccept(kCore, c.env));
    // The request is sent without waiting, so it may already be queued when the core checks its
    // peer. The row takes its argument as JSON text inside a JSON string, hence serialize within a
    // value.
    ASSERT_TRUE(core.Send("q", "initVexlo", json::value(json::serialize(json::object{{"home-dir", core.Dir()}}))));
    if (c.served.empty()) {
      auto r = core.WaitReply("q");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->at("data"), true);
      core.CloseSocket();
      EXPECT_EQ(core.WaitExit(), 0);
      continue;
    }
    // A refusal has its own exit code, 3, unlike the 0 of a closed link. No frame may come back,
    // which shows that the queued init was not answered.
    EXPECT_EQ(core.WaitExit(), 3);
    EXPECT_FALSE(core.ReadFrame(ms(200)));
    // A number is printed with "uid " before it, "nobody" as it stands.
    const std::string who = c.served == "nobody" ? "nobody" : "uid " + c.served;
    EXPECT_EQ(core.Stderr(), "pipe " + core.SocketPath() + " refused: its server is uid " + self +
                                 ", but this core serves " + who + " only\n");
  }
}

// A root core does for its user only what that user could: no home of someone else, no directory trees.
TEST(CoreEntry, InitAndDeleteStayWithinWhatThePipesUserOwns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own folders of another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  CoreProcess core;
  ASSERT_TRUE(core.StartAndAccept(kCore));
  const std::string foreign = core.Dir() + "/foreign";
  // The folder exists and root could use it, so only its owner can be the reason for the refusal
  // checked below.
  std::filesystem::create_directories(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  auto init = [&](const std::string& home) {
    return core.Call("initVexlo", json::value(json::serialize(json::object{{"home-dir", home}})))->at("data");
  };
  EXPECT_EQ(init(foreign), false);
  EXPECT_EQ(init(core.Dir() + "/missing"), false);
  // A refused init must leave the core uninitialised.
  EXPECT_EQ(core.Call("getIsInit")->at("data"), false);
  EXPECT_NE(core.Stdout().find("initVexlo refused: home directory " + foreign + " is not a directory owned by uid 0"),
            std::string::npos)
      << core.Stdout();
  // The deletions below depend on this home directory, so the test stops here if it is not
  // accepted.
  ASSERT_EQ(init(core.Dir()), true);
  std::filesystem::create_directories(core.Dir() + "/profiles/tree");
  std::ofstream(core.Dir() + "/profiles/tree/1.yaml") << "x";
  EXPECT_EQ(text(*core.Call("deleteFile", json::value(core.Dir() + "/profiles/tree")), "data"),
            "remove " + core.Dir() + "/profiles/tree: refusing to delete a directory");
  EXPECT_TRUE(std::filesystem::exists(core.Dir() + "/profiles/tree/1.yaml"));
  EXPECT_EQ(text(*core.Call("deleteFile", json::value(core.Dir() + "/profiles/tree/1.yaml")), "data"), "");
  EXPECT_FALSE(std::filesystem::exists(core.Dir() + "/profiles/tree/1.yaml"));
}

// Every test gets a core process of its own, already connected, so the initialised flag and the
// log start fresh and a test may end or crash its core.
class CorePipe : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(core.StartAndAccept(kCore)); }
  CoreProcess core;
};

TEST_F(CorePipe, EmptyAndNonObjectPayloadsAreSkippedWithoutTheirBytesInTheLog) {
  ASSERT_TRUE(core.SendFrame(""));
  ASSERT_TRUE(core.SendFrame("[\"hunter2\"]"));
  ASSERT_TRUE(core.SendFrame("\"hunter2\""));
  // An answer to this call shows that the three bad frames before it were skipped without ending
  // the link.
  auto r = core.Call("getIsInit");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("data"), false);
  core.CloseSocket();
  ASSERT_EQ(core.WaitExit(), 0);
  // The log is read after the exit, when nothing more can be added to it.
  const std::string out = core.Stdout();
  EXPECT_NE(out.find("server unmarshal error"), std::string::npos) << out;
  // The array frame is 11 bytes long: two brackets, two quotes and seven letters. The log gives
  // this size in place of the content.
  EXPECT_NE(out.find("(data: 11 bytes)"), std::string::npos) << out;
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
}

TEST_F(CorePipe, SplitAndCoalescedFramesAreReadExactly) {
  const std::string a = CoreProcess::Frame(CoreProcess::Request("a", "getIsInit", nullptr));
  const std::string b = CoreProcess::Frame(CoreProcess::Request("b", "getIsInit", nullptr));
  const std::string c = CoreProcess::Frame(CoreProcess::Request("c", "getIsInit", nullptr));
  // Two frames in one write must be split by their lengths. The third goes out byte by byte with
  // pauses, so both its length and its payload have to be put together from partial reads.
  ASSERT_TRUE(core.SendRaw(a + b));
  for (char ch : c) {
    ASSERT_TRUE(core.SendRaw(std::string(1, ch)));
    std::this_thread::sleep_for(ms(1));
  }
  // Collected as a set because the order of the replies is not part of the check.
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto m = core.ReadMessage();
    ASSERT_TRUE(m);
    ids.insert(text(*m, "id"));
  }
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b", "c"}));
}

TEST_F(CorePipe, LargestFramePassesAndOneByteMoreEndsTheLink) {
  // A request of exactly 33554432 bytes: the padding is data the row ignores.
  const std::string head = "{\"id\":\"big\",\"method\":\"getIsInit\",\"data\":\"";
  const std::string tail = "\"}";
  // The padding fills what head and tail leave: 33554432 - 41 - 2 = 33554389 letters.
  std::string payload = head + std::string(33554432 - head.size() - tail.size(), 'p') + tail;
  ASSERT_EQ(payload.size(), 33554432u);
  ASSERT_TRUE(core.SendFrame(payload));
  auto r = core.WaitReply("big", ms(60000));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("code"), 0);
  // The length is little-endian: 0x02000001 is 33554433, one above the limit. Only these four
  // bytes are sent, so the core must refuse on the length alone, without waiting for a payload.
  const unsigned char over[4] = {0x01, 0x00, 0x00, 0x02};  // 33554433
  ASSERT_TRUE(core.SendRaw(std::string(reinterpret_cast<const char*>(over), 4)));
  EXPECT_EQ(core.WaitExit(), 0);
  EXPECT_NE(core.Stdout().find("server read error: IPC frame exceeds 33554432 bytes"), std::string::npos)
      << core.Stdout();
}

TEST_F(CorePipe, TwoHundredConcurrentRequestsAreAnsweredIntact) {
  std::string burst;
  for (int i = 0; i < 200; ++i) {
    // Mixed rows: instant ones, a worker's reply and a locked one.
    const char* method = i % 3 == 0 ? "getIsInit" : i % 3 == 1 ? "getMemory" : "resetConnections";
    // Going by i modulo 3, the burst holds 67 getIsInit, 67 getMemory and 66 resetConnections
    // requests, each with its own id.
    burst += CoreProcess::Frame(CoreProcess::Request("r" + std::to_string(i), method, nullptr));
  }
  ASSERT_TRUE(core.SendRaw(burst));
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    auto m = core.ReadMessage(ms(30000));
    ASSERT_TRUE(m) << "after " << i;
    EXPECT_EQ(m->at("code"), 0);
    // insert reports false for an id seen before, so a duplicate reply fails here; 200 distinct
    // ids mean that none is missing either.
    EXPECT_TRUE(ids.insert(text(*m, "id")).second);
  }
  EXPECT_EQ(ids.size(), 200u);
}

TEST_F(CorePipe, UnknownOrEmptyMethodGetsNoReply) {
  ASSERT_TRUE(core.Send("u1", "noSuchMethod"));
  ASSERT_TRUE(core.Send("u2", ""));
  // Method names are matched with their case.
  ASSERT_TRUE(core.Send("u3", "GETISINIT"));
  // A known request sent last acts as a marker: its reply shows that the core has read past the
  // three unknown ones. The short wait at the end catches a late answer.
  auto r = core.Call("getIsInit");
  ASSERT_TRUE(r);
  EXPECT_TRUE(core.Others().empty());
  EXPECT_FALSE(core.ReadFrame(ms(200)));
}

TEST_F(CorePipe, CrashAnswersTwiceAndTheCoreGoesOn) {
  ASSERT_TRUE(core.Send("c1", "crash"));
  // Both replies carry the same id, and their order matters: first the normal result, then the
  // fault raised afterwards.
  auto first = core.WaitReply("c1");
  auto second = core.WaitReply("c1");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->at("data"), true);
  EXPECT_EQ(first->at("code"), 0);
  EXPECT_EQ(second->at("code"), -1);
  EXPECT_EQ(text(*second, "data"), "internal panic: handle invoke crash");
  auto after = core.Call("getIsInit");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->at("code"), 0);
  // The raising stack follows the line (its line breaks escaped in the log's quoted message).
  const std::string out = core.Stdout();
  // The search text ends in a backslash and an n, the escaped line break. If no trace followed,
  // the next character would be the quote that closes the message.
  const std::string line = "panic in handleAction(crash): handle invoke crash\\n";
  const auto at = out.find(line);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.substr(at + line.size(), 1), "\"") << "no trace follows";
}

TEST_F(CorePipe, DataOfTheWrongTypeIsAFault) {
  struct Case {
    const char* method;
    json::value data;
  };
  // Each value has a type its row does not take: the text "true" for a boolean, then a boolean,
  // null and a number where text is wanted.
  const Case cases[] = {{"getTraffic", "true"}, {"deleteFile", true}, {"initVexlo", nullptr}, {"getCountryCode", 1}};
  for (const auto& c : cases) {
    auto r = core.Call(c.method, c.data);
    ASSERT_TRUE(r) << c.method;
    EXPECT_EQ(r->at("code"), -1) << c.method;
    // rfind with position 0 tests for a prefix; what follows it may differ from row to row.
    EXPECT_EQ(text(*r, "data").rfind("internal panic: ", 0), 0u) << c.method << ": " << text(*r, "data");
  }
  EXPECT_NE(core.Stdout().find("panic in handleAction(getTraffic)"), std::string::npos);
}

TEST_F(CorePipe, EveryRowAnswersAndRowsNotBuiltSaySo) {
  const auto unsupported = unsupportedMethods();
  const std::set<std::string> later(unsupported.begin(), unsupported.end());
  auto names = methodNames();
  // A new row in the dispatcher changes this count. If it takes text or a boolean, it also belongs
  // in one of the sets below, or it gets null.
  ASSERT_EQ(names.size(), 34u);
  const std::set<std::string> textRows{"initVexlo", "getConfig", "validateConfig", "setupConfig", "updateConfig",
                                       "changeProxy", "getExternalProvider", "updateExternalProvider",
                                       "sideLoadExternalProvider", "asyncTestDelay", "closeConnection",
                                       "getCountryCode", "updateGeoData", "deleteFile"};
  const std::set<std::string> boolRows{"getTraffic", "getTotalTraffic", "getTrafficSnapshot"};
  for (const auto& m : names) {
    if (m == "crash" || m == "shutdown") continue;  // their own tests
    json::value data = nullptr;
    // Each row gets data of its own type, since a wrong type would be answered with a fault.
    // deleteFile is given a path that does not exist, so nothing is removed.
    if (textRows.count(m)) data = m == "deleteFile" ? core.Dir() + "/absent" : std::string();
    if (boolRows.count(m)) data = false;
    auto r = core.Call(m, data);
    ASSERT_TRUE(r) << m;
    // Only rows not built have a fixed answer. For the others it is enough that a reply arrives,
    // as most get empty input.
    if (later.count(m)) {
      EXPECT_EQ(r->at("code"), -1) << m;
      EXPECT_EQ(text(*r, "data"), "not supported yet: " + m);
    }
  }
  EXPECT_TRUE(core.Others().empty());
}

TEST_F(CorePipe, InitialisedFlagFollowsInitAndShutdown) {
  // Returns a copy of the data, which outlives the reply it is taken from.
  auto call = [&](const char* m, json::value d = nullptr) { return core.Call(m, std::move(d))->at("data"); };
  EXPECT_EQ(call("getIsInit"), false);
  // A home-dir that is not a string makes init answer false, not raise a fault, and the flag stays
  // unset.
  EXPECT_EQ(call("initVexlo", "{\"home-dir\": 7}"), false);
  EXPECT_EQ(call("getIsInit"), false);
  EXPECT_EQ(call("initVexlo", json::value(json::serialize(json::object{{"home-dir", core.Dir()}, {"version", 2}}))), true);
  EXPECT_EQ(call("getIsInit"), true);
  // Shutdown clears the flag but does not end the process: the next call is still answered.
  EXPECT_EQ(call("shutdown"), true);
  EXPECT_EQ(call("getIsInit"), false);
}

TEST_F(CorePipe, MemoryIsAPositiveDecimalText) {
  auto r = core.Call("getMemory");
  ASSERT_TRUE(r);
  const std::string t = text(*r, "data");
  ASSERT_FALSE(t.empty());
  // The number travels as text, so it is parsed here; text that does not start with a number would
  // make stoull throw.
  EXPECT_GT(std::stoull(t), 0u);
  EXPECT_EQ(core.Call("forceGc")->at("data"), true);
  EXPECT_NE(core.Stdout().find("[APP] request force GC"), std::string::npos);
}

}  // namespace
}  // namespace tarvolen::core
