// Helpers of the DNS tests: awaiting tasks, building replies, fake upstreams and a scripted loopback server.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/dns/client.h"
#include "korvel/dns/msg.h"
#include "korvel/log/log.h"
#include "tests/support/await.h"

namespace korvel::dns::test {

using testsupport::await;

// One resource record for Reply to write. The rdata goes into the message byte for byte, so it
// must already be in wire form, as A and AAAA return it.
struct Rec {
  uint16_t type;
  uint32_t ttl;
  std::vector<uint8_t> rdata;
  int section = 0;  // 0 answer, 1 authority, 2 additional
};

inline std::vector<uint8_t> A(const char* ip) {
  auto a = IP::Parse(ip)->As4();
  return {a.begin(), a.end()};
}
inline std::vector<uint8_t> AAAA(const char* ip) {
  auto a = IP::Parse(ip)->As16();
  return {a.begin(), a.end()};
}

// A reply to query with the records, all owned by the question's name (compressed to it).
inline Msg Reply(const Msg& query, std::vector<Rec> recs, int rcode = 0) {
  // Starting from a copy keeps the ID, the opcode and the question, which a reply has to echo.
  Msg m = query;
  m[2] |= 0x80;
  // The code shares its byte with flags in the upper half, so rcode must lie in 0 to 15: 0x20 with
  // rcode 3 becomes 0x23.
  m[3] = static_cast<uint8_t>((m[3] & 0xf0) | rcode);
  auto v = Unpack(query);
  // Cuts off what follows the first question, such as an EDNS record of the query. For a.test that
  // leaves 12 header bytes, 8 of name and 4 of type and class, 24 in all.
  m.resize(v->Questions.empty() ? 12 : 12 + v->Questions[0].Wire.size() + 4);
  m[10] = m[11] = 0;
  uint16_t counts[3] = {0, 0, 0};
  // One pass per section puts the records in wire order however recs mixes them, and keeps their
  // order within a section.
  for (int s = 0; s < 3; ++s) {
    for (auto& r : recs) {
      if (r.section != s) continue;
      counts[s]++;
      // The pair 0xc0, 12 is a compression pointer to offset 12, where the question's name begins,
      // so a query with records needs a question. A TTL of 300 is written as 0, 0, 1, 44.
      uint8_t h[12] = {0xc0, 12, uint8_t(r.type >> 8), uint8_t(r.type), 0, 1,
                       uint8_t(r.ttl >> 24), uint8_t(r.ttl >> 16), uint8_t(r.ttl >> 8), uint8_t(r.ttl),
                       uint8_t(r.rdata.size() >> 8), uint8_t(r.rdata.size())};
      m.insert(m.end(), h, h + 12);
      m.insert(m.end(), r.rdata.begin(), r.rdata.end());
    }
  }
  for (int s = 0; s < 3; ++s) {
    m[6 + 2 * s] = uint8_t(counts[s] >> 8);
    m[7 + 2 * s] = uint8_t(counts[s]);
  }
  return m;
}

inline Msg Query(const char* name, uint16_t type) { return *NewQuery(name, type); }

// The client the resolver would build for one nameserver entry.
inline dnsClientPtr clientFor(const std::string& net, const std::string& addr,
                              std::map<std::string, std::string> params = {}, bool preferH3 = false) {
  NameServer n;
  n.Net = net;
  n.Addr = addr;
  n.Params = std::move(params);
  n.PreferH3 = preferH3;
  return transform({n}, nullptr).front();
}

inline Result<Msg> ask(const dnsClientPtr& c, Msg q) {
  return await(c->ExchangeContext(Context::Background(), std::move(q)));
}

inline std::vector<uint32_t> TTLs(const Msg& m) {
  std::vector<uint32_t> out;
  auto v = Unpack(m);
  for (auto& rr : v->Records) out.push_back(rr.TTL);
  return out;
}

// An upstream answering through fn after an optional delay, counting its queries.
class fakeClient final : public dnsClient {
 public:
  using Fn = std::function<Result<Msg>(const Msg&)>;
  fakeClient(std::string name, Fn fn, std::chrono::milliseconds delay = {})
      : name_(std::move(name)), fn_(std::move(fn)), delay_(delay) {}
  std::string Address() override { return name_; }
  Task<Result<Msg>> ExchangeContext(ContextPtr ctx, Msg m) override {
    // Counted before the delay, so a query whose wait fails still shows up here.
    calls++;
    if (delay_.count() > 0) {
      // A failed wait is passed on as the exchange's error, and fn_ is then not called.
      auto slept = co_await WithContext(sleepOk(delay_), ctx);
      if (!slept) co_return Fail(slept.error());
    }
    co_return fn_(m);
  }
  void ResetConnection() override { resets++; }
  std::atomic<int> calls{0};
  std::atomic<int> resets{0};

 private:
  static Task<Result<bool>> sleepOk(std::chrono::milliseconds d) {
    co_await Sleep(d);
    co_return true;
  }
  std::string name_;
  Fn fn_;
  std::chrono::milliseconds delay_;
};

// Polls cond for up to 3 s.
inline bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 300; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A last look after the final sleep, for a condition met during it.
  return cond();
}

// The log lines published while it lives.
class logLines {
 public:
  logLines() : sub_(log::Subscribe()) {}
  ~logLines() { log::UnSubscribe(sub_); }
  // Drains what has arrived without waiting, then counts over all lines kept so far, so a second
  // call counts the earlier matches again.
  int Count(const std::function<bool(const std::string&)>& pred) {
    while (auto e = sub_->TryRecv()) lines_.push_back(e->Payload);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), pred));
  }
  int Containing(const std::string& text) {
    return Count([&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

 private:
  log::Subscription sub_;
  std::vector<std::string> lines_;
};

}  // namespace korvel::dns::test
