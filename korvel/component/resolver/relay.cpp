#include "korvel/component/resolver/relay.h"

#include <ldns/ldns.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "korvel/common/base/format.h"

namespace korvel::resolver {
namespace {

constexpr size_t kMinLimit = 512;
constexpr size_t kStreamBuffer = 16384;
constexpr size_t kMaxStreamMsg = 65535;
constexpr auto kRelayTimeout = std::chrono::seconds(5);

std::atomic<std::shared_ptr<Service>> service;

struct pktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using pktPtr = std::unique_ptr<ldns_pkt, pktFree>;

struct bufFree {
  void operator()(ldns_buffer* b) const { ldns_buffer_free(b); }
};
using bufPtr = std::unique_ptr<ldns_buffer, bufFree>;

Result<pktPtr> unpack(std::span<const std::byte> data) {
  ldns_pkt* p = nullptr;
  ldns_status st = ldns_wire2pkt(&p, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  if (st != LDNS_STATUS_OK) {
    if (p) ldns_pkt_free(p);
    return Fail(Errorf("unpack dns message: %s", ldns_get_errorstr_by_id(st)));
  }
  return pktPtr(p);
}

// r becomes a reply to q: q's id and opcode, for a standard query its RD and CD flags, q's first question.
Error setReply(ldns_pkt* r, const ldns_pkt* q) {
  ldns_pkt_set_id(r, ldns_pkt_id(q));
  ldns_pkt_set_qr(r, true);
  ldns_pkt_set_opcode(r, ldns_pkt_get_opcode(q));
  if (ldns_pkt_get_opcode(q) == LDNS_PACKET_QUERY) {
    ldns_pkt_set_rd(r, ldns_pkt_rd(q));
    ldns_pkt_set_cd(r, ldns_pkt_cd(q));
  }
  const ldns_rr_list* qs = ldns_pkt_question(q);
  if (!qs || ldns_rr_list_rr_count(qs) == 0) return {};
  ldns_rr* first = ldns_rr_clone(ldns_rr_list_rr(qs, 0));
  ldns_rr_list* list = ldns_rr_list_new();
  if (!first || !list || !ldns_rr_list_push_rr(list, first)) {
    if (first) ldns_rr_free(first);
    if (list) ldns_rr_list_free(list);
    return Error("dns reply: out of memory");
  }
  ldns_rr_list_deep_free(ldns_pkt_question(r));
  ldns_pkt_set_question(r, list);
  ldns_pkt_set_qdcount(r, 1);
  return {};
}

size_t countOf(const ldns_rr_list* l) { return l ? ldns_rr_list_rr_count(l) : 0; }

// The header counts follow the section lists (the OPT and TSIG records are kept apart by the library).
void syncCounts(ldns_pkt* p) {
  ldns_pkt_set_qdcount(p, static_cast<uint16_t>(countOf(ldns_pkt_question(p))));
  ldns_pkt_set_ancount(p, static_cast<uint16_t>(countOf(ldns_pkt_answer(p))));
  ldns_pkt_set_nscount(p, static_cast<uint16_t>(countOf(ldns_pkt_authority(p))));
  ldns_pkt_set_arcount(p, static_cast<uint16_t>(countOf(ldns_pkt_additional(p))));
}

// Packs p with name compression into b, which is cleared first; the packed length.
Result<size_t> packInto(ldns_buffer* b, const ldns_pkt* p) {
  ldns_buffer_clear(b);
  ldns_status st = ldns_pkt2buffer_wire(b, p);
  if (st != LDNS_STATUS_OK) return Fail(Errorf("pack dns message: %s", ldns_get_errorstr_by_id(st)));
  return ldns_buffer_position(b);
}

// Shows only the first k records of answer, authority and additional, in that order, to the packer.
void showPrefix(ldns_pkt* p, ldns_rr_list* const* lists, const size_t* full, size_t k) {
  for (int i = 0; i < 3; ++i) {
    size_t n = std::min(k, full[i]);
    if (lists[i]) ldns_rr_list_set_rr_count(lists[i], n);
    k -= n;
  }
  syncCounts(p);
}

// Keeps the records that fit into limit bytes with the OPT record, which always stays; TC when any is dropped.
// Records are whole and kept in order; once one does not fit, none after it is kept either.
Error truncate(ldns_pkt* p, size_t limit, ldns_buffer* b) {
  if (ldns_pkt_tsig(p)) return {};  // a signed message stays as it was signed
  limit = std::max(limit, kMinLimit);
  auto whole = packInto(b, p);
  if (!whole) return whole.error();
  if (*whole <= limit) return {};

  ldns_rr_list* lists[3] = {ldns_pkt_answer(p), ldns_pkt_authority(p), ldns_pkt_additional(p)};
  size_t full[3] = {countOf(lists[0]), countOf(lists[1]), countOf(lists[2])};
  size_t total = full[0] + full[1] + full[2];

  // The packed length grows with every record shown, so the largest prefix that fits is found by halving.
  size_t lo = 0, hi = total;  // fits(lo) is assumed (nothing fits: none kept), fits(hi) is known false
  Error err;
  while (hi - lo > 1) {
    size_t mid = lo + (hi - lo) / 2;
    showPrefix(p, lists, full, mid);
    auto n = packInto(b, p);
    if (!n) {
      err = n.error();
      break;
    }
    (*n <= limit ? lo : hi) = mid;
  }
  showPrefix(p, lists, full, total);
  if (err) return err;

  size_t keep = lo;
  for (int i = 0; i < 3; ++i) {
    size_t n = std::min(keep, full[i]);
    keep -= n;
    while (lists[i] && ldns_rr_list_rr_count(lists[i]) > n) ldns_rr_free(ldns_rr_list_pop_rr(lists[i]));
  }
  syncCounts(p);
  if (lo < total) ldns_pkt_set_tc(p, true);
  return {};
}

Result<RelayReply> packReply(const ldns_pkt* p, ldns_buffer* b, std::span<std::byte> target) {
  auto n = packInto(b, p);
  if (!n) return Fail(n.error());
  RelayReply out;
  const auto* src = reinterpret_cast<const std::byte*>(ldns_buffer_begin(b));
  if (*n <= target.size()) {
    std::memcpy(target.data(), src, *n);
    out.Bytes = target.first(*n);
  } else {
    out.Spill = pool::Get(static_cast<ptrdiff_t>(*n));
    std::memcpy(out.Spill.data(), src, *n);
    out.Bytes = out.Spill.Bytes();
  }
  return out;
}

Result<RelayReply> serverFailure(const ldns_pkt* query, ldns_buffer* b, std::span<std::byte> target) {
  pktPtr r(ldns_pkt_new());
  if (!r) return Fail("dns reply: out of memory");
  if (auto e = setReply(r.get(), query)) return Fail(e);
  ldns_pkt_set_rcode(r.get(), LDNS_RCODE_SERVFAIL);
  syncCounts(r.get());
  return packReply(r.get(), b, target);
}

Task<Error> readFull(const net::ConnPtr& conn, std::span<std::byte> buf) {
  size_t off = 0;
  while (off < buf.size()) {
    auto n = co_await conn->Read(buf.subspan(off));
    if (!n) co_return n.error();
    off += *n;
  }
  co_return Error();
}

}  // namespace

ServicePtr DnsService() { return service.load(); }
void SetDnsService(ServicePtr s) { service.store(std::move(s)); }

Task<Result<std::vector<uint8_t>>> ServeMsg(ContextPtr ctx, std::vector<uint8_t> msg) {
  auto s = DnsService();
  if (!s) co_return Fail(NoAddressError());
  auto op = s->ServeMsg(std::move(ctx), std::move(msg));
  co_return co_await std::move(op);
}

Task<Result<RelayReply>> relayDnsPacket(ContextPtr ctx, std::span<const std::byte> payload,
                                        std::span<std::byte> target, int limit) {
  auto query = unpack(payload);
  if (!query) co_return Fail(query.error());
  const auto* raw = reinterpret_cast<const uint8_t*>(payload.data());
  std::vector<uint8_t> msg(raw, raw + payload.size());

  auto op = ServeMsg(std::move(ctx), std::move(msg));
  auto answer = co_await std::move(op);

  bufPtr b(ldns_buffer_new(4096));
  if (!b) co_return Fail("dns reply: out of memory");
  // An answer the service could not give, or gave in a form that does not parse, is a server failure.
  Result<pktPtr> reply = answer ? unpack(std::span(reinterpret_cast<const std::byte*>(answer->data()), answer->size()))
                                : Result<pktPtr>(Fail(answer.error()));
  if (!reply) co_return serverFailure(query->get(), b.get(), target);

  ldns_pkt* r = reply->get();
  uint8_t rcode = ldns_pkt_get_rcode(r);
  if (auto e = setReply(r, query->get())) co_return Fail(e);
  ldns_pkt_set_rcode(r, rcode);
  syncCounts(r);
  if (limit > 0) {
    if (auto e = truncate(r, static_cast<size_t>(limit), b.get())) co_return Fail(e);
  }
  co_return packReply(r, b.get(), target);
}

Task<Result<RelayReply>> RelayDnsPacket(ContextPtr ctx, std::span<const std::byte> payload,
                                        std::span<std::byte> target) {
  return relayDnsPacket(std::move(ctx), payload, target, DnsPacketLimit);
}

Task<Error> RelayDnsConn(ContextPtr ctx, net::ConnPtr conn, std::chrono::nanoseconds readTimeout) {
  struct closer {
    net::ConnPtr c;
    ~closer() { c->Close(); }
  } onReturn{conn};
  pool::Block buf = pool::Get(static_cast<ptrdiff_t>(kStreamBuffer));
  std::span<std::byte> all = buf.Bytes();

  for (;;) {
    if (readTimeout > std::chrono::nanoseconds::zero()) conn->SetReadDeadline(net::Clock::now() + readTimeout);
    std::byte head[2];
    if (co_await readFull(conn, head)) break;
    size_t length = (std::to_integer<size_t>(head[0]) << 8) | std::to_integer<size_t>(head[1]);
    if (length > kStreamBuffer) break;
    if (co_await readFull(conn, all.first(length))) break;

    auto [rctx, cancel] = Context::WithTimeout(ctx, kRelayTimeout);
    auto op = relayDnsPacket(rctx, all.first(length), all.subspan(2), 0);
    auto reply = co_await std::move(op);
    cancel();
    if (!reply) co_return reply.error();

    size_t n = reply->Bytes.size();
    if (n > kMaxStreamMsg) co_return Errorf("dns reply of %d bytes does not fit the stream framing", n);
    auto putLength = [n](std::byte* at) {
      at[0] = static_cast<std::byte>(n >> 8);
      at[1] = static_cast<std::byte>(n & 0xff);
    };
    Result<size_t> w;
    if (reply->InTarget()) {
      putLength(all.data());
      auto wop = conn->Write(all.first(2 + n));
      w = co_await std::move(wop);
    } else {
      pool::Block out = pool::Get(static_cast<ptrdiff_t>(2 + n));
      putLength(out.data());
      std::memcpy(out.data() + 2, reply->Bytes.data(), n);
      auto wop = conn->Write(out.Bytes());
      w = co_await std::move(wop);
    }
    if (!w) co_return w.error();
  }
  co_return Error();
}

}  // namespace korvel::resolver
