// The real helper executable beside a stand-in core: the wire replies, the core's start, stop and log, the
// process's ends, and the installer against a recording systemctl.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <functional>
#include <thread>
#include <unistd.h>

#include "tests/support/ports.h"

// The calling process's environment, which Helper::start copies for its child.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What an installation leaves beside the helper, for the user running the tests.
const std::string kToken = "5a17c0de5a17c0de5a17c0de5a17c0de5a17c0de5a17c0de5a17c0de5a17c0de";

// Returns -1 while nothing listens; roundTrip turns that into status 0, which lets callers poll
// until the helper is up.
int connectTo(int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Status 0 stands for no usable reply, whether the connection failed or the head was incomplete.
struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Reads until the peer closes or an error comes. It depends on the helper closing the connection,
// which request() asks for.
std::string readAll(int s) {
  std::string in;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(s, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  return in;
}

Response parse(const std::string& in) {
  Response r;
  const auto headEnd = in.find("\r\n\r\n");
  // Without the blank line the head is incomplete, and the empty Response with status 0 goes back.
  if (headEnd == std::string::npos) return r;
  std::istringstream head(in.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200 OK" the three digits start at index 9, after the version and a space.
  if (line.size() > 12) r.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    // getline splits at the line feed and leaves the carriage return behind.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(c));
    // Skips the colon and the one space behind it: in "content-type: text/plain" the colon is at
    // 12 and the value starts at 14.
    r.headers[name] = line.substr(colon + 2);
  }
  r.body = in.substr(headEnd + 4);
  return r;
}

// One request on its own connection; `raw` is sent as is.
Response roundTrip(int port, const std::string& raw) {
  const int s = connectTo(port);
  if (s < 0) return {};
  std::size_t done = 0;
  while (done < raw.size()) {
    const ssize_t n = send(s, raw.data() + done, raw.size() - done, MSG_NOSIGNAL);
    // The helper may answer and close before it has taken a large body, as with the 1 MiB one.
    // Sending then stops, but the reply is still read.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const Response r = parse(readAll(s));
  close(s);
  return r;
}

// Content-Length follows from the body, also when it is 0. The extra headers must bring their own
// line endings, and Connection: close is what lets readAll come to an end.
std::string request(const std::string& method, const std::string& target, const std::string& headers = {},
                    const std::string& body = {}) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string auth() { return "x-dravo-token: " + kToken + "\r\n"; }

// Builds the JSON by hand and escapes quotes and backslashes, which is enough for the paths and
// arguments used here: a"b becomes a\"b. Control characters would pass through as they are.
std::string startBody(const std::string& path, const std::string& arg) {
  auto esc = [](const std::string& s) {
    std::string o;
    for (char c : s) {
      if (c == '"' || c == '\\') o.push_back('\\');
      o.push_back(c);
    }
    return o;
  };
  return "{\"path\":\"" + esc(path) + "\",\"arg\":\"" + esc(arg) + "\"}";
}

// A missing file gives an empty string, so callers can poll for contents without checking that the
// file is there.
std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Asks every 10 ms and once more after the limit, so the condition is tested at least once and a
// late success still counts.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

bool alive(pid_t pid) {
  // A zombie counts as ended.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(stat, s)) return false;
  // The process name stands in parentheses and may hold spaces or parentheses itself, so the last
  // one is searched: in "12 (a) b) S 1" the state is the S two places after it.
  const auto close = s.rfind(')');
  return close != std::string::npos && s.size() > close + 2 && s[close + 2] != 'Z';
}

// The fake core's reports: pid -> lines.
std::map<pid_t, std::vector<std::string>> reports(const fs::path& dir) {
  std::map<pid_t, std::vector<std::string>> out;
  for (const auto& e : fs::directory_iterator(dir / "out")) {
    const std::string name = e.path().filename().string();
    // Cores name their report after their pid; names with a dot, such as a .done file, are not
    // reports and would not convert to a number cleanly.
    if (name.find('.') != std::string::npos) continue;
    std::vector<std::string> lines;
    std::istringstream in(slurp(e.path()));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    out[std::stoi(name)] = lines;
  }
  return out;
}

// One helper process with its folder and port. It owns both: start() sets pid_, wait() clears it
// once the process is reaped, and the destructor kills what still runs and removes the folder. The
// accessors read /proc and the cores' report files, so they show the real processes and not what
// the helper claims.
class Helper {
 public:
  // The helper and the fake core copied into a folder of their own.
  explicit Helper(bool withCore = true, const std::string& dirName = "helper", bool provisioned = true) {
    char tmpl[] = "/tmp/helper-exec-XXXXXX";
    root_ = mkdtemp(tmpl);
    // mkdtemp makes the folder for its owner alone. Other users need to pass through, as some
    // tests act as one, but must not write.
    chmod(root_.c_str(), 0755);
    dir_ = root_ / dirName;
    fs::create_directories(dir_ / "out");
    // Set outright, because the umask shapes what create_directories makes and the helper refuses
    // a core in a folder that everyone may write to.
    chmod(dir_.c_str(), 0755);
    fs::copy_file(TARVOLEN_HELPER_EXE, exe());
    if (withCore) fs::copy_file(FAKE_CORE_EXE, core());
    port_ = testsupport::lowFreePort();
    // Without provisioning the folder has neither token nor users file, which is what the
    // installer tests start from.
    if (provisioned) allow({geteuid()});
  }
  // The token and users files as the installer writes them.
  void allow(const std::vector<uid_t>& users, const std::string& token = kToken, mode_t tokenMode = 0640) const {
    std::ofstream(dir_ / "helper-token") << token << "\n";
    // Set after writing, so the mode is the one asked for whatever the umask is.
    chmod((dir_ / "helper-token").c_str(), tokenMode);
    std::ofstream list(dir_ / "helper-users");
    for (const uid_t u : users) list << u << "\n";
  }
  ~Helper() {
    // After wait() the pid is -1, so a number the system may have given to another process is not
    // signalled.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
    // Leftover cores die with the helper; give them a moment before their folder goes.
    std::error_code ec;
    // Takes the error code so that a file left behind can't throw out of the destructor.
    fs::remove_all(root_, ec);
  }

  fs::path exe() const { return dir_ / "tarvolenHelperService"; }
  fs::path core() const { return dir_ / "tarvolenCore"; }
  const fs::path& dir() const { return dir_; }
  const fs::path& root() const { return root_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Writes the word that picks the fake core's output, such as "lines" or "many". The tests write
  // it before the core is started.
  void mode(const std::string& m) const { std::ofstream(dir_ / "mode") << m; }

  // Runs the executable with `args`; the service waits until it answers.
  void start(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {}) {
    // emplace keeps a port the caller has put in and fills it in otherwise.
    env.emplace("TARVOLEN_HELPER_TEST_PORT", std::to_string(port_));
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::string exePath = exe().string();
    std::vector<char*> envp, argv{exePath.data()};
    // The pointers are taken once envs is complete; adding to it later could move the strings they
    // point into. exePath, args and envs must stay unchanged until the spawn.
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string err = (root_ / "stderr").string();
    // Standard error goes to a file that is emptied at each start, so stderrText() shows the
    // latest run alone.
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(posix_spawn(&pid_, exePath.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  // Waits until an authorised ping succeeds, which needs a valid token file and this user in the
  // users file. Tests that spoil either call start() and wait in another way.
  void startService() {
    start();
    ASSERT_TRUE(waitFor([&] { return roundTrip(port_, request("GET", "/ping", auth())).status == 200; }, 5s));
  }
  // Exit code, or -1 when it did not end within `limit`.
  int wait(std::chrono::milliseconds limit = 15s) {
    int st = 0;
    // WNOHANG returns at once while the process runs, so the wait can be given a limit.
    const bool ended = waitFor([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, limit);
    if (!ended) return -1;
    pid_ = -1;
    // A process ended by a signal gives 128 plus its number, as a shell does: SIGKILL gives 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  std::string stderrText() const { return slurp(root_ / "stderr"); }

  Response call(const std::string& method, const std::string& target, const std::string& body = {}) const {
    return roundTrip(port_, request(method, target, auth(), body));
  }
  // The helper answers 200 also when it refuses to start a core; the reason is then the body, and
  // an empty body means success.
  std::string startCore(const std::string& path, const std::string& arg) const {
    const Response r = call("POST", "/start", startBody(path, arg));
    EXPECT_EQ(r.status, 200);
    return r.body;
  }
  std::string logs() const { return call("GET", "/logs").body; }
  // Cores this helper holds: its children that run and have reported.
  std::vector<pid_t> cores() const {
    std::vector<pid_t> out;
    // A child counts as a core once it has written its report, so callers poll for a new one
    // instead of looking once.
    const auto reported = reports(dir_);
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      // Only the folders in /proc whose names are all digits are processes.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(e.path() / "stat");
      std::string s;
      // A process can end between the listing and this read; it is passed over.
      if (!std::getline(stat, s)) continue;
      const auto close = s.rfind(')');
      if (close == std::string::npos) continue;
      // Behind the closing parenthesis and a space come the state and the parent's pid, as in "S
      // 1234".
      std::istringstream rest(s.substr(close + 2));
      char state;
      pid_t ppid;
      rest >> state >> ppid;
      const pid_t pid = std::stoi(name);
      if (ppid == pid_ && state != 'Z' && reported.count(pid)) out.push_back(pid);
    }
    return out;
  }

 private:
  // root_ is the temporary folder, with the stderr file and what tests add; dir_ is the
  // installation inside it.
  fs::path root_, dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST(HelperWireTest, RepliesOnTheWire) {
  Helper h;
  h.startService();
  const std::string plain = "text/plain; charset=utf-8";
  // The path doesn't exist, which does no harm: the requests that carry this body are turned down
  // before a core would be started.
  const std::string good = startBody("/nowhere/tarvolenCore", "p");
  // A prefix is enough where the rest of the message is the parser's own wording; an empty prefix
  // demands an empty body.
  struct Case {
    std::string raw;
    int status;
    std::string contentType;
    std::string bodyPrefix;
  } cases[] = {
      {request("GET", "/ping", auth()), 200, plain, ""},
      {request("GET", "/ping"), 401, plain, "Unauthorized"},
      {request("GET", "/ping", "X-DRAVO-TOKEN: " + kToken + "\r\n"), 200, plain, ""},
      {request("GET", "/ping?x=1", auth()), 200, plain, ""},
      {request("GET", "/ping/extra", auth()), 405, plain, "HTTP method not allowed"},
      {request("GET", "/nothing", auth()), 405, plain, "HTTP method not allowed"},
      {request("PUT", "/stop", auth()), 405, plain, "HTTP method not allowed"},
      {request("POST", "/start", auth() + "Content-Type: text/plain\r\n", good), 415, plain,
       "The request's content-type is not supported"},
      {request("POST", "/start", auth(), R"({"path":"/a","path":"/b","arg":"x"})"), 400, plain,
       "Request body deserialize error: duplicate field `path`"},
      {request("POST", "/start", auth(), R"(["/a","b","c"])"), 400, plain, "Request body deserialize error: "},
      {request("POST", "/start", auth(), good + " trailing"), 400, plain, "Request body deserialize error: "},
      {request("POST", "/start", "x-dravo-token: ab\x80" "cd\r\n", good), 400, plain,
       "Invalid request header \"x-dravo-token\""},
      {request("POST", "/start", auth(), std::string(1 << 20, ' ')), 400, plain, "Request body read error: "},
      {request("POST", "/start", "x-dravo-token: " + std::string(64, 'f') + "\r\n", good), 401, plain,
       "Unauthorized"},
      {request("POST", "/stop", auth()), 200, plain, ""},
      {request("GET", "/logs", auth()), 200, "text/plain", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 120));
    const Response r = roundTrip(h.port(), c.raw);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.count("content-type") ? r.headers.at("content-type") : "", c.contentType);
    EXPECT_EQ(r.body.substr(0, c.bodyPrefix.size()), c.bodyPrefix);
    if (c.bodyPrefix.empty()) {
      EXPECT_EQ(r.body, "");
    }
  }
  // A control byte the parser itself refuses still gets a 400, and the helper serves on.
  EXPECT_EQ(roundTrip(h.port(), request("GET", "/ping", "x-dravo-token: a\x01z\r\n")).status, 400);
  // Shows that the refused request before it did not bring the helper down.
  EXPECT_EQ(h.call("GET", "/ping").status, 200);
}

TEST(HelperWireTest, CutsASilentClientAtTenSeconds) {
  Helper h;
  h.startService();
  const int s = connectTo(h.port());
  ASSERT_GE(s, 0);
  // Announces a body of 10 bytes and sends one, so the helper is left waiting for nine that don't
  // come.
  const std::string partial = "POST /start HTTP/1.1\r\nContent-Length: 10\r\n\r\n{";
  ASSERT_GT(send(s, partial.data(), partial.size(), MSG_NOSIGNAL), 0);
  const auto began = Clock::now();
  // Returns when the helper closes the connection, so the time around it is how long the helper
  // waited.
  readAll(s);
  const auto took = Clock::now() - began;
  close(s);
  // One second of slack below ten for timer differences and three above for a busy machine.
  EXPECT_GE(took, 9s);
  EXPECT_LE(took, 13s);
}

TEST(HelperCoreTest, StartsTheBundledCoreByAnyNameOfIt) {
  Helper h;
  // Written before the first start, so that each core finds it when it comes up.
  h.mode("lines");
  h.startService();
  fs::create_symlink(h.core(), h.root() / "link");
  const std::string arg = "pipe name with \"quotes\" and 'single' ones";
  const std::string dir = h.dir().string();
  // Three spellings of one file, by a dot segment, a doubled slash and a symbolic link, so a plain
  // comparison of strings would refuse them.
  for (const std::string& path : {dir + "/./tarvolenCore", dir + "//tarvolenCore", (h.root() / "link").string()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(h.startCore(path, arg), "");
    // A start returns once the core before it has ended, so the one found here is the new one.
    ASSERT_TRUE(waitFor([&] { return h.cores().size() == 1; }, 3s));
    const auto lines = reports(h.dir())[h.cores().front()];
    // The report's lines are the argument count, the argument, the open descriptors, the start
    // time and the uid the core was started for.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "2");
    EXPECT_EQ(lines[1], arg);
    EXPECT_EQ(lines[2], "0,1,2,");  // nothing of the helper's own
    EXPECT_EQ(lines[4], std::to_string(geteuid()));  // the caller, for the core to check its pipe against
  }
  ASSERT_TRUE(waitFor([&] { return h.logs().ends_with("X\n\nY\n"); }, 3s));
  // Three cores wrote two lines each; the ring holds them all, joined.
  EXPECT_EQ(h.logs(), "X\n\nY\n\nX\n\nY\n\nX\n\nY\n");
  EXPECT_EQ(h.call("POST", "/stop").body, "");
  // Checked without waiting, because the stop is answered after the core has ended.
  EXPECT_TRUE(h.cores().empty());
}

TEST(HelperCoreTest, RestartPausesAfterTheOldCoreEnded) {
  Helper h;
  h.startService();
  ASSERT_EQ(h.startCore(h.core().string(), "a"), "");
  ASSERT_TRUE(waitFor([&] { return h.cores().size() == 1; }, 3s));
  const pid_t first = h.cores().front();
  // The wall clock, since the core's report gives its start in nanoseconds on that clock and the
  // two are subtracted below.
  timespec before{};
  clock_gettime(CLOCK_REALTIME, &before);
  ASSERT_EQ(h.startCore(h.core().string(), "b"), "");
  // The old core must be gone when the reply arrives, so this is asked once and not polled.
  EXPECT_FALSE(alive(first));
  ASSERT_TRUE(waitFor([&] { return h.cores().size() == 1 && h.cores().front() != first; }, 3s));
  const auto second = reports(h.dir())[h.cores().front()];
  const long long startedNs = std::stoll(second[3]);
  const long long beforeNs = static_cast<long long>(before.tv_sec) * 1000000000LL + before.tv_nsec;
  // The start time is measured from before the request, so stopping the old core is part of it.
  // The pause makes at least 750 ms in between.
  EXPECT_GE(startedNs - beforeNs, 750'000'000LL);
}

TEST(HelperCoreTest, RefusalsLeaveTheRunningCore) {
  Helper h;
  h.startService();
  ASSERT_EQ(h.startCore(h.core().string(), "a"), "");
  ASSERT_TRUE(waitFor([&] { return h.cores().size() == 1; }, 3s));
  const pid_t running = h.cores().front();
  fs::create_directories(h.root() / "elsewhere");
  // The same bytes under the same name in another folder: it is the location that decides, not the
  // contents.
  fs::copy_file(h.core(), h.root() / "elsewhere" / "tarvolenCore");
  EXPECT_EQ(h.startCore((h.root() / "elsewhere" / "tarvolenCore").string(), "a"),
            "The helper only starts the bundled tarvolenCore");
  EXPECT_EQ(h.startCore((h.root() / "missing").string(), "a"),
            "Requested core path error: No such file or directory (os error 2)");
  EXPECT_EQ(h.startCore("relative/missing", "a"),
            "Requested core path error: No such file or directory (os error 2)");
  // A refusal has to come before the running core is stopped. Had it been stopped and started
  // again, the pid would differ.
  EXPECT_TRUE(alive(running));
  EXPECT_EQ(h.cores(), std::vector<pid_t>{running});
}

TEST(HelperCoreTest, RefusesACoreOthersCouldChange) {
  {
    // No core beside the helper. The requested /bin/true exists, so the error shows that the
    // helper looks at its own core first.
    Helper h(false);
    h.startService();
    EXPECT_EQ(h.startCore("/bin/true", "a"), "Core path error: No such file or directory (os error 2)");
  }
  {
    Helper h;
    h.startService();
    // 0775 adds write permission for the group, which is enough to be refused.
    chmod(h.core().c_str(), 0775);
    EXPECT_EQ(h.startCore(h.core().string(), "a"), "Core path error: " + h.core().string() +
                                                       " is writable by its group");
  }
  {
    Helper h;
    h.startService();
    // Changed while the helper runs, so the folder's mode must be looked at when a core is started
    // and not just when the helper comes up.
    chmod(h.dir().c_str(), 0777);
    EXPECT_EQ(h.startCore(h.core().string(), "a"),
              "Core path error: folder " + h.dir().string() + " is writable by everyone");
    chmod(h.dir().c_str(), 0755);
  }
  // Giving a file to another owner needs root, so this case is left out for ordinary users.
  if (geteuid() == 0) {
    Helper h;
    h.startService();
    ASSERT_EQ(chown(h.core().c_str(), 65534, 65534), 0);
    EXPECT_EQ(h.startCore(h.core().string(), "a"), "Core path error: " + h.core().string() + " is owned by uid 65534");
  }
}

TEST(HelperCoreTest, ConcurrentStartsLeaveOneCore) {
  Helper h;
  h.startService();
  std::vector<std::thread> clients;
  for (int i = 0; i < 10; ++i) {
    // A start succeeds with an empty body even when another one replaces its core a moment later.
    clients.emplace_back([&, i] { EXPECT_EQ(h.startCore(h.core().string(), std::to_string(i)), ""); });
  }
  for (auto& c : clients) c.join();
  // The last start's core runs; every earlier one was stopped, none is left untracked.
  EXPECT_TRUE(waitFor([&] { return h.cores().size() == 1; }, 3s));
  // A second look after a pause catches an extra core that had not reported yet when the first
  // count was taken.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(h.cores().size(), 1u);
  EXPECT_EQ(h.call("POST", "/stop").body, "");
  EXPECT_TRUE(h.cores().empty());
}

TEST(HelperCoreTest, LogKeepsTheLastHundredAndCutsCrLf) {
  Helper h;
  h.mode("many");
  h.startService();
  ASSERT_EQ(h.startCore(h.core().string(), "a"), "");
  std::string want;
  for (int i = 2; i <= 101; ++i) want += (i == 2 ? "line " : "\nline ") + std::to_string(i) + "\n";
  EXPECT_TRUE(waitFor([&] { return h.logs() == want; }, 3s)) << h.logs();

  // A second helper with its own folder and port runs beside the first, which lives until the test
  // ends.
  Helper c;
  c.mode("crlf");
  c.startService();
  ASSERT_EQ(c.startCore(c.core().string(), "a"), "");
  // Three entries, where the middle one still holds a carriage return before its newline while the
  // others have none.
  EXPECT_TRUE(waitFor([&] { return c.logs() == "a\n\nb\r\n\nc\n"; }, 3s)) << c.logs();
}

TEST(HelperCoreTest, BadUtf8StopsTheLogButNotTheCore) {
  Helper h;
  h.mode("bad");
  h.startService();
  ASSERT_EQ(h.startCore(h.core().string(), "a"), "");
  // Asks for the report and not for a running core, because this one may finish by itself before
  // it is looked for.
  ASSERT_TRUE(waitFor([&] { return reports(h.dir()).size() == 1; }, 3s));
  const pid_t core = reports(h.dir()).begin()->first;
  const fs::path done = h.dir() / "out" / (std::to_string(core) + ".done");
  // The .done file shows that the core got to its end although the helper had stopped logging its
  // output.
  EXPECT_TRUE(waitFor([&] { return fs::exists(done); }, 5s));
  EXPECT_EQ(slurp(done), "0");
  // What came before the bad bytes stays; nothing after them is added.
  EXPECT_EQ(h.logs(), "good\n");
}

TEST(HelperProcessTest, CoreEndsWithTheHelper) {
  Helper h;
  h.startService();
  ASSERT_EQ(h.startCore(h.core().string(), "a"), "");
  ASSERT_TRUE(waitFor([&] { return h.cores().size() == 1; }, 3s));
  const pid_t core = h.cores().front();
  // SIGKILL gives the helper no chance to clean up, so the core's end can't depend on the helper's
  // own shutdown code.
  kill(h.pid(), SIGKILL);
  // Reaps the helper before the core is looked at, so it is certain that the helper has ended.
  h.wait();
  EXPECT_TRUE(waitFor([&] { return !alive(core); }, 1s));
}

TEST(HelperProcessTest, SigtermStopsCoreThenHelper) {
  Helper h;
  h.startService();
  ASSERT_EQ(h.startCore(h.core().string(), "a"), "");
  ASSERT_TRUE(waitFor([&] { return h.cores().size() == 1; }, 3s));
  const pid_t core = h.cores().front();
  kill(h.pid(), SIGTERM);
  // On SIGTERM the helper leaves in order, with code 0 and not 143, which wait() would give for
  // death by the signal.
  EXPECT_EQ(h.wait(), 0);
  // The core is stopped before the helper exits, so there is nothing to wait for here.
  EXPECT_FALSE(alive(core));
}

TEST(HelperProcessTest, TakenPortIsFatal) {
  Helper h;
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(h.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The test takes the port itself, so the helper's own bind must fail.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 1), 0);
  // start() and not startService(), since this helper won't answer a ping.
  h.start();
  EXPECT_EQ(h.wait(), 1);
  // The whole of stderr is compared, so there must be this one line and nothing else; 98 is the
  // Linux number for an address in use.
  EXPECT_EQ(h.stderrText(), "error binding to 127.0.0.1:" + std::to_string(h.port()) +
                                ": Address already in use (os error 98)\n");
  close(s);
}

}  // namespace

namespace {

class Installer : public ::testing::Test {
 protected:
  // The space in the folder's name puts the quoting in the unit file to the test.
  Installer() : h_(true, "my helper", false) {
    state_ = h_.root() / "standin";
    units_ = h_.root() / "units";
    fs::create_directories(state_);
    fs::create_directories(units_);
  }
  void set(const std::string& name, const std::string& value) { std::ofstream(state_ / name) << value; }
  // Runs the installer to its end and returns the exit code, or -1 after 30 s. Variables a case
  // passes take precedence, because emplace leaves existing entries alone.
  int install(std::vector<std::string> args = {"--install-service"}, std::map<std::string, std::string> env = {}) {
    // Who asked, unless a case says: none of the variables a sudo or pkexec around the tests may have left.
    env.emplace("SUDO_UID", "");
    env.emplace("PKEXEC_UID", "");
    env.emplace("TARVOLEN_HELPER_TEST_SYSTEMCTL", SYSTEMCTL_STANDIN);
    env.emplace("TARVOLEN_HELPER_TEST_UNIT_DIR", units_.string());
    env.emplace("STANDIN_DIR", state_.string());
    h_.start(args, env);
    return h_.wait(30s);
  }
  // The arguments of each systemctl call, one line per call in the order they were made.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::istringstream in(slurp(state_ / "log"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  fs::path unit() const { return units_ / "tarvolenHelperService.service"; }

  Helper h_;
  fs::path state_, units_;
};

// The installer's question for the service's state, which the expected call lists below repeat.
const std::string kShow = "show tarvolenHelperService.service --no-pager -p LoadState,ActiveState";

TEST_F(Installer, FirstInstallWritesTheUnitAndStartsIt) {
  ASSERT_EQ(install(), 0) << h_.stderrText();
  EXPECT_EQ(h_.stderrText(), "");
  // The order counts: systemd must reread its units before it can enable a new one, and the start
  // comes last, after the state has been asked again.
  EXPECT_EQ(calls(), (std::vector<std::string>{kShow, "daemon-reload", "enable tarvolenHelperService.service", kShow,
                                              "start tarvolenHelperService.service"}));
  const std::string text = slurp(unit());
  EXPECT_NE(text.find("Type=simple\n"), std::string::npos);
  EXPECT_NE(text.find("User=root\n"), std::string::npos);
  // The path has to be quoted, since systemd would otherwise split it at the space in "my helper".
  EXPECT_NE(text.find("ExecStart=\"" + h_.exe().string() + "\"\n"), std::string::npos) << text;
  const std::string verify = "systemd-analyze verify '" + unit().string() + "' 2>&1";
  // Lets the systemd tool itself judge the unit, which text searches can't do.
  EXPECT_EQ(std::system(verify.c_str()), 0);
}

TEST_F(Installer, RunningServiceIsStoppedFirst) {
  set("load", "loaded");
  set("active", "active");
  ASSERT_EQ(install(), 0) << h_.stderrText();
  // Compared with a first installation, a stop and another look at the state come before the
  // reload, so the unit isn't replaced under a running service.
  EXPECT_EQ(calls(), (std::vector<std::string>{kShow, "stop tarvolenHelperService.service", kShow, "daemon-reload",
                                              "enable tarvolenHelperService.service", kShow,
                                              "start tarvolenHelperService.service"}));
  EXPECT_TRUE(fs::exists(unit()));
}

TEST_F(Installer, StuckStopGivesUpAfterFortyPolls) {
  set("load", "loaded");
  set("active", "deactivating");
  std::ofstream(unit()) << "old unit\n";
  EXPECT_EQ(install(), 1);
  EXPECT_EQ(h_.stderrText(), "Error: helper service did not stop before reconfiguration\n");
  // Forty questions and nothing else: a service already on its way down isn't told to stop again,
  // and no later step is reached.
  EXPECT_EQ(calls(), std::vector<std::string>(40, kShow));
  // Giving up must leave the installed unit as it was.
  EXPECT_EQ(slurp(unit()), "old unit\n");
}

TEST_F(Installer, FailedSystemctlIsReported) {
  set("exit-daemon-reload", "3");
  EXPECT_EQ(install(), 1);
  EXPECT_EQ(h_.stderrText(), "Error: systemctl daemon-reload failed with exit code 3\n");
}

}  // namespace

namespace {

TEST(HelperAccessTest, TokenAndUsersFilesThatOthersCouldReadOrChangeAreIgnored) {
  // Sends the valid token, so a 401 is due to the state of the files and not to the request.
  auto ping = [](const Helper& h) { return roundTrip(h.port(), request("GET", "/ping", auth())).status; };
  // Owner alone, or owner and group reading, are the modes that pass without a notice.
  for (const mode_t mode : {0600, 0640}) {
    Helper h;
    h.allow({geteuid()}, kToken, mode);
    h.startService();
    EXPECT_EQ(h.stderrText(), "");
  }
  // spoil damages one thing in a good installation, and notice is the full text the helper must
  // then write.
  struct Case {
    std::function<void(const Helper&)> spoil;
    std::string notice;
  } cases[] = {
      {[](const Helper& h) { chmod((h.dir() / "helper-token").c_str(), 0644); },
       "helper-token ignored: open to others than its owner and the allowed users\n"},
      {[](const Helper& h) { chmod((h.dir() / "helper-token").c_str(), 0660); },
       "helper-token ignored: open to others than its owner and the allowed users\n"},
      {[](const Helper& h) { fs::remove(h.dir() / "helper-token"); }, "helper-token ignored: missing\n"},
      {[](const Helper& h) { std::ofstream(h.dir() / "helper-token") << "ABC\n"; },
       "helper-token ignored: not 64 lowercase hexadecimal digits\n"},
      {[](const Helper& h) { fs::remove(h.dir() / "helper-users"); }, "helper-users ignored: missing\n"},
      {[](const Helper& h) { chmod((h.dir() / "helper-users").c_str(), 0664); },
       "helper-users ignored: open to others than its owner and the allowed users\n"},
      {[](const Helper& h) { std::ofstream(h.dir() / "helper-users") << geteuid() << "\n-1\n"; },
       "helper-users ignored: not one uid per line: -1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notice);
    Helper h;
    // Done before the start, so that the helper meets the damaged files as it comes up.
    c.spoil(h);
    // A ping would not succeed here, so readiness is read from the 405 for an unknown path, which
    // comes without a token too.
    h.start();
    // It serves, but lets nobody in.
    ASSERT_TRUE(waitFor([&] { return roundTrip(h.port(), request("GET", "/nothing")).status == 405; }, 5s));
    EXPECT_EQ(ping(h), 401);
    EXPECT_EQ(h.stderrText(), c.notice);
    // A notice about the token file must not show the token.
    EXPECT_EQ(h.stderrText().find(kToken), std::string::npos);
  }
}

// One request as another user: a child that drops to `uid` and speaks on its own socket. Only system calls after
// the fork; the request is made before it.
Response roundTripAs(uid_t uid, gid_t gid, int port, const std::string& raw) {
  // The pipe brings the reply back from the child, which ends without returning into the test.
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    // The groups go first and the user last: once the uid is dropped, the process may no longer
    // change its groups. A failure ends the child, so the request isn't sent with root's rights.
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(3);
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Has its own exit code because a helper that isn't up yet is no failure: the parent accepts
    // it and returns status 0, so callers can poll.
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(4);
    for (std::size_t done = 0; done < raw.size();) {
      const ssize_t n = send(s, raw.data() + done, raw.size() - done, MSG_NOSIGNAL);
      if (n <= 0) _exit(5);
      done += static_cast<std::size_t>(n);
    }
    static char buf[65536];
    for (ssize_t n; (n = read(s, buf, sizeof buf)) > 0;) {
      if (write(out[1], buf, static_cast<std::size_t>(n)) != n) _exit(6);
    }
    _exit(0);
  }
  // The parent's copy of the write end must be closed, or readAll would wait for an end that
  // doesn't come.
  close(out[1]);
  // Reads before waiting for the child: a reply larger than the pipe holds would block the child's
  // write, and both would wait for each other.
  const std::string in = readAll(out[0]);
  close(out[0]);
  int st = 0;
  waitpid(child, &st, 0);
  // 4: nothing listens yet, as when connectTo fails.
  EXPECT_TRUE(WIFEXITED(st) && (WEXITSTATUS(st) == 0 || WEXITSTATUS(st) == 4))
      << "the child as uid " << uid << " ended with " << st;
  return parse(in);
}

// Used as uid and as gid; the tests below expect the account named nobody to have this number for
// both.
constexpr uid_t kNobody = 65534;

TEST(HelperAccessTest, AnotherUserGetsNothingEvenWithTheToken) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Helper h;
  h.mode("lines");
  h.startService();
  // Nobody's own socket as the pipe: the core would dial it for nobody with the helper's rights.
  const std::string body = startBody(h.core().string(), (h.root() / "nobody.sock").string());
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/ping"}, {"POST", "/start"}, {"POST", "/stop"}, {"GET", "/logs"}}) {
    SCOPED_TRACE(target);
    // The token is the valid one, so it is the connecting user's uid that brings the 401.
    const Response r = roundTripAs(kNobody, kNobody, h.port(),
                                   request(method, target, auth(), target == "/start" ? body : ""));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "Unauthorized");
  }
  // Gives a core that was started by mistake time to write its report before its absence is
  // checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(reports(h.dir()).empty()) << "a core started";
  EXPECT_TRUE(h.cores().empty());
  // The user it is installed for still starts, reads and stops.
  ASSERT_EQ(h.startCore(h.core().string(), "a"), "");
  ASSERT_TRUE(waitFor([&] { return h.cores().size() == 1; }, 3s));
  EXPECT_TRUE(waitFor([&] { return h.logs() == "X\n\nY\n"; }, 3s)) << h.logs();
  // The stop comes from the listed user and is answered when the core has ended, as the next check
  // needs.
  EXPECT_EQ(h.call("POST", "/stop").status, 200);
  EXPECT_TRUE(h.cores().empty());
}

}  // namespace

namespace {

TEST_F(Installer, MakesATokenForTheUsersItInstallsFor) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the token another user's group";
  ASSERT_EQ(install({"--install-service", "--allow-user=nobody"}), 0) << h_.stderrText();
  struct stat st {};
  ASSERT_EQ(stat((h_.dir() / "helper-token").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, kNobody);  // nobody's own group
  ASSERT_EQ(stat((h_.dir() / "helper-users").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(slurp(h_.dir() / "helper-users"), "65534\n");
  std::string token = slurp(h_.dir() / "helper-token");
  // 64 digits and the newline, which is taken off before the token goes into a header.
  ASSERT_EQ(token.size(), 65u);
  token.pop_back();
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The installed service serves nobody, and root no longer.
  h_.mode("lines");
  // Not startService(): that one pings as the current user with the tests' own token, and this
  // installation accepts neither.
  h_.start();
  const std::string withToken = "x-dravo-token: " + token + "\r\n";
  ASSERT_TRUE(waitFor([&] { return roundTripAs(kNobody, kNobody, h_.port(), request("GET", "/ping", withToken)).status == 200; }, 5s));
  // The same token from root is refused, so being root doesn't replace being listed.
  EXPECT_EQ(roundTrip(h_.port(), request("GET", "/ping", withToken)).status, 401);
  const Response started = roundTripAs(kNobody, kNobody, h_.port(),
                                       request("POST", "/start", withToken, startBody(h_.core().string(), "p")));
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.body, "");
  ASSERT_TRUE(waitFor([&] { return reports(h_.dir()).size() == 1; }, 3s));
  // The fifth line is the uid the core was started for, that of the caller and not the helper's 0.
  EXPECT_EQ(reports(h_.dir()).begin()->second.at(4), "65534");
  EXPECT_TRUE(waitFor([&] { return roundTripAs(kNobody, kNobody, h_.port(), request("GET", "/logs", withToken)).body == "X\n\nY\n"; }, 3s));

  // A second installation makes a new token; none is in a program, the unit, the log or a file others may read.
  const std::string first = token;
  // The service has to end first, as the installer's process takes over the pid that h_ keeps
  // track of.
  kill(h_.pid(), SIGTERM);
  ASSERT_EQ(h_.wait(), 0);
  ASSERT_EQ(install({"--install-service", "--allow-user=nobody"}), 0) << h_.stderrText();
  EXPECT_NE(slurp(h_.dir() / "helper-token"), first + "\n");
  token = slurp(h_.dir() / "helper-token");
  token.pop_back();
  // Covers the test's whole folder, with unit, log and stderr, and the folder the helper was built
  // in.
  for (const auto& dir : {h_.root(), fs::path(TARVOLEN_HELPER_EXE).parent_path()}) {
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      // The token files are where the token belongs; other regular files must not hold it.
      if (!e.is_regular_file() || e.path().filename() == "helper-token") continue;
      const std::string text = slurp(e.path());
      // Both tokens are searched for, since the first could have stayed behind somewhere.
      EXPECT_EQ(text.find(first), std::string::npos) << e.path();
      EXPECT_EQ(text.find(token), std::string::npos) << e.path();
    }
  }
}

TEST_F(Installer, InstallsForTheUserWhoAsked) {
  ASSERT_EQ(install(), 0) << h_.stderrText();
  // With both variables empty the user is the one running the installer.
  EXPECT_EQ(slurp(h_.dir() / "helper-users"), std::to_string(getuid()) + "\n");
  if (geteuid() == 0) {
    ASSERT_EQ(install({"--install-service"}, {{"SUDO_UID", "65534"}}), 0) << h_.stderrText();
    EXPECT_EQ(slurp(h_.dir() / "helper-users"), "65534\n");
    // Both variables are set, and the one from pkexec must win over SUDO_UID, which says 0.
    ASSERT_EQ(install({"--install-service"}, {{"PKEXEC_UID", "65534"}, {"SUDO_UID", "0"}}), 0) << h_.stderrText();
    EXPECT_EQ(slurp(h_.dir() / "helper-users"), "65534\n");
  }
  // An unknown name ends the installation with an error and doesn't fall back to the user who
  // asked.
  EXPECT_EQ(install({"--install-service", "--allow-user=no-such-user-here"}), 1);
  EXPECT_EQ(h_.stderrText(), "Error: no user named no-such-user-here\n");
}

}  // namespace
