/*
 * Tests the pool that gives each host name an address from a prefix and finds the name again from
 * the address. The first tests use pools in memory: order, wrap-around, flush and cloning. The
 * fixture's tests add a cache file and reopen it as a restart would, where records count only if
 * StoreState ran and the prefix is unchanged. The last test covers Skipper, which decides from
 * rules or a host list which names get no fake address.
 */
#include "korvel/component/fakeip/pool.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "korvel/component/profile/cachefile/cachefile.h"
#include "korvel/constant/iface/rule.h"
#include "korvel/constant/iface/tunnel.h"
#include "tests/support/log_lines.h"

namespace korvel::fakeip {
namespace {

IP ip(const char* s) { return *IP::Parse(s); }
// With a cache file the records go to its store, otherwise they stay in memory. A prefix the pool
// refuses fails the test and gives a null pointer.
PoolPtr pool(const char* prefix, std::shared_ptr<cachefile::CacheFile> c = nullptr) {
  auto p = c ? Pool::New(*Prefix::Parse(prefix), 1000, c) : Pool::New(*Prefix::Parse(prefix), 1000, false);
  EXPECT_TRUE(p) << prefix;
  return p ? *p : nullptr;
}

TEST(poolTest, HandsOutAscendingAddressesOncePerHost) {
  auto p = pool("198.18.0.0/16");
  EXPECT_EQ(p->Gateway(), ip("198.18.0.1"));
  EXPECT_EQ(p->Broadcast(), ip("198.18.255.255"));
  // The gateway is offset 1 of the prefix, and handing out starts at offset 4. The differently
  // cased name below gets the same address, so names are matched without regard to case.
  EXPECT_EQ(p->Lookup("a.example"), ip("198.18.0.4"));
  EXPECT_EQ(p->Lookup("b.example"), ip("198.18.0.5"));
  EXPECT_EQ(p->Lookup("A.Example"), ip("198.18.0.4"));
  EXPECT_EQ(p->LookBack(ip("198.18.0.5")), std::pair(std::string("b.example"), true));
  EXPECT_TRUE(p->Exist(ip("198.18.0.4")));
  EXPECT_FALSE(p->Exist(ip("198.18.0.6")));

  auto p6 = pool("fc00::/64");
  EXPECT_EQ(p6->Lookup("a.example"), ip("fc00::4"));
  EXPECT_EQ(p6->Broadcast(), ip("fc00::ffff:ffff:ffff:ffff"));
}

// A /30 ends at offset 3, before the first address that could be handed out. A /29 has offsets 0
// to 7 and keeps 4, 5 and 6, with 7 as the broadcast address.
TEST(poolTest, PrefixesWithoutRoom) {
  for (const char* p : {"10.0.0.0/30", "10.0.0.0/31", "10.0.0.0/32", "fc00::/126", "fc00::/128"}) {
    auto r = Pool::New(*Prefix::Parse(p), 10, false);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().Text(), "ipnet don't have valid ip") << p;
  }
  EXPECT_FALSE(Pool::New(Prefix(), 10, false));
  EXPECT_TRUE(Pool::New(*Prefix::Parse("10.0.0.0/29"), 10, false));
}

TEST(poolTest, SmallPoolWrapsAndTakesOverTheOldest) {
  auto p = pool("10.0.0.0/29");
  EXPECT_EQ(p->Lookup("h1"), ip("10.0.0.4"));
  EXPECT_EQ(p->Lookup("h2"), ip("10.0.0.5"));
  EXPECT_EQ(p->Lookup("h3"), ip("10.0.0.6"));
  // The three usable addresses are taken, so the cursor wraps to .4 and h1 loses its record.
  EXPECT_EQ(p->Lookup("h4"), ip("10.0.0.4"));
  EXPECT_EQ(p->LookBack(ip("10.0.0.4")), std::pair(std::string("h4"), true));
  // The former holder lost its record and takes the next address from its holder.
  EXPECT_EQ(p->Lookup("h1"), ip("10.0.0.5"));
  EXPECT_EQ(p->LookBack(ip("10.0.0.5")), std::pair(std::string("h1"), true));
  EXPECT_EQ(p->Lookup("h2"), ip("10.0.0.6"));
}

TEST(poolTest, FlushRestartsAtFirst) {
  auto p = pool("198.18.0.0/16");
  p->Lookup("a.example");
  p->Lookup("b.example");
  EXPECT_FALSE(p->FlushFakeIP());
  EXPECT_FALSE(p->LookBack(ip("198.18.0.4")).second);
  // Getting .4 again shows that the flush resets the cursor as well as the records.
  EXPECT_EQ(p->Lookup("c.example"), ip("198.18.0.4"));
}

TEST(poolTest, CloneFromKeepsMemoryRecords) {
  auto old = pool("198.18.0.0/16");
  old->Lookup("a.example");
  auto fresh = pool("198.18.0.0/16");
  fresh->CloneFrom(*old);
  // LookBack comes first because it proves the copy: an empty pool would also give a.example the
  // address .4 on Lookup.
  EXPECT_EQ(fresh->LookBack(ip("198.18.0.4")), std::pair(std::string("a.example"), true));
  EXPECT_EQ(fresh->Lookup("a.example"), ip("198.18.0.4"));
}

class cachedPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart. Files left by an earlier run are removed, since a
    // test must start without saved records.
    path_ = (std::filesystem::temp_directory_path() / ("tarvolen-fakeip-" + std::to_string(getpid()) + ".db")).string();
    std::filesystem::remove(path_);
    std::filesystem::remove(path_ + "-lock");
  }
  void TearDown() override {
    std::filesystem::remove(path_);
    std::filesystem::remove(path_ + "-lock");
  }
  std::string path_;
};

