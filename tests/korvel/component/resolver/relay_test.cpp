/*
 * Checks the relay of DNS messages, both as a single packet call and over a stream connection. A
 * fake service, installed as the process-wide DNS service, builds each answer from the query's
 * bytes; the relay's reply is parsed with ldns and compared with the query and with the service's
 * answer. The packet tests look at failure replies, at what the reply takes from the query and at
 * truncation. The stream tests run the relay as a coroutine on one end of a loopback connection
 * and act as the client on the other.
 */
#include "korvel/component/resolver/relay.h"

#include <gtest/gtest.h>
// Before ldns, whose own fallback would define true and false as the integers 1 and 0 for the files after it.
#include <stdbool.h>
#include <ldns/ldns.h>

#include <atomic>
#include <cstring>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "tests/korvel/common/net/sync.h"

namespace korvel::resolver {
namespace {

namespace asio = boost::asio;
using korvel::testing::Sync;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

struct pktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using Pkt = std::unique_ptr<ldns_pkt, pktFree>;

// If ldns rejects the bytes, p stays null: the failure is recorded and the caller gets an empty
// Pkt, which it has to check before use.
Pkt parse(std::span<const std::byte> b) {
  ldns_pkt* p = nullptr;
  EXPECT_EQ(ldns_wire2pkt(&p, reinterpret_cast<const uint8_t*>(b.data()), b.size()), LDNS_STATUS_OK);
  return Pkt(p);
}
Pkt parse(const Bytes& b) { return parse(std::as_bytes(std::span(b))); }

Bytes wire(const ldns_pkt* p) {
  uint8_t* out = nullptr;
  size_t n = 0;
  EXPECT_EQ(ldns_pkt2wire(&out, p, &n), LDNS_STATUS_OK);
  Bytes b(out, out + n);
  free(out);
  return b;
}

// The caller owns the raw record. In these tests it goes straight to ldns_pkt_push_rr, after which
// the packet frees it.
ldns_rr* rr(const std::string& text) {
  ldns_rr* r = nullptr;
  EXPECT_EQ(ldns_rr_new_frm_str(&r, text.c_str(), 0, nullptr, nullptr), LDNS_STATUS_OK) << text;
  return r;
}

ldns_rr* question(const std::string& text) {
  ldns_rr* r = nullptr;
  EXPECT_EQ(ldns_rr_new_question_frm_str(&r, text.c_str(), nullptr, nullptr), LDNS_STATUS_OK) << text;
  return r;
}

// The packet takes over the name created here, so it is not freed separately. The id is set by the
// caller so that replies can be matched to it.
Pkt query(const char* name, uint16_t id, uint16_t flags = LDNS_RD) {
  Pkt q(ldns_pkt_query_new(ldns_dname_new_frm_str(name), LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, flags));
  ldns_pkt_set_id(q.get(), id);
  return q;
}

std::string rrText(const ldns_rr* r) {
  char* s = ldns_rr2str(r);
  std::string out = s ? s : "";
  free(s);
  return out;
}

// Records are compared as text, in order. A null list gives an empty vector.
std::vector<std::string> texts(const ldns_rr_list* l) {
  std::vector<std::string> out;
  for (size_t i = 0; l && i < ldns_rr_list_rr_count(l); ++i) out.push_back(rrText(ldns_rr_list_rr(l, i)));
  return out;
}

// Answers with what the function makes of the query; counts the calls.
class fakeService final : public Service {
 public:
  using Fn = std::function<Result<Bytes>(const Bytes&)>;
  explicit fakeService(Fn fn, std::chrono::milliseconds delay = 0ms) : fn_(std::move(fn)), delay_(delay) {}
  Task<Result<Bytes>> ServeMsg(ContextPtr, Bytes msg) override {
    ++calls;
    // msg is held by value in the coroutine, so it is still there after the sleep.
    if (delay_ > 0ms) co_await Sleep(delay_);
    co_return fn_(msg);
  }
  // Atomic, because the test reads it from its own thread while the service may run on a runtime
  // thread.
  std::atomic<int> calls{0};

