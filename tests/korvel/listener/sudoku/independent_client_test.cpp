// The listener against a client that shares no code with our outbound (tests/support/sudoku_client.py): a fault
// both our ends share shows here. The client forwards local TCP connections (one Sudoku connection each, or
// streams of one multiplex session) and UDP datagrams (one UDP-over-TCP session per sender) to its target.
#include <fstream>
#include <sstream>

#include "tests/korvel/listener/sudoku/fixture.h"
#include "tests/support/script_node.h"

namespace korvel::sudokutest {
namespace {

// Runs the Python script with the key the listener expects. The key is fixed here, so the case
// that needs a wrong one starts ScriptNode itself.
class pyClient : public testsupport::ScriptNode {
 public:
  pyClient(uint16_t server, const std::string& target, std::vector<std::string> extra, const std::string& log)
      : ScriptNode(std::string(TARVOLEN_SOURCE_DIR) + "/tests/support/sudoku_client.py",
                   join({"--server", std::to_string(server), "--key", "shared key", "--target", target}, extra), log) {}

 private:
  // Static, because it runs while the base class is still being constructed. The first list is
  // taken by value and grows into the result; the second is left as it was.
  static std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
};

// A file that cannot be opened gives an empty string, not a failure.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Steps on by one character after each hit, so overlapping matches count too: "aa" is found twice
// in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != text.npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Adds to the kernel fixture what the Python client needs: the web server as its target, a log
// path per case, and a download in the form wantBig() can be compared with.
class SudokuIndependentClient : public SudokuKernel {
 protected:
  std::string target() const { return "127.0.0.1:" + std::to_string(web_); }
  std::string logFile(const std::string& name) const { return dir() + "/py-" + name + ".log"; }
  // "<code> <size> <sha256>" of a file fetched through the client's local port.
  static std::string fetch(uint16_t port, const std::string& file) {
    // Named after the client's port, and removed again once it has been hashed.
    const std::string out = dir() + "/py-got-" + std::to_string(port) + ".bin";
    // The body goes to the file, so stdout holds just the status code and size. The hash is
    // appended after a space and keeps the newline that the shell prints behind it.
    auto r = sh("curl -sS --max-time 120 -o " + out + " -w '%{http_code} %{size_download}' http://127.0.0.1:" +
                std::to_string(port) + "/" + file);
    auto sha = sh("sha256sum " + out + " | cut -c1-64").out;
    std::filesystem::remove(out);
    return r.out + " " + sha;
  }
};

// Each row pairs listener keys with the client flags that have to match them, since the two sides
// do not negotiate through shared code. A row that changes one side alone, such as the client
// without a head against a default listener, checks that the listener copes with both.
TEST_F(SudokuIndependentClient, FetchesThroughTheListenerInEveryForm) {
  struct tc {
    const char* name;
    std::string listener;
    std::vector<std::string> client;
  };
  for (const auto& c : {
           tc{"defaults, legacy head", "", {}},
           tc{"no head, legacy listener", "", {"--no-head"}},
           tc{"no head, mask off", "disable-http-mask: true", {"--no-head"}},
           tc{"prefer_ascii, aes-128-gcm", "table-type: prefer_ascii, aead-method: aes-128-gcm",
              {"--table-type", "prefer_ascii", "--aead", "aes-128-gcm"}},
           tc{"up_ascii_down_entropy, one of two custom tables",
              "table-type: up_ascii_down_entropy, custom-tables: [xpxvvpvv, vvxpvxpv]",
              {"--table-type", "up_ascii_down_entropy", "--custom-table", "xpxvvpvv"}},
           tc{"custom entropy table among the plain one", "custom-table: vvxpvxpv",
              {"--custom-table", "vvxpvxpv"}},
           tc{"packed downlink, none, no padding", "enable-pure-downlink: false, aead-method: none",
              {"--packed", "--aead", "none", "--padding", "0"}},
           tc{"packed ASCII downlink with its marker", "table-type: prefer_ascii, enable-pure-downlink: false",
              {"--table-type", "prefer_ascii", "--packed"}},
           tc{"packed custom downlink, aes-128-gcm",
              "custom-table: xpxvvpvv, enable-pure-downlink: false, aead-method: aes-128-gcm",
              {"--custom-table", "xpxvvpvv", "--packed", "--aead", "aes-128-gcm"}},
           tc{"heavy padding both ways", "padding-min: 100, padding-max: 100", {"--padding", "100"}},
       }) {
    SCOPED_TRACE(c.name);
    // Fresh ports for every row, so a client cannot reach the listener of the row before.
    const uint16_t port = lowFreePort(), mixed = lowFreePort();
    // The Python client dials the listener itself, so the proxy entry takes no part in the fetch.
    apply(mixed, lowFreePort(), proxyEntry(port), "DIRECT", {listenerEntry(port, c.listener)});
    // The client must not start before this: its first dial would find the port closed and log an
    // error.
    ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port));
    const std::string log = logFile("fetch");
    pyClient py(port, target(), c.client, log);
    ASSERT_NE(py.Port, 0) << "the client did not start";
    EXPECT_EQ(fetch(py.Port, "big.bin"), wantBig());
    // A correct download is not enough: an error that the client logged along the way fails the
    // row as well, and the log is printed with it.
    EXPECT_EQ(count(slurp(log), "error"), 0u) << slurp(log);
    // Every row logs under the same name, so the file goes before the next row counts its errors.
    std::filesystem::remove(log);
  }
}