TEST_F(cachedPoolTest, RecordsAndCursorSurviveARestartAfterStoreState) {
  {
    auto c = cachefile::OpenCacheFile(path_);
    auto p = pool("198.18.0.0/16", c);
    EXPECT_EQ(p->Lookup("a.example"), ip("198.18.0.4"));
    EXPECT_EQ(p->Lookup("b.example"), ip("198.18.0.5"));
    // Saves the position too. The pool and the cache file are then destroyed at the end of the
    // scope, before the path is opened again; c.example getting .6 afterwards shows that the
    // position survived.
    p->StoreState();
  }
  auto c = cachefile::OpenCacheFile(path_);
  auto p = pool("198.18.0.0/16", c);
  EXPECT_EQ(p->LookBack(ip("198.18.0.4")), std::pair(std::string("a.example"), true));
  EXPECT_EQ(p->Lookup("b.example"), ip("198.18.0.5"));
  EXPECT_EQ(p->Lookup("c.example"), ip("198.18.0.6"));
}

TEST_F(cachedPoolTest, WithoutSavedStateOrWithAnotherPrefixTheBucketEmpties) {
  {
    auto c = cachefile::OpenCacheFile(path_);
    auto p = pool("198.18.0.0/16", c);
    p->Lookup("a.example");  // no StoreState: the mapping is not trusted later
  }
  {
    auto c = cachefile::OpenCacheFile(path_);
    auto p = pool("198.18.0.0/16", c);
    EXPECT_FALSE(p->LookBack(ip("198.18.0.4")).second);
    p->Lookup("b.example");
    p->StoreState();
  }
  auto c = cachefile::OpenCacheFile(path_);
  auto p = pool("10.10.0.0/16", c);
  EXPECT_FALSE(p->LookBack(ip("198.18.0.4")).second);
  // b.example was saved properly, so its absence from the store itself shows that the change of
  // prefix emptied the bucket.
  EXPECT_FALSE(c->FakeIpStore4().GetByHost("b.example").second);
  EXPECT_EQ(p->Lookup("d.example"), ip("10.10.0.4"));
}