 private:
  Fn fn_;
  std::chrono::milliseconds delay_;
};

// An answer to the query with n A records for its name, and an OPT record when udpSize is not zero.
Bytes answerOf(const Bytes& q, int n, uint16_t udpSize = 0) {
  auto qp = parse(q);
  Pkt a(ldns_pkt_new());
  ldns_pkt_set_id(a.get(), ldns_pkt_id(qp.get()));
  ldns_pkt_set_qr(a.get(), true);
  // Cloned, because both packets free their own records at the end.
  ldns_pkt_push_rr(a.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(ldns_rr_list_rr(ldns_pkt_question(qp.get()), 0)));
  char* owner = ldns_rdf2str(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(qp.get()), 0)));
  for (int i = 0; i < n; ++i) {
    // Consecutive addresses keep the records distinct: i = 300 gives 198.51.1.44.
    ldns_pkt_push_rr(a.get(), LDNS_SECTION_ANSWER,
                     rr(std::string(owner) + " 300 IN A 198.51." + std::to_string(i / 256) + "." + std::to_string(i % 256)));
  }
  free(owner);
  if (udpSize) {
    ldns_pkt_set_edns_udp_size(a.get(), udpSize);
    ldns_pkt_set_edns_do(a.get(), true);
  }
  return wire(a.get());
}

class RelayTest : public ::testing::Test {
 protected:
  // The service is process-wide, so it must not stay installed for the next test.
  void TearDown() override { SetDnsService(nullptr); }

  std::shared_ptr<fakeService> install(fakeService::Fn fn, std::chrono::milliseconds delay = 0ms) {
    auto s = std::make_shared<fakeService>(std::move(fn), delay);
    SetDnsService(s);
    return s;
  }

  // Relays q with the limit; the reply parsed, and its packed size.
  std::pair<Pkt, size_t> relay(const Bytes& q, int limit) {
    std::vector<std::byte> target(65536);
    auto r = Sync(relayDnsPacket(Context::Background(), std::as_bytes(std::span(q)), target, limit));
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return {nullptr, 0};
    // The reply may lie in target, so it is parsed into a packet of its own before target goes
    // away.
    return {parse(r->Bytes), r->Bytes.size()};
  }
};

TEST_F(RelayTest, ServerFailureWithoutServiceOrOnServiceError) {
  // The query carries two questions, both flags and an OPT record, so the check can tell what a
  // failure reply keeps (id, RD, CD, first question) and what it leaves out (second question,
  // OPT).
  auto q = query("fail.example.", 0x1234, LDNS_RD | LDNS_CD);
  ldns_pkt_push_rr(q.get(), LDNS_SECTION_QUESTION, question("second.example. IN AAAA"));
  ldns_pkt_set_edns_udp_size(q.get(), 1232);
  Bytes qb = wire(q.get());
  std::vector<std::string> firstQuestion{rrText(ldns_rr_list_rr(ldns_pkt_question(q.get()), 0))};

  // Called directly, the missing service is an error; through the relay the same state turns into
  // a SERVFAIL packet.
  auto direct = Sync(ServeMsg(Context::Background(), qb));
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().Is(NoAddressError()));

  auto check = [&](const char* why) {
    auto [r, n] = relay(qb, 0);
    ASSERT_TRUE(r) << why;
    EXPECT_EQ(ldns_pkt_get_rcode(r.get()), LDNS_RCODE_SERVFAIL) << why;
    EXPECT_EQ(ldns_pkt_id(r.get()), 0x1234) << why;
    EXPECT_TRUE(ldns_pkt_qr(r.get()) && ldns_pkt_rd(r.get()) && ldns_pkt_cd(r.get())) << why;
    EXPECT_EQ(texts(ldns_pkt_question(r.get())), firstQuestion) << why;
    EXPECT_EQ(ldns_pkt_ancount(r.get()) + ldns_pkt_nscount(r.get()) + ldns_pkt_arcount(r.get()), 0) << why;
    EXPECT_FALSE(ldns_pkt_edns(r.get())) << why;
  };
  check("no service");

  auto s = install([](const Bytes&) -> Result<Bytes> { return Fail("upstream down"); });
  check("service error");
  // Three bytes are shorter than the 12-byte DNS header. The earlier service is replaced here, so
  // its count below must stay at 1.
  auto garbled = install([](const Bytes&) -> Result<Bytes> { return Bytes{1, 2, 3}; });
  check("service answer that does not parse");
  EXPECT_EQ(s->calls.load(), 1);
  EXPECT_EQ(garbled->calls.load(), 1);
}

