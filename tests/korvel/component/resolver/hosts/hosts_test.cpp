/*
 * Checks lookups in a hosts file: parsing, name spellings and when the file is read again. Each
 * test writes a temporary file with a chosen modification time, and a fake clock is moved by hand,
 * so cache expiry needs no real waiting. The path and the clock are process-wide, so the fixture
 * sets both before a test and restores them after it.
 */
#include "korvel/component/resolver/hosts/hosts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace korvel::resolver::hosts {
namespace {

using namespace std::chrono_literals;

class HostsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hostsXXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/hosts";
    SetSystemHostsPath(path_);
    SetNowFunc([this] { return now_; });
  }
  void TearDown() override {
    // The installed function captures this fixture, so it has to go before the fixture is
    // destroyed.
    SetNowFunc(nullptr);
    SetSystemHostsPath("/etc/hosts");
    std::filesystem::remove_all(dir_);
  }
  void write(const std::string& text, std::filesystem::file_time_type mtime) {
    std::ofstream(path_, std::ios::trunc) << text;
    std::filesystem::last_write_time(path_, mtime);
  }

  std::string dir_, path_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

TEST_F(HostsFile, SpellingsShareTheCanonicalName) {
  auto t0 = std::filesystem::file_time_type::clock::now() - 1h;
  // The text mixes a comment line, a trailing comment, a line with one field, a line without a
  // valid address, a CRLF ending and a last line with no newline.
  write("# header\n10.0.0.1 Foo.X.y foo # trailing\n\tbad-line\nnot-an-ip name.x\n10.0.0.2 foo\r\n"
        "fe80::1%eth0 zoned.x\n::ffff:1.2.3.4 mapped.x",
        t0);
  for (const char* name : {"foo.x.y", "FOO.x.y", "foo.x.y."}) {
    auto r = LookupStaticHost(name);
    EXPECT_EQ(r.addrs, std::vector<std::string>{"10.0.0.1"}) << name;
    EXPECT_EQ(r.canonicalName, "foo.x.y.") << name;
  }
  // foo stands on two lines: the addresses of both are joined in file order, while the canonical
  // name is the first name of the first line.
  auto foo = LookupStaticHost("foo");
  EXPECT_EQ(foo.addrs, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(foo.canonicalName, "foo.x.y.");
  EXPECT_EQ(LookupStaticHost("zoned.x").addrs, std::vector<std::string>{"fe80::1%eth0"});
  EXPECT_EQ(LookupStaticHost("mapped.x").addrs, std::vector<std::string>{"::ffff:1.2.3.4"});
  EXPECT_TRUE(LookupStaticHost("name.x").addrs.empty());
  EXPECT_TRUE(LookupStaticHost("absent.x").canonicalName.empty());
}

TEST_F(HostsFile, ChangeSeenAfterTheCachePeriod) {
  auto t0 = std::filesystem::file_time_type::clock::now() - 1h;
  write("10.0.0.1 a.x\n", t0);
  EXPECT_EQ(LookupStaticHost("a.x").addrs, std::vector<std::string>{"10.0.0.1"});

  write("10.0.0.9 a.x\n", t0 + 1s);
  // 4 s is inside the 5 s period; the 2 s added below make 6 s, and the new file time is then
  // noticed.
  now_ += 4s;
  EXPECT_EQ(LookupStaticHost("a.x").addrs, std::vector<std::string>{"10.0.0.1"}) << "cached for 5 s";
  now_ += 2s;
  EXPECT_EQ(LookupStaticHost("a.x").addrs, std::vector<std::string>{"10.0.0.9"});

  // Same size and modification time: not read again, even after the period.
  write("10.0.0.7 a.x\n", t0 + 1s);
  now_ += 10s;
  EXPECT_EQ(LookupStaticHost("a.x").addrs, std::vector<std::string>{"10.0.0.9"});
}

TEST_F(HostsFile, MissingOrEmptyFileIsLookedAtEveryTime) {
  EXPECT_TRUE(LookupStaticHost("a.x").addrs.empty());
  write("10.0.0.3 a.x\n", std::filesystem::file_time_type::clock::now());
  EXPECT_EQ(LookupStaticHost("a.x").addrs, std::vector<std::string>{"10.0.0.3"}) << "no wait after a miss";
}

TEST_F(HostsFile, OverlongLineStopsReading) {
  // Lines before the one with the 70000-letter name still count; the line after it is lost.
  std::string text = "10.0.0.1 first.x\n10.0.0.2 " + std::string(70000, 'a') + "\n10.0.0.3 after.x\n";
  write(text, std::filesystem::file_time_type::clock::now());
  EXPECT_EQ(LookupStaticHost("first.x").addrs, std::vector<std::string>{"10.0.0.1"});
  EXPECT_TRUE(LookupStaticHost("after.x").addrs.empty());
}

}  // namespace
}  // namespace korvel::resolver::hosts
