/*
 * Runs the NTP service against a loopback UDP responder and judges it from outside: by the log
 * lines it publishes, the requests the responder counts and the distance between the corrected
 * clock and the system clock. The usual order is to subscribe to the log, start a responder, then
 * hand its address to ReCreateNTPService. The service works beside the test thread, so results are
 * polled for with a deadline. Offset, interval unit and clock setter are shared by the whole
 * process, which is why the fixture sets the last two and waits for a zero offset afterwards.
 */
#include "korvel/ntp/ntp/service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "korvel/common/base/first_of.h"
#include "korvel/log/log.h"
#include "korvel/ntp/ntp/sntp.h"
#include "korvel/ntp/time.h"
#include "tests/korvel/component/proxydialer/fakes.h"
#include "tests/korvel/ntp/ntp/wire_bytes.h"

namespace korvel::ntp::ntp {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

using test::get64;
using test::put64;

// A UDP socket on 127.0.0.1 answering each datagram with what its handler returns (nothing: no answer).
class responder {
 public:
  using Handler = std::function<std::optional<Bytes>(const Bytes& request)>;

  // The port stays zero in the bind call, so the system picks a free one, and getsockname reads it
  // back for Addr(). The thread starts last because serve() uses fd_ at once.
  explicit responder(Handler h) : handler_(std::move(h)) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "responder socket: " << errno;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag lets serve() leave its loop, the join waits for that, and only
  // then is the descriptor closed, so the thread cannot poll a number that is closed or already
  // reused.
  ~responder() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      Bytes req(1024);
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      req.resize(static_cast<size_t>(n));
      // Counted before the handler runs, so a request that gets no answer still counts, and a
      // client holding a reply can rely on the count including its request.
      ++requests_;
      if (auto out = handler_(req)) {
        sendto(fd_, out->data(), out->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A server whose clock runs `ahead` of ours; forge, when given, spoils the reply.
responder::Handler serverAt(nanoseconds ahead, std::function<void(Bytes&)> forge = nullptr) {
  return [ahead, forge](const Bytes& req) -> std::optional<Bytes> {
    if (req.size() < kMessageSize) return std::nullopt;
    Bytes b(kMessageSize);
    // 4 << 3 | 4 is 0x24: leap bits 0, version 4, mode 4 for a server.
    b[0] = 4 << 3 | 4;
    b[1] = 2;
    // The client's transmit bits at byte 40 come back in the originate field at byte 24, which
    // ties the reply to its request.
    put64(b, 24, get64(req, 40));
    uint64_t now = ToNtpTime(std::chrono::system_clock::now() + ahead);
    // Receive and transmit time are equal, as if the server took no time, so the measured offset
    // is ahead plus half the difference of the two network legs.
    put64(b, 32, now);
    put64(b, 40, now);
    if (forge) forge(b);
    return b;
  };
}

std::optional<Bytes> silent(const Bytes&) { return std::nullopt; }

// The log lines published while it lives.
class logLines {
 public:
  logLines() : sub_(log::Subscribe()) {}
  ~logLines() { log::UnSubscribe(sub_); }

  // Waits until a line with that text appears.
  std::optional<std::string> WaitFor(const std::function<bool(const std::string&)>& pred,
                                     steady_clock::duration timeout = 3s) {
    auto end = steady_clock::now() + timeout;
    for (;;) {
      drain();
      // The scan restarts at the first line and takes nothing out, so a line already found is
      // found again by a later call.
      for (auto& l : lines_) {
        if (pred(l)) return l;
      }
      if (steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }
  std::optional<std::string> WaitFor(const std::string& line) {
    return WaitFor([&](const std::string& l) { return l == line; });
  }
  // Counts what has arrived so far without waiting; a count of zero means something only after
  // waiting for a later event.
  int Count(const std::function<bool(const std::string&)>& pred) {
    drain();
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), pred));
  }

 private:
  void drain() {
    while (auto e = sub_->TryRecv()) lines_.push_back(e->Payload);
  }
  log::Subscription sub_;
  std::vector<std::string> lines_;
};

std::function<bool(const std::string&)> startsWith(std::string prefix) {
  return [prefix](const std::string& l) { return l.starts_with(prefix); };
}

bool waitUntil(const std::function<bool()>& cond, steady_clock::duration timeout = 3s) {
  auto end = steady_clock::now() + timeout;
  while (!cond()) {
    if (steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// How far the corrected clock is from the system clock.
nanoseconds skew() { return duration_cast<nanoseconds>(korvel::ntp::Now() - system_clock::now()); }
// Both bounds are exclusive. The two clock readings in skew() are moments apart, so even a zero
// offset needs some tolerance; 2s with the default accepts values between 1.9s and 2.1s.
bool skewNear(nanoseconds want, nanoseconds tolerance = 100ms) {
  auto d = skew() - want;
  return d < tolerance && d > -tolerance;
}

class NtpService : public ::testing::Test {
 protected:
  void SetUp() override {
    // With a unit of one minute an interval of 1 puts the second period far beyond a test's run,
    // so exact request counts hold.
    SetIntervalUnit(minutes(1));
    // Never the real clock.
    SetClockSetter([](system_clock::time_point) { return Error("no clock here"); });
  }
  void TearDown() override {
    ReCreateNTPService("", 0, "", nullptr, false);
    // Stopping does not wait for the loop to end, hence the poll. It also keeps one test's offset
    // from leaking into the next.
    EXPECT_TRUE(waitUntil([] { return skewNear(0ns, 1ms); })) << "offset left at " << skew().count();
  }
};

TEST_F(NtpService, MeasuredOffsetMovesNowAndIsLogged) {
  struct tc {
    nanoseconds serverAhead;
    std::string wantPrefix;
    double wantSeconds;
  };
  for (const tc& c : {tc{2s, "System clock is behind NTP time by ", 2.0},
                      tc{-1500ms, "System clock is ahead of NTP time by ", 1.5}}) {
    SCOPED_TRACE(c.wantPrefix);
    logLines logs;
    responder server(serverAt(c.serverAhead));
    EXPECT_TRUE(skewNear(0ns, 1ms)) << "without a service Now() is the system time";

    ReCreateNTPService(server.Addr(), 1, "", nullptr, false);
    EXPECT_TRUE(logs.WaitFor("NTP service start, sync system time is false"));
    auto line = logs.WaitFor(startsWith("System clock is"));
    ASSERT_TRUE(line);
    ASSERT_TRUE(line->starts_with(c.wantPrefix)) << *line;
    // Plain seconds ("2.000123s", "1.9998s"): the two legs differ by a fraction of the loopback round trip.
    std::string d = line->substr(c.wantPrefix.size());
    // The first character outside digits and the point must be the final s, so forms such as 350ms
    // or 1m2s fail here before stod would misread them.
    ASSERT_TRUE(d.ends_with("s") && d.find_first_not_of("0123456789.") == d.size() - 1) << d;
    EXPECT_NEAR(std::stod(d), c.wantSeconds, 0.05) << d;
    EXPECT_TRUE(skewNear(c.serverAhead)) << skew().count();
    EXPECT_EQ(server.Requests(), 1);

    ReCreateNTPService("", 0, "", nullptr, false);
    EXPECT_TRUE(logs.WaitFor("NTP service stop"));
    EXPECT_TRUE(waitUntil([] { return skewNear(0ns, 1ms); })) << "the stopped service resets the offset";
  }
}

// Each exchange that fails is tried three times in a row; the offset keeps its value.
TEST_F(NtpService, FailedExchangesLeaveTheOffsetAlone) {
  struct tc {
    const char* name;
    std::function<void(Bytes&)> forge;
    std::string dialerProxy;
    std::string wantErr;
    // Three where a reply arrives and is refused, zero where the exchange fails before a datagram
    // is sent.
    int wantRequests;
    std::string server = "";  // the responder's when empty
  };
  // Each forge spoils one thing in a good reply. From the first byte 0x24, (0x24 & ~7) | 3 gives
  // 0x23, mode 3, and or-ing in 3 << 6 gives 0xE4, leap 3 for an unsynchronised clock. The last
  // two cases need no forge, as they fail before reaching the responder.
  const std::vector<tc> cases = {
      {"other originate", [](Bytes& b) { put64(b, 24, get64(b, 24) ^ 1); }, "",
       "ntp: reply does not answer the request", 3},
      {"client mode", [](Bytes& b) { b[0] = (b[0] & ~7) | 3; }, "", "ntp: reply has mode 3, not server", 3},
      {"kiss of death", [](Bytes& b) { b[1] = 0; }, "", "ntp: reply has stratum 0", 3},
      {"stratum 16", [](Bytes& b) { b[1] = 16; }, "", "ntp: reply has stratum 16", 3},
      {"unsynchronised", [](Bytes& b) { b[0] |= 3 << 6; }, "", "ntp: server clock is not synchronised", 3},
      {"unknown dialer proxy", nullptr, "missing", "proxyName[missing] not found", 0},
      {"server without a port", nullptr, "", R"(ntp server "time.example": address time.example: missing port in address)",
       0, "time.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logLines logs;
    // A clock 30 s ahead makes a wrongly accepted reply obvious in the skew check.
    responder server(serverAt(30s, c.forge));
    ReCreateNTPService(c.server.empty() ? server.Addr() : c.server, 1, c.dialerProxy,
                       std::make_shared<testing::fakeTunnel>(), false);
    auto line = logs.WaitFor(startsWith("Sync time failed: "));
    ASSERT_TRUE(line);
    // Lines pass the log's host redaction.
    EXPECT_EQ(*line, log::RedactHosts("Sync time failed: " + c.wantErr));
    EXPECT_EQ(server.Requests(), c.wantRequests);
    EXPECT_TRUE(skewNear(0ns, 1ms)) << skew().count();
    EXPECT_EQ(logs.Count(startsWith("System clock is")), 0);
    ReCreateNTPService("", 0, "", nullptr, false);
  }
}

TEST_F(NtpService, NoServiceWithoutAServerAndAPositiveInterval) {
  logLines logs;
  responder server(serverAt(2s));
  // The longest interval there is still runs the service.
  ReCreateNTPService(server.Addr(), std::numeric_limits<int64_t>::max(), "", nullptr, false);
  ASSERT_TRUE(logs.WaitFor(startsWith("System clock is behind")));
  // The largest int64 count of minutes does not fit a 64-bit nanosecond duration, so this interval
  // would overflow if simply multiplied out; a single request shows that it did not turn into a
  // burst.
  ASSERT_EQ(server.Requests(), 1);

  logLines later;
  ReCreateNTPService(server.Addr(), 0, "", nullptr, false);
  ReCreateNTPService(server.Addr(), -5, "", nullptr, false);
  ReCreateNTPService("", 1, "", nullptr, false);
  EXPECT_TRUE(waitUntil([] { return skewNear(0ns, 1ms); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.Requests(), 1);
  EXPECT_EQ(logs.Count([](const std::string& l) { return l == "NTP service start, sync system time is false"; }), 1);
  // Once a service was created, every call stops it again.
  EXPECT_EQ(later.Count([](const std::string& l) { return l == "NTP service stop"; }), 3);
}

// The exchange ends with the stop instead of running into its 5 s deadline, and logs no failure.
TEST_F(NtpService, StopEndsAnExchangeInFlight) {
  logLines logs;
  responder server(silent);
  // Without a nonzero offset the wait for zero skew below would pass at once and prove nothing
  // about the stop.
  SetOffset(5s);  // as an earlier measurement left it
  ReCreateNTPService(server.Addr(), 1, "", nullptr, false);
  ASSERT_TRUE(waitUntil([&] { return server.Requests() == 1; }));
  ReCreateNTPService("", 0, "", nullptr, false);
  // The 2 s limit is well under the 5 s deadline, so a loop that merely timed out would fail here.
  EXPECT_TRUE(waitUntil([] { return skewNear(0ns, 1ms); }, 2s)) << "the loop did not end with the stop";
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.Requests(), 1) << "no retries after the stop";
  EXPECT_EQ(logs.Count(startsWith("Sync time failed")), 0);
}

// A stopped service whose loop was still inside an exchange ends after its successor has measured: its final
// reset must not undo the successor's offset.
TEST_F(NtpService, StoppedServiceNeverOverwritesItsSuccessor) {
  logLines logs;
  auto slow = std::make_shared<testing::fakeProxy>("slow");
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  // Holds the exchange open until released and does not look at the stop, which keeps the old loop
  // alive beside its successor.
  slow->onListen = [entered, release](ContextPtr, constant::MetadataPtr) -> net::Task<Result<constant::PacketConnPtr>> {
    *entered = true;
    while (!*release) co_await Sleep(2ms);
    co_return Fail("released");
  };
  auto tunnel = std::make_shared<testing::fakeTunnel>();
  tunnel->Set({{"slow", slow}});
  // The only strong reference is moved into the service below, so expiry shows that the stopped
  // service has let go of its tunnel.
  std::weak_ptr<testing::fakeTunnel> oldServiceAlive = tunnel;
  ReCreateNTPService("127.0.0.1:9", 1, "slow", std::move(tunnel), false);
  // Creating the successor earlier could stop the old service before it entered the exchange, and
  // the overlap would never happen.
  ASSERT_TRUE(waitUntil([&] { return entered->load(); }));

  responder server(serverAt(2s));
  ReCreateNTPService(server.Addr(), 1, "", nullptr, false);
  ASSERT_TRUE(logs.WaitFor(startsWith("System clock is behind")));
  ASSERT_TRUE(skewNear(2s)) << skew().count();

  *release = true;
  ASSERT_TRUE(waitUntil([&] { return oldServiceAlive.expired(); })) << "the old loop did not end";
  EXPECT_TRUE(skewNear(2s)) << skew().count();
  EXPECT_EQ(logs.Count(startsWith("Sync time failed")), 0);
}

TEST_F(NtpService, WriteToSystemSetsTheClockThroughTheSetter) {
  auto calls = std::make_shared<std::vector<system_clock::time_point>>();
  auto mu = std::make_shared<std::mutex>();
  SetClockSetter([calls, mu](system_clock::time_point t) {
    // The service may call the setter off the test thread, so the vector needs the lock here and
    // in the checks below.
    std::lock_guard lk(*mu);
    calls->push_back(t);
    return Error();
  });
  logLines logs;
  responder server(serverAt(2s));
  ReCreateNTPService(server.Addr(), 1, "", nullptr, true);
  EXPECT_TRUE(logs.WaitFor("NTP service start, sync system time is true"));
  auto line = logs.WaitFor(startsWith("Sync system time success: "));
  ASSERT_TRUE(line);
  std::lock_guard lk(*mu);
  ASSERT_EQ(calls->size(), 1u);
  auto ahead = duration_cast<milliseconds>(calls->front() - system_clock::now());
  // Time passes between the setter call and this reading, so the gap is somewhat below 2 s; the
  // lower bound allows about half a second for that.
  EXPECT_GT(ahead, 1500ms);
  EXPECT_LT(ahead, 2100ms);
  EXPECT_EQ(*line, "Sync system time success: " + log::RedactHosts(FormatLocalTime(calls->front())));
}

// A failed clock write is reported once; later periods only measure.
TEST_F(NtpService, AFailedClockWriteIsNotTriedAgain) {
  SetIntervalUnit(20ms);
  auto calls = std::make_shared<std::atomic<int>>(0);
  SetClockSetter([calls](system_clock::time_point) {
    ++*calls;
    return Error("operation not permitted");
  });
  logLines logs;
  responder server(serverAt(2s));
  ReCreateNTPService(server.Addr(), 1, "", nullptr, true);
  // By the third measurement the second period is over, so a repeated write would already have
  // been counted.
  ASSERT_TRUE(waitUntil([&] { return logs.Count(startsWith("System clock is behind")) >= 3; }));
  EXPECT_EQ(calls->load(), 1);
  EXPECT_EQ(logs.Count([](const std::string& l) { return l == "Write time to system: operation not permitted"; }), 1);
  EXPECT_EQ(logs.Count(startsWith("Sync system time success")), 0);
  EXPECT_TRUE(skewNear(2s)) << "the offset is still kept";
}

}  // namespace
}  // namespace korvel::ntp::ntp