TEST_F(RelayTest, UnparsableQueryIsTheError) {
  auto s = install([](const Bytes& q) -> Result<Bytes> { return answerOf(q, 1); });
  // Nothing at all, a cut header, and a full header that announces one question whose label claims
  // 5 bytes but has 1.
  for (Bytes bad : {Bytes{}, Bytes{0x12, 0x34, 0x01}, Bytes{0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 'a'}}) {
    std::vector<std::byte> target(512);
    auto r = Sync(relayDnsPacket(Context::Background(), std::as_bytes(std::span(bad)), target, 0));
    ASSERT_FALSE(r) << bad.size();
    EXPECT_TRUE(r.error().Text().starts_with("unpack dns message: ")) << r.error().Text();
  }
  // A query that does not parse must not reach the service.
  EXPECT_EQ(s->calls.load(), 0);
}

TEST_F(RelayTest, ReplyShapedToTheQuery) {
  // The answer disagrees with the query in everything the reply takes from the query.
  auto answer = [](const Bytes& q) -> Result<Bytes> {
    Pkt a(ldns_pkt_new());
    ldns_pkt_set_id(a.get(), 0x9999);
    ldns_pkt_set_aa(a.get(), true);
    ldns_pkt_set_rd(a.get(), true);
    ldns_pkt_set_rcode(a.get(), LDNS_RCODE_NXDOMAIN);
    ldns_pkt_push_rr(a.get(), LDNS_SECTION_QUESTION, question("other.example. IN MX"));
    ldns_pkt_push_rr(a.get(), LDNS_SECTION_QUESTION, question("third.example. IN TXT"));
    ldns_pkt_push_rr(a.get(), LDNS_SECTION_AUTHORITY,
                     rr("example. 60 IN SOA ns.example. host.example. 1 2 3 4 5"));
    (void)q;
    return wire(a.get());
  };
  install(answer);

  // The answer has RD set and CD clear. A standard query overrides both, so the CD-only query gets
  // back RD false and CD true. In the NOTIFY row the answer's own RD and CD stay, which gives true
  // and false although the query had it the other way round.
  struct {
    ldns_pkt_opcode opcode;
    uint16_t flags;
    bool rd, cd;  // expected in the reply
  } cases[] = {
      {LDNS_PACKET_QUERY, LDNS_CD, false, true},
      {LDNS_PACKET_QUERY, LDNS_RD, true, false},
      {LDNS_PACKET_NOTIFY, LDNS_CD, true, false},  // only a standard query hands over RD and CD
  };
  for (auto& c : cases) {
    auto q = query("asked.example.", 0x0102, c.flags);
    ldns_pkt_set_opcode(q.get(), c.opcode);
    ldns_pkt_push_rr(q.get(), LDNS_SECTION_QUESTION, question("extra.example. IN A"));
    auto [r, n] = relay(wire(q.get()), 0);
    ASSERT_TRUE(r);
    SCOPED_TRACE(c.opcode);
    EXPECT_EQ(ldns_pkt_id(r.get()), 0x0102);
    EXPECT_EQ(ldns_pkt_get_opcode(r.get()), c.opcode);
    EXPECT_TRUE(ldns_pkt_qr(r.get()));
    EXPECT_EQ(ldns_pkt_rd(r.get()), c.rd);
    EXPECT_EQ(ldns_pkt_cd(r.get()), c.cd);
    EXPECT_TRUE(ldns_pkt_aa(r.get())) << "the answer's own flags stay";
    EXPECT_EQ(ldns_pkt_get_rcode(r.get()), LDNS_RCODE_NXDOMAIN);
    // Only the first of the query's two questions comes back, and neither of the answer's.
    EXPECT_EQ(texts(ldns_pkt_question(r.get())),
              std::vector<std::string>{rrText(ldns_rr_list_rr(ldns_pkt_question(q.get()), 0))});
    EXPECT_EQ(ldns_pkt_nscount(r.get()), 1);
  }
}

