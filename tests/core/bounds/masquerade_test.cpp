// A Hysteria2 listener's file masquerade answers anyone without credentials: four clients fetching a large file at
// once must not make the core hold the file. Debian's ngtcp2 client (gtlsclient) fetches over HTTP/3.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/bounds/bounds.h"
#include "tests/support/ports.h"
#include "tests/support/test_certs.h"

namespace tarvolen::core::bounds::masquerade {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t kFileSize = 256u << 20;
constexpr int kClients = 4;
// Read whole before the answer, the four files took the sanitizer build's core 75 MiB above idle before its
// connections idled out at 30 s with no byte sent; streamed, it stays about 25 MiB above and the bodies arrive.
constexpr int64_t kBound = 64 * kMiB;

// Writes size bytes in which every 8-byte word holds its own offset, mixed: a chunk sent twice, dropped or out of
// order shows.
void writeBig(const std::string& path, size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block(1 << 17);
  for (size_t at = 0; at < size; at += block.size() * 8) {
    for (size_t i = 0; i < block.size(); ++i) block[i] = (at / 8 + i) * 0x9E3779B97F4A7C15ull;
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
  }
}

bool sameFiles(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    fa.read(ba.data(), std::streamsize(ba.size()));
    fb.read(bb.data(), std::streamsize(bb.size()));
    if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), size_t(fa.gcount())) != 0) return false;
    if (fa.gcount() == 0) return true;
  }
}

class Masquerade : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v gtlsclient >/dev/null") != 0) GTEST_SKIP() << "gtlsclient (ngtcp2-client) is missing";
    char tmpl[] = "/tmp/core-masq-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    fs::create_directories(home_ + "/site");
    const auto cert = testsupport::MakeCert("hy2.test", nullptr, false, -1, 30, "DNS:hy2.test,IP:127.0.0.1");
    testsupport::WriteFile(home_ + "/cert.pem", cert.CertPEM());
    testsupport::WriteFile(home_ + "/key.pem", cert.KeyPEM());
    testsupport::WriteFile(home_ + "/site/small.txt", "warm");
  }
  void TearDown() override {
    core_.CloseSocket();
    core_.WaitExit();
    fs::remove_all(home_);
  }

  // GETs path with one gtlsclient per download directory, all at once; false when one failed or hung.
  bool fetch(uint16_t port, const std::string& path, const std::vector<std::string>& dirs) {
    std::vector<std::unique_ptr<Child>> clients;
    for (const auto& d : dirs) {
      fs::create_directories(d);
      clients.push_back(std::make_unique<Child>(
          // The client's windows (16 and 24 MiB by default, grown as it reads) are what the server may rightly
          // hold in flight for it: kept at 4 MiB, so that a client slowed by a loaded machine cannot make four
          // streams' windows look like the file being read whole.
          std::vector<std::string>{"gtlsclient", "-q", "--exit-on-all-streams-close", "--handshake-timeout=30s",
                                   "--max-stream-data-bidi-local=4M", "--max-stream-window=4M", "--max-data=4M",
                                   "--max-window=4M", "--download=" + d, "127.0.0.1", std::to_string(port),
                                   "https://127.0.0.1:" + std::to_string(port) + path},
          d + ".log"));
    }
    const auto until = std::chrono::steady_clock::now() + 240s;
    bool ok = true;
    for (size_t i = 0; i < clients.size(); ++i) {
      const auto code = clients[i]->Wait(until);
      if (code != 0) {
        ok = false;
        std::ifstream log(dirs[i] + ".log");
        ADD_FAILURE() << "gtlsclient " << (code ? "exited " + std::to_string(*code) : std::string("hung")) << ": "
                      << [&] {
                           std::string t(std::istreambuf_iterator<char>(log), {});
                           return t.substr(t.size() > 3000 ? t.size() - 3000 : 0);
                         }();
      }
    }
    return ok;
  }

  std::string home_;
  testsupport::CoreProcess core_;
};

TEST_F(Masquerade, ParallelGetsOfALargeFileStreamItExactly) {
  writeBig(home_ + "/site/big.bin", kFileSize);
  const uint16_t port = testsupport::lowFreePort();
  ASSERT_EQ(startCore(core_, home_,
                      "rules:\n  - MATCH,DIRECT\nlisteners:\n  - {name: hy, type: hysteria2, listen: 127.0.0.1, "
                      "port: " +
                          std::to_string(port) +
                          ", users: {alice: pw}, certificate: ./cert.pem, "
                          "private-key: ./key.pem, masquerade: 'file://" +
                          home_ + "/site'}\n"),
            "")
      << core_.Stdout();
  ASSERT_EQ(call(core_, "startListener", true), "") << core_.Stdout();
  for (int i = 0; i < 200 && testsupport::bindsNow(SOCK_DGRAM, port); ++i) std::this_thread::sleep_for(50ms);
  // One small fetch first: what the first connection sets up for good is idle, not the download's.
  ASSERT_TRUE(fetch(port, "/small.txt", {home_ + "/warm"}));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(std::ifstream(home_ + "/warm/small.txt").rdbuf()), {}), "warm");
  std::this_thread::sleep_for(1s);
  const int64_t idle = rss(core_.Pid());

  std::vector<std::string> dirs;
  for (int i = 0; i < kClients; ++i) dirs.push_back(home_ + "/got" + std::to_string(i));
  const auto start = std::chrono::steady_clock::now();
  const int64_t peak = peakRss(core_.Pid(), [&] { EXPECT_TRUE(fetch(port, "/big.bin", dirs)); });
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("masquerade: idle %.1f MiB, peak %.1f MiB (+%.1f) over %d x %zu MiB in %.1f s\n", double(idle) / kMiB,
              double(peak) / kMiB, double(peak - idle) / kMiB, kClients, kFileSize >> 20, secs);
  for (const auto& d : dirs) {
    SCOPED_TRACE(d);
    EXPECT_EQ(fs::file_size(d + "/big.bin"), kFileSize);
    EXPECT_TRUE(sameFiles(d + "/big.bin", home_ + "/site/big.bin"));
    fs::remove(d + "/big.bin");
  }
  EXPECT_LT(peak - idle, kBound);
}

}  // namespace
}  // namespace tarvolen::core::bounds::masquerade