TEST_F(cachedPoolTest, CacheFileLockedElsewhereFallsBackToMemoryWithOneWarning) {
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // Another process's lock: flock locks of one open file description are shared with no other.
  pid_t holder = fork();
  // The child only holds the lock. _exit leaves without running the test program's exit handlers
  // or flushing buffers copied from the parent, and the sleep limits its life if the parent dies.
  if (holder == 0) {
    flock(fd, LOCK_EX);
    sleep(5);
    _exit(0);
  }
  // Waits up to about three seconds until the child has the lock. Each probe opens the file anew,
  // because only a separate open file description conflicts; a probe that gets the lock gives it
  // up on close.
  for (int i = 0; i < 300; ++i) {
    int probe = ::open(path_.c_str(), O_RDWR);
    bool held = flock(probe, LOCK_EX | LOCK_NB) != 0;
    close(probe);
    if (held) break;
    usleep(10000);
  }
  tarvolen::test::logLines logs;
  auto c = cachefile::OpenCacheFile(path_);
  ASSERT_FALSE(c->HasStore());
  auto p = pool("198.18.0.0/16", c);
  auto q = pool("198.19.0.0/16", c);
  // The lock is released only after both pools exist, so they have already chosen memory. The
  // lookups below show that they work that way.
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(fd);
  IP first = p->Lookup("a.example");
  EXPECT_EQ(first, ip("198.18.0.4"));
  EXPECT_EQ(p->Lookup("a.example"), first);
  EXPECT_EQ(p->LookBack(first), std::pair(std::string("a.example"), true));
  EXPECT_EQ(q->Lookup("b.example"), ip("198.19.0.4"));
  // Two pools were made on the same cache file, yet one warning is expected.
  auto lines = logs.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("[FakeIP] cache file has no store"); }),
            1);
}

// A rule on a domain suffix with a fixed target.
class suffixRule final : public constant::Rule {
 public:
  suffixRule(std::string suffix, std::string target) : suffix_(std::move(suffix)), target_(std::move(target)) {}
  std::string Adapter() const override { return target_; }
  std::pair<bool, std::string> Match(const std::shared_ptr<constant::Metadata>& m,
                                     const constant::RuleMatchHelper&) const override {
    return {m->Host.ends_with(suffix_), target_};
  }
  std::string Payload() const override { return suffix_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainSuffix; }

 private:
  std::string suffix_, target_;
};

class exactMatcher final : public constant::DomainMatcher {
 public:
  explicit exactMatcher(std::string d) : d_(std::move(d)) {}
  bool MatchDomain(std::string_view domain) const override { return domain == d_; }

 private:
  std::string d_;
};

// The name late.example ends in ".example", so the second rule decides and the third is never
// reached. black and white hold the same host list, and only the mode turns the answers round.
TEST(skipperTest, Table) {
  Skipper rules;
  rules.Rules = {std::make_shared<suffixRule>("real.example", "real-ip"),
                 std::make_shared<suffixRule>(".example", "fake-ip"),
                 std::make_shared<suffixRule>("late.example", "real-ip")};
  rules.Mode = constant::FilterMode::WhiteList;  // ignored while rules are given
  Skipper black;
  black.Host = {std::make_shared<exactMatcher>("listed.example")};
  Skipper white = black;
  white.Mode = constant::FilterMode::WhiteList;

  struct {
    const Skipper* s;
    const char* host;
    bool skipped;
  } cases[] = {
      {&rules, "a.real.example", true},  {&rules, "late.example", false},  // the first matching rule decides
      {&rules, "a.example", false},      {&rules, "other.test", false},    // no rule matches: not skipped
      {&black, "listed.example", true},  {&black, "other.example", false},
      {&white, "listed.example", false}, {&white, "other.example", true},
  };
  for (auto& c : cases) EXPECT_EQ(c.s->ShouldSkipped(c.host), c.skipped) << c.host;
}

}  // namespace
}  // namespace korvel::fakeip