// Checks that r is the original answer cut after whole records, and that one more record would not fit.
void expectMaximalPrefix(ldns_pkt* r, const ldns_pkt* orig, size_t limit) {
  // ldns keeps the OPT record apart from the additional list, so it is not among these texts. r is
  // changed at the end, so the caller should be done with it.
  auto keptAn = texts(ldns_pkt_answer(r)), keptNs = texts(ldns_pkt_authority(r)), keptAr = texts(ldns_pkt_additional(r));
  auto allAn = texts(ldns_pkt_answer(orig)), allNs = texts(ldns_pkt_authority(orig)), allAr = texts(ldns_pkt_additional(orig));
  // Checked first, because the three-iterator std::equal below reads as many elements from the
  // original as were kept.
  ASSERT_LE(keptAn.size(), allAn.size());
  EXPECT_TRUE(std::equal(keptAn.begin(), keptAn.end(), allAn.begin()));
  if (!keptNs.empty() || !keptAr.empty()) {
    EXPECT_EQ(keptAn.size(), allAn.size()) << "sections fill in order";
  }
  ASSERT_LE(keptNs.size(), allNs.size());
  EXPECT_TRUE(std::equal(keptNs.begin(), keptNs.end(), allNs.begin()));
  if (!keptAr.empty()) {
    EXPECT_EQ(keptNs.size(), allNs.size());
  }
  ASSERT_LE(keptAr.size(), allAr.size());
  EXPECT_TRUE(std::equal(keptAr.begin(), keptAr.end(), allAr.begin()));

  // The next record of the original, added back, overflows the limit.
  const ldns_rr* next = nullptr;
  ldns_pkt_section sec = LDNS_SECTION_ANSWER;
  // The first incomplete section holds the record that was cut: with all answers and 11 of 30
  // authority records kept, it is the authority record at index 11.
  if (keptAn.size() < allAn.size()) {
    next = ldns_rr_list_rr(ldns_pkt_answer(orig), keptAn.size());
  } else if (keptNs.size() < allNs.size()) {
    next = ldns_rr_list_rr(ldns_pkt_authority(orig), keptNs.size());
    sec = LDNS_SECTION_AUTHORITY;
  } else if (keptAr.size() < allAr.size()) {
    next = ldns_rr_list_rr(ldns_pkt_additional(orig), keptAr.size());
    sec = LDNS_SECTION_ADDITIONAL;
  }
  ASSERT_NE(next, nullptr) << "something was dropped";
  ldns_pkt_push_rr(r, sec, ldns_rr_clone(next));
  EXPECT_GT(wire(r).size(), limit);
}

TEST_F(RelayTest, TruncatesToTheLimitKeepingWholeRecordsAndOpt) {
  install([](const Bytes& q) -> Result<Bytes> { return answerOf(q, 400, 4096); });
  auto q = wire(query("a-rather-long-label-for-truncation.example.", 7).get());
  auto full = parse(answerOf(q, 400, 4096));

  // Each limit stands with the size that really applies; 100 is raised to 512. Worked for 512:
  // header 12, question 48 and OPT 11 make 71 bytes, and each compressed A record takes 16, so 27
  // records give 503 bytes and a 28th would give 519.
  struct {
    int limit;
    size_t effective;
  } cases[] = {{DnsPacketLimit, 2048}, {100, 512}, {512, 512}, {1000, 1000}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto [r, n] = relay(q, c.limit);
    ASSERT_TRUE(r);
    EXPECT_LE(n, c.effective);
    EXPECT_TRUE(ldns_pkt_tc(r.get()));
    EXPECT_GT(ldns_pkt_ancount(r.get()), 0);
    EXPECT_TRUE(ldns_pkt_edns(r.get())) << "the OPT record stays";
    EXPECT_EQ(ldns_pkt_edns_udp_size(r.get()), 4096);
    EXPECT_TRUE(ldns_pkt_edns_do(r.get()));
    expectMaximalPrefix(r.get(), full.get(), c.effective);
  }

  // RelayDnsPacket is the 2048 limit.
  std::vector<std::byte> target(4096);
  auto r = Sync(RelayDnsPacket(Context::Background(), std::as_bytes(std::span(q)), target));
  ASSERT_TRUE(r);
  EXPECT_LE(r->Bytes.size(), 2048u);
  EXPECT_TRUE(ldns_pkt_tc(parse(r->Bytes).get()));
}