TEST_F(SudokuIndependentClient, MultiplexStreamsShareOneConnection) {
  const uint16_t port = lowFreePort();
  apply(lowFreePort(), lowFreePort(), proxyEntry(port), "DIRECT", {listenerEntry(port)});
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port));
  const std::string log = logFile("mux");
  pyClient py(port, target(), {"--mux"}, log);
  ASSERT_NE(py.Port, 0);
  // Five at once: their frames interleave on the one session, and each must come back whole.
  std::string cmd = "cd " + dir() + " && for i in 1 2 3 4 5; do (curl -sS --max-time 120 -o mux-$i.bin http://127.0.0.1:" +
                    std::to_string(py.Port) + "/big.bin; sha256sum mux-$i.bin | cut -c1-64; rm -f mux-$i.bin) & done; wait";
  // All five jobs print the same hash line, so the order in which they finish does not matter. A
  // stream that is cut short or mixed with another changes its line.
  std::string want;
  for (int i = 0; i < 5; ++i) want += bigSha_;
  EXPECT_EQ(sh(cmd).out, want);
  // The shell's final wait has returned by now, so the log covers all five fetches.
  const std::string text = slurp(log);
  // The client logs a line for each connection it dials. Five streams with one such line prove
  // that they shared the session.
  EXPECT_EQ(count(text, "dial "), 1u) << text;
  EXPECT_EQ(count(text, "error"), 0u) << text;
  std::filesystem::remove(log);
}

TEST_F(SudokuIndependentClient, DatagramsTravelOverTCP) {
  const uint16_t port = lowFreePort();
  apply(lowFreePort(), lowFreePort(), proxyEntry(port), "DIRECT", {listenerEntry(port)});
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port));
  const std::string log = logFile("udp");
  pyClient py(port, target(), {"--udp-target", "127.0.0.1:" + std::to_string(dns_)}, log);
  ASSERT_NE(py.Port, 0);
  // Each dig sends from a port of its own: two UDP-over-TCP sessions, each answered from dnsmasq's address.
  for (int i = 0; i < 2; ++i) {
    auto dig = sh("dig +short +time=5 +tries=2 @127.0.0.1 -p " + std::to_string(py.Port) + " h.test A");
    EXPECT_EQ(dig.out, "10.1.2.5\n");
  }
  const std::string text = slurp(log);
  EXPECT_EQ(count(text, " 127.0.0.1:" + std::to_string(dns_) + " "), 2u) << text;
  // Unlike the multiplex case, each sender costs a connection of its own.
  EXPECT_EQ(count(text, "dial "), 2u) << text;
  EXPECT_EQ(count(text, "error"), 0u) << text;
  std::filesystem::remove(log);
}

TEST_F(SudokuIndependentClient, AClientWithAnotherKeyReachesTheFallbackWhole) {
  echoServer echo;
  const uint16_t port = lowFreePort();
  apply(lowFreePort(), lowFreePort(), proxyEntry(port), "DIRECT",
        {listenerEntry(port, "handshake-timeout: 1, fallback: 127.0.0.1:" + std::to_string(echo.port))});
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port));
  const std::string log = logFile("fallback");
  // Same script and target as pyClient, but with a key the listener does not have.
  testsupport::ScriptNode py(std::string(TARVOLEN_SOURCE_DIR) + "/tests/support/sudoku_client.py",
                             {"--server", std::to_string(port), "--key", "another key", "--target", target()}, log);
  ASSERT_NE(py.Port, 0);
  // The echo answers the client's own bytes, which it cannot take for a server hello: the client gives up and
  // logs how much it sent. The echo got exactly that, the head first.
  sh("curl -sS --max-time 20 http://127.0.0.1:" + std::to_string(py.Port) + "/big.bin -o /dev/null");
  const std::string text = slurp(log);
  const auto at = text.find("error handshake after ");
  // Has to stop the test here: without a match, the offset below would wrap round and parse some
  // unrelated part of the log.
  ASSERT_NE(at, std::string::npos) << text;
  // The searched text is 22 characters long, so the number starts right behind it; stoul stops at
  // the first character that is no digit. "error handshake after 350" gives 350.
  const size_t sent = std::stoul(text.substr(at + 22));
  EXPECT_GT(sent, 100u);  // the head and the obfuscated hello behind it
  std::string got;
  // The client's log can be ahead of what the echo has recorded, so this polls for up to 200 times
  // 50 ms, or 10 s. If the bytes never arrive, the loop just ends and the size check below reports
  // how many did.
  for (int i = 0; i < 200 && (got = echo.received()).size() < sent; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(got.size(), sent);
  EXPECT_TRUE(got.starts_with("POST /") || got.starts_with("GET /")) << got.substr(0, 40);
  // The blank line that ends an HTTP head came through too, so the listener did not swallow the
  // head it had already read.
  EXPECT_NE(got.find("\r\n\r\n"), std::string::npos);
  std::filesystem::remove(log);
}

}  // namespace
}  // namespace korvel::sudokutest