TEST_F(RelayTest, TruncationRunsAcrossSectionsInOrder) {
  // Answer, authority and additional together exceed 512 bytes; the cut falls in the authority section, and
  // nothing of the additional section comes after it even though a small record would still fit.
  auto answer = [](const Bytes& q) -> Result<Bytes> {
    // With compressed names the header, question and 5 answers take 109 bytes. Ten authority
    // records of 34 bytes and one of 35 bring it to 484; the next would make 519. The additional
    // record needs 17 and would fit, but must not be taken out of turn.
    Pkt a = parse(answerOf(q, 5));
    for (int i = 0; i < 30; ++i) {
      ldns_pkt_push_rr(a.get(), LDNS_SECTION_AUTHORITY,
                       rr("example. 300 IN NS nameserver-number-" + std::to_string(i) + ".example."));
    }
    ldns_pkt_push_rr(a.get(), LDNS_SECTION_ADDITIONAL, rr("x. 1 IN A 192.0.2.1"));
    return wire(a.get());
  };
  install(answer);
  auto q = wire(query("www.example.", 9).get());
  auto full = parse(*answer(q));
  auto [r, n] = relay(q, 512);
  ASSERT_TRUE(r);
  EXPECT_LE(n, 512u);
  EXPECT_TRUE(ldns_pkt_tc(r.get()));
  EXPECT_EQ(ldns_pkt_ancount(r.get()), 5);
  EXPECT_GT(ldns_pkt_nscount(r.get()), 0);
  EXPECT_LT(ldns_pkt_nscount(r.get()), 30);
  EXPECT_EQ(ldns_pkt_arcount(r.get()), 0);
  expectMaximalPrefix(r.get(), full.get(), 512);
}

// Appends a TSIG record to a packed message and counts it in the additional section.
Bytes signWithTsig(Bytes m) {
  // The record can simply go at the end of the message, because the additional section is the last
  // one and TSIG must be its last record. The data length of 30 is 10 for the algorithm, 6 for the
  // time, 2 for the fudge, 2 + 4 for the MAC, and 2 each for id, error and other length.
  const uint8_t rec[] = {
      3, 'k', 'e', 'y', 0,  // owner
      0, 250, 0, 255, 0, 0, 0, 0,  // TSIG, ANY, TTL 0
      0, 30,  // rdata length
      4, 'h', 'm', 'a', 'c', 3, 'm', 'd', '5', 0,  // algorithm
      0, 0, 0x65, 0x00, 0x00, 0x00,  // time signed
      1, 44,  // fudge
      0, 4, 0xde, 0xad, 0xbe, 0xef,  // MAC
      0, 7,  // original id
      0, 0,  // error
      0, 0,  // other data
  };
  static_assert(sizeof rec == 5 + 8 + 2 + 30);
  m.insert(m.end(), std::begin(rec), std::end(rec));
  // Bytes 10 and 11 of the header hold the additional count, high byte first. Without the increase
  // a parser would not read the new bytes as a record.
  uint16_t ar = static_cast<uint16_t>((m[10] << 8 | m[11]) + 1);
  m[10] = static_cast<uint8_t>(ar >> 8);
  m[11] = static_cast<uint8_t>(ar);
  return m;
}

TEST_F(RelayTest, SignedAnswerIsNeverTruncated) {
  install([](const Bytes& q) -> Result<Bytes> { return signWithTsig(answerOf(q, 300)); });
  auto q = wire(query("signed.example.", 7).get());
  // 300 records of 16 bytes are 4800 bytes, far over the 2048 limit, and still nothing may be cut:
  // a TSIG signature covers the whole message, so a shortened one would no longer verify.
  auto [r, n] = relay(q, DnsPacketLimit);
  ASSERT_TRUE(r);
  EXPECT_GT(n, 2048u);
  EXPECT_FALSE(ldns_pkt_tc(r.get()));
  EXPECT_EQ(ldns_pkt_ancount(r.get()), 300);
  ASSERT_NE(ldns_pkt_tsig(r.get()), nullptr) << "the TSIG record is kept";
  EXPECT_EQ(ldns_rr_get_type(ldns_pkt_tsig(r.get())), LDNS_RR_TYPE_TSIG);
}

TEST_F(RelayTest, ShortAnswerComesBackWholeAndCompressed) {
  install([](const Bytes& q) -> Result<Bytes> { return answerOf(q, 3); });
  const char* name = "short.example.";
  auto q = wire(query(name, 11).get());
  std::vector<std::byte> target(2048);
  auto r = Sync(RelayDnsPacket(Context::Background(), std::as_bytes(std::span(q)), target));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->InTarget());
  EXPECT_EQ(r->Bytes.data(), target.data());
  // Uncompressed: header, question (name + 4), and three records of name + 10 + 4.
  size_t nameLen = std::strlen(name) + 1;
  // For short.example. nameLen is 15, so the plain size is 12 + 19 + 3 * 29 = 118 bytes. Each
  // owner shrinks from 15 to 2 bytes, which saves 39 and leaves 79.
  size_t plain = 12 + nameLen + 4 + 3 * (nameLen + 14);
  EXPECT_EQ(r->Bytes.size(), plain - 3 * (nameLen - 2)) << "each owner name is a two-byte pointer";
  auto p = parse(r->Bytes);
  EXPECT_FALSE(ldns_pkt_tc(p.get()));
  EXPECT_EQ(ldns_pkt_ancount(p.get()), 3);

  // A target too small for the reply: it comes back in its own buffer.
  std::vector<std::byte> tiny(16);
  auto spill = Sync(RelayDnsPacket(Context::Background(), std::as_bytes(std::span(q)), tiny));
  ASSERT_TRUE(spill);
  EXPECT_FALSE(spill->InTarget());
  EXPECT_TRUE(std::equal(spill->Bytes.begin(), spill->Bytes.end(), r->Bytes.begin(), r->Bytes.end()));
}

// The stream side, over a loopback TCP connection.
class RelayConnTest : public RelayTest {
 protected:
  void SetUp() override {
    auto pair = Sync(net::LoopbackPair());
    ASSERT_TRUE(pair) << pair.error().Text();
    client = pair->first;
    server = pair->second;
  }
  void TearDown() override {
    if (client) client->Close();
    RelayTest::TearDown();
  }

  // Returns at once while the relay runs on the runtime. The future yields the relay's result,
  // where a false Error means a quiet end.
  std::future<Error> serve(std::chrono::nanoseconds readTimeout = {}) {
    return asio::co_spawn(runtime::Executor(), RelayDnsConn(Context::Background(), server, readTimeout),
                          asio::use_future);
  }
  void send(const Bytes& b) {
    auto w = Sync(client->Write(std::as_bytes(std::span(b))));
    ASSERT_TRUE(w) << w.error().Text();
  }
  static Bytes framed(const Bytes& m) {
    // DNS over TCP puts a two-byte length, high byte first, before each message: 300 bytes gives
    // 1, 44.
    Bytes out{static_cast<uint8_t>(m.size() >> 8), static_cast<uint8_t>(m.size())};
    out.insert(out.end(), m.begin(), m.end());
    return out;
  }
  Result<Bytes> readFull(size_t n) {
    Bytes out(n);
    size_t off = 0;
    // One read on a stream may return fewer bytes than asked for, so reading goes on until n are
    // there.
    while (off < n) {
      auto r = Sync(client->Read(std::as_writable_bytes(std::span(out)).subspan(off)));
      if (!r) return Fail(r.error());
      off += *r;
    }
    return out;
  }
  // One framed reply.
  Result<Bytes> reply() {
    auto h = readFull(2);
    if (!h) return Fail(h.error());
    return readFull(static_cast<size_t>((*h)[0]) << 8 | (*h)[1]);
  }
  // The relay closed its end: the client's next read ends.
  void expectClosed() {
    std::byte b[1];
    auto r = Sync(client->Read(b));
    EXPECT_FALSE(r);
  }

  net::ConnPtr client, server;
};

TEST_F(RelayConnTest, AnswersInQueryOrder) {
  // The first query is the slow one; its answer still comes first.
  std::atomic<int> n{0};
  auto s = std::make_shared<fakeService>(
      [&](const Bytes& q) -> Result<Bytes> {
        ++n;
        return answerOf(q, 1);
      },
      30ms);
  SetDnsService(s);
  auto done = serve();
  Bytes both = framed(wire(query("one.example.", 1).get()));
  auto second = framed(wire(query("two.example.", 2).get()));
  both.insert(both.end(), second.begin(), second.end());
  // Both queries go out in one write, so the second can already be waiting while the first is
  // served.
  send(both);
  for (uint16_t id : {1, 2}) {
    auto r = reply();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(ldns_pkt_id(parse(*r).get()), id);
  }
  client->Close();
  EXPECT_FALSE(done.get());
  EXPECT_EQ(n.load(), 2);
}

// A query of exactly `size` bytes: the question padded by an EDNS0 padding option.
Bytes paddedQuery(size_t size, uint16_t id) {
  const uint8_t head[] = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 1,
                          3, 'p', 'a', 'd', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};
  // For size 16384, 29 bytes of head, 11 of OPT record header and 4 of option header leave 16340
  // of padding, and rdlen is 16344. A size below 44 would wrap around.
  size_t pad = size - sizeof head - 11 - 4;
  size_t rdlen = pad + 4;
  Bytes m(std::begin(head), std::end(head));
  const uint8_t opt[] = {0, 0, 41, 0x10, 0, 0, 0, 0, 0, static_cast<uint8_t>(rdlen >> 8), static_cast<uint8_t>(rdlen),
                         0, 12, static_cast<uint8_t>(pad >> 8), static_cast<uint8_t>(pad)};
  m.insert(m.end(), std::begin(opt), std::end(opt));
  m.resize(size, 0);
  return m;
}

TEST_F(RelayConnTest, LengthLimitOfTheStream) {
  install([](const Bytes& q) -> Result<Bytes> { return answerOf(q, 1); });
  auto done = serve();
  auto big = paddedQuery(16384, 0x4242);
  ASSERT_EQ(big.size(), 16384u);
  send(framed(big));
  auto r = reply();
  ASSERT_TRUE(r) << "a 16384-byte query is served";
  EXPECT_EQ(ldns_pkt_id(parse(*r).get()), 0x4242);

  // Only the length is sent, with no body: the relay has to end on the number alone.
  send({0x40, 0x01});  // 16385
  expectClosed();
  EXPECT_FALSE(done.get()) << "an oversize length ends the relay quietly";
}

TEST_F(RelayConnTest, ZeroLengthEndsWithTheUnpackError) {
  install([](const Bytes& q) -> Result<Bytes> { return answerOf(q, 1); });
  auto done = serve();
  // A length of zero is an empty message, which fails to unpack, so unlike the oversize length
  // this end is reported.
  send({0, 0});
  auto e = done.get();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Text().starts_with("unpack dns message: ")) << e.Text();
  expectClosed();
}

TEST_F(RelayConnTest, ReplyLargerThanTheBufferIsSentWhole) {
  // About 20 kB of answer: more than fits behind the length in the relay's own buffer.
  install([](const Bytes& q) -> Result<Bytes> { return answerOf(q, 1300); });
  auto done = serve();
  send(framed(wire(query("many.example.", 5).get())));
  auto r = reply();
  ASSERT_TRUE(r) << r.error().Text();
  // 1300 records of 16 bytes plus 30 for header and question are 20830 bytes.
  EXPECT_GT(r->size(), 16384u);
  auto p = parse(*r);
  EXPECT_EQ(ldns_pkt_ancount(p.get()), 1300);
  EXPECT_FALSE(ldns_pkt_tc(p.get())) << "no limit on a stream";
  client->Close();
  EXPECT_FALSE(done.get());
}

TEST_F(RelayConnTest, ReadTimeoutEndsAnIdleRelay) {
  install([](const Bytes& q) -> Result<Bytes> { return answerOf(q, 1); });
  auto done = serve(200ms);
  send(framed(wire(query("once.example.", 3).get())));
  ASSERT_TRUE(reply());
  // Then nothing: the relay gives up on its own and closes the connection.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // The read timeout counts as a normal end, not as an error.
  EXPECT_FALSE(done.get());
  expectClosed();
}

}  // namespace
}  // namespace korvel::resolver
