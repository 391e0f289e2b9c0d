/*
 * Builds and rewrites DNS messages for the hosts, fake-IP and mapping steps. hostsStepDecision
 * answers from the hosts table or renames the query to an alias's target, and aliasReply later
 * turns the reply for that target into one for the name first asked. fakeIPStepAnswerInto answers
 * from the pools or lets the query go on, and recordMapping remembers the addresses of a reply.
 * Locally made answers are written as raw bytes by replyOver, while changes that resize the
 * question of an existing message go through ldns, which lays out names afresh.
 */
#include "korvel/dns/handlers.h"

#include <ldns/ldns.h>

#include <array>
#include <cstring>

#include "korvel/common/base/format.h"
#include "korvel/component/resolver/host.h"
#include "korvel/dns/enhancer.h"
#include "korvel/dns/mapping.h"
#include "korvel/dns/wire.h"

namespace korvel::dns {
namespace {

using wire::get16;
using wire::kFlagAA;
using wire::kFlagCD;
using wire::kFlagQR;
using wire::kFlagRD;
using wire::put16;

constexpr uint32_t kHostsTTL = 10;
constexpr uint16_t kTypeSVCB = 64;

// The wire form of a name given in text (no escapes: hosts entries are plain names).
Result<std::string> nameWire(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // Each label is written behind its length, and a zero byte ends the name: "example.com." becomes
  // 7 "example" 3 "com" 0. An empty name or "." gives the single zero byte of the root.
  std::string out;
  while (!name.empty()) {
    size_t dot = name.find('.');
    auto label = name.substr(0, dot);
    // An empty label, as in "a..b", must be refused because its zero length would end the name
    // early.
    if (label.empty() || label.size() > 63) return Fail(Error("dns: bad domain name"));
    out.push_back(static_cast<char>(label.size()));
    out.append(label);
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  }
  out.push_back('\0');
  // The limit of 255 counts the length bytes and the final zero as well as the text.
  if (out.size() > 255) return Fail(Error("dns: domain name too long"));
  return out;
}

// A NOERROR reply to query as handleMsgWithEmptyAnswer makes it, with the answer records owned by the question's
// name, and the query's OPT record kept as the reply's additional section.
void replyOver(std::span<const uint8_t> query, const MsgView& qv, uint16_t type, uint32_t ttl,
               std::span<const std::string_view> rdatas, Msg& r) {
  emptyAnswerInto(query, qv, r);
  uint16_t n = 0;
  for (const auto& rd : rdatas) {
    // The bytes 0xc0 12 are a compression pointer to offset 12, where the question's name starts
    // right after the fixed header. The reply must therefore keep its question there. Type, class,
    // TTL and data length follow, high byte first.
    uint8_t h[12] = {0xc0, 12, uint8_t(type >> 8), uint8_t(type), 0, ClassINET, uint8_t(ttl >> 24), uint8_t(ttl >> 16),
                     uint8_t(ttl >> 8), uint8_t(ttl), uint8_t(rd.size() >> 8), uint8_t(rd.size())};
    r.insert(r.end(), h, h + 12);
    r.insert(r.end(), rd.begin(), rd.end());
    ++n;
  }
  // Offset 6 of the header holds the answer count and offset 10 the additional count. Both must
  // match the records appended, or a reader misparses the reply.
  put16(r.data() + 6, n);
  for (const auto& rr : qv.Records) {
    if (rr.Sec == Section::Additional && rr.Type == TypeOPT) {
      // The record can be copied byte for byte because an OPT record is owned by the root, so its
      // name holds no pointer into the query.
      r.insert(r.end(), query.begin() + static_cast<ptrdiff_t>(rr.Start), query.begin() + static_cast<ptrdiff_t>(rr.End));
      put16(r.data() + 10, 1);
      break;
    }
  }
}

Msg replyWith(std::span<const uint8_t> query, const MsgView& qv, uint16_t type, uint32_t ttl,
              const std::vector<std::string>& rdatas) {
  std::vector<std::string_view> views(rdatas.begin(), rdatas.end());
  Msg r;
  replyOver(query, qv, type, ttl, views, r);
  return r;
}

std::string ipRdata(const IP& ip, bool v4) {
  if (v4) {
    auto b = ip.As4();
    return std::string(b.begin(), b.end());
  }
  auto b = ip.As16();
  return std::string(b.begin(), b.end());
}

// Lets pktPtr free the packet with its records on each return path. Whatever is attached to a
// packet must therefore belong to that packet alone.
struct pktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using pktPtr = std::unique_ptr<ldns_pkt, pktFree>;

Result<pktPtr> parse(std::span<const uint8_t> m) {
  ldns_pkt* p = nullptr;
  ldns_status st = ldns_wire2pkt(&p, m.data(), m.size());
  if (st != LDNS_STATUS_OK) {
    if (p) ldns_pkt_free(p);
    return Fail(Errorf("dns: unpack: %s", ldns_get_errorstr_by_id(st)));
  }
  return pktPtr(p);
}

Result<Msg> pack(const ldns_pkt* p) {
  uint8_t* wire = nullptr;
  size_t size = 0;
  ldns_status st = ldns_pkt2wire(&wire, p, &size);
  if (st != LDNS_STATUS_OK) return Fail(Errorf("dns: pack: %s", ldns_get_errorstr_by_id(st)));
  // ldns allocates the wire buffer and leaves it to the caller, so it is copied into a Msg and
  // then released with free.
  Msg out(wire, wire + size);
  std::free(wire);
  return out;
}

}  // namespace

std::string trimDots(std::string name) {
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// The query with its first question asking for name instead.
Result<Msg> withQuestionName(std::span<const uint8_t> query, const std::string& name) {
  auto p = parse(query);
  if (!p) return Fail(p.error());
  ldns_rr* q = ldns_rr_list_rr(ldns_pkt_question(p->get()), 0);
  ldns_rdf* owner = nullptr;
  // The new name is parsed before the old owner is freed, so a bad name leaves the packet whole
  // for its deleter. A query with no question also fails here.
  if (!q || ldns_str2rdf_dname(&owner, name.c_str()) != LDNS_STATUS_OK) return Fail(Error("dns: bad domain name"));
  // ldns_rr_set_owner does not free the owner it replaces.
  ldns_rdf_deep_free(ldns_rr_owner(q));
  ldns_rr_set_owner(q, owner);
  return pack(p->get());
}

// reply with query's id and questions and a CNAME record (the asked name to target) in front of its answers.
Result<Msg> aliasReply(std::span<const uint8_t> reply, std::span<const uint8_t> query, const std::string& target) {
  auto r = parse(reply);
  if (!r) return Fail(r.error());
  auto q = parse(query);
  if (!q) return Fail(q.error());
  ldns_pkt_set_id(r->get(), ldns_pkt_id(q->get()));
  // The questions are cloned because both packets free their own records when r and q go out of
  // scope.
  ldns_rr_list* qs = ldns_rr_list_clone(ldns_pkt_question(q->get()));
  if (!qs) return Fail(Error("dns: out of memory"));
  ldns_rr_list_deep_free(ldns_pkt_question(r->get()));
  ldns_pkt_set_question(r->get(), qs);
  // ldns keeps the section counts apart from the lists, so they are set by hand after each list is
  // replaced.
  ldns_pkt_set_qdcount(r->get(), static_cast<uint16_t>(ldns_rr_list_rr_count(qs)));

  ldns_rr* cname = ldns_rr_new();
  ldns_rdf* to = nullptr;
  if (!cname || ldns_str2rdf_dname(&to, target.c_str()) != LDNS_STATUS_OK) {
    if (cname) ldns_rr_free(cname);
    return Fail(Error("dns: bad domain name"));
  }
  ldns_rr_set_owner(cname, ldns_rdf_clone(ldns_rr_owner(ldns_rr_list_rr(qs, 0))));
  ldns_rr_set_type(cname, LDNS_RR_TYPE_CNAME);
  ldns_rr_set_class(cname, LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(cname, kHostsTTL);
  ldns_rr_push_rdf(cname, to);
  ldns_rr_list* answers = ldns_rr_list_new();
  ldns_rr_list_push_rr(answers, cname);
  ldns_rr_list* old = ldns_pkt_answer(r->get());
  if (old) {
    // The CNAME is already in the list, so the old answers keep their order behind it. Only their
    // pointers are moved.
    for (size_t i = 0; i < ldns_rr_list_rr_count(old); ++i) ldns_rr_list_push_rr(answers, ldns_rr_list_rr(old, i));
    ldns_rr_list_free(old);  // the records moved to answers
  }
  ldns_pkt_set_answer(r->get(), answers);
  ldns_pkt_set_ancount(r->get(), static_cast<uint16_t>(ldns_rr_list_rr_count(answers)));
  return pack(r->get());
}

// reply made a reply to query: query's id and opcode, for a standard query its RD and CD flags, its first
// question, the response and authoritative flags; the reply's own response code stays.
Result<Msg> asReplyTo(Msg reply, std::span<const uint8_t> query, const MsgView& qv) {
  auto rv = Unpack(reply);
  if (!rv) return Fail(rv.error());
  // Only when the question already matches in name, type and class can the reply be patched in
  // place, which spares a parse and repack. A query without questions needs a reply without them.
  bool sameQuestion = qv.Questions.empty() ? rv->Questions.empty()
                                           : rv->Questions.size() == 1 && rv->Questions[0].Wire == qv.Questions[0].Wire &&
                                                 rv->Questions[0].Type == qv.Questions[0].Type &&
                                                 rv->Questions[0].Class == qv.Questions[0].Class;
  if (!sameQuestion) {
    // The question section changes size: rebuilt by the library so that compressed names stay right.
    auto p = parse(reply);
    if (!p) return Fail(p.error());
    auto q = parse(query);
    if (!q) return Fail(q.error());
    ldns_rr_list* qs = ldns_rr_list_new();
    if (!qs) return Fail(Error("dns: out of memory"));
    if (ldns_rr_list_rr_count(ldns_pkt_question(q->get())) > 0) {
      // Only the first question is carried over. A query with none leaves the list empty and the
      // count 0.
      ldns_rr_list_push_rr(qs, ldns_rr_clone(ldns_rr_list_rr(ldns_pkt_question(q->get()), 0)));
    }
    ldns_rr_list_deep_free(ldns_pkt_question(p->get()));
    ldns_pkt_set_question(p->get(), qs);
    ldns_pkt_set_qdcount(p->get(), static_cast<uint16_t>(ldns_rr_list_rr_count(qs)));
    auto packed = pack(p->get());
    if (!packed) return Fail(packed.error());
    reply = std::move(*packed);
  }
  uint16_t qflags = get16(query, 2);
  uint16_t rflags = get16(reply, 2);
  uint16_t opcode = qflags & 0x7800;
  // 0x7800 masks the opcode bits. Query flags 0x0100 (RD) and reply flags 0x8183 give 0x8483 here,
  // and the next line adds RD back for 0x8583; the response code 3 in the low bits survives.
  uint16_t flags = (rflags & ~uint16_t(0x7800 | kFlagRD | kFlagCD)) | kFlagQR | kFlagAA | opcode;
  if (opcode == 0) flags |= qflags & (kFlagRD | kFlagCD);
  put16(reply.data(), MsgID(query));
  put16(reply.data() + 2, flags);
  return reply;
}
Result<hostsDecision> hostsStepDecision(const resolver::Hosts* hosts, mappingCache* mapping, context::DNSContext* ctx,
                                        const Msg& m, const MsgView& v) {
  hostsDecision d;
  // The decision starts as Pass, so returning it untouched sends the query on to the next step.
  if (!hosts || v.Questions.empty() || !isIPRequest(v.Questions.front())) return d;
  const Question& q = v.Questions.front();
  std::string host = trimDots(q.Name);
  auto [value, found] = hosts->Search(host, q.Type == TypeCNAME);
  // There are three outcomes: a found value is answered here, a value that is not found but names
  // a domain becomes an alias, and the rest passes on.
  if (found && value) {
    std::vector<std::string> rdatas;
    if (q.Type == TypeCNAME) {
      auto w = nameWire(value->Domain);
      if (!w) return Fail(w.error());
      rdatas.push_back(std::move(*w));
    } else {
      // The mapping entries expire after the same 10 seconds that the answer's TTL grants.
      auto until = std::chrono::system_clock::now() + std::chrono::seconds(kHostsTTL);
      for (const auto& ip : value->IPs) {
        IP u = ip.Unmap();
        bool v4 = u.Is4();
        // Addresses of the other family are left out. An AAAA query for a host with only IPv4
        // addresses still ends as an Answer, with no records, and does not go on.
        if ((q.Type == TypeA) != v4) continue;
        rdatas.push_back(ipRdata(u, v4));
        if (mapping) mapping->SetWithExpire(u, host, until);
      }
    }
    if (ctx) ctx->SetType(context::DNSTypeHost);
    d.kind = hostsDecision::Answer;
    d.msg = replyWith(m, v, q.Type, kHostsTTL, rdatas);
    return d;
  }
  if (value && value->IsDomain) {
    // An alias whose target the table does not resolve: asked on under the target's name.
    d.target = trimDots(value->Domain) + ".";
    auto moved = withQuestionName(m, d.target);
    if (!moved) return Fail(moved.error());
    d.kind = hostsDecision::Alias;
    d.msg = std::move(*moved);
  }
  return d;
}

bool fakeIPStepAnswerInto(const ResolverEnhancer& e, context::DNSContext* ctx, std::span<const uint8_t> m,
                          const MsgView& v, Msg& out) {
  if (v.Questions.empty()) return false;
  const Question& q = v.Questions.front();
  std::string_view host = q.Name;
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  // A skipped host leaves before the type is looked at, so its SVCB and HTTPS queries go on too.
  if (e.Skipper() && e.Skipper()->ShouldSkipped(host)) return false;
  const fakeip::PoolPtr* pool = nullptr;
  switch (q.Type) {
    case TypeA:
      pool = &e.FakeIPPool();
      break;
    case TypeAAAA:
      pool = &e.FakeIPPool6();
      break;
    case kTypeSVCB:
    case TypeHTTPS:
      // The empty answer ends the query here, so no SVCB or HTTPS record from a later step, which
      // may carry address hints, reaches the client.
      emptyAnswerInto(m, v, out);
      return true;
    default:
      return false;
  }
  // Without a pool for this family the reply is empty instead of the query going on. With IPv6
  // off, for example, an AAAA query gets no address.
  if (!*pool) {
    emptyAnswerInto(m, v, out);
    return true;
  }
  IP ip = (*pool)->Lookup(host);
  if (ctx) ctx->SetType(context::DNSTypeFakeIP);
  auto ttl = static_cast<uint32_t>(e.FakeIPTTL());
  std::array<uint8_t, 16> b = q.Type == TypeA ? std::array<uint8_t, 16>{} : ip.As16();
  if (q.Type == TypeA) {
    auto b4 = ip.As4();
    std::copy(b4.begin(), b4.end(), b.begin());
  }
  // The view points into b, which has to outlive the replyOver call. For an A query only the first
  // 4 of its 16 bytes are used.
  const std::string_view rd(reinterpret_cast<const char*>(b.data()), q.Type == TypeA ? 4 : 16);
  // The one answer carries ttl already and the copied OPT record keeps its own: every TTL reads as the
  // fake-IP TTL asks.
  replyOver(m, v, q.Type, ttl, std::span(&rd, 1), out);
  return true;
}

std::optional<Msg> fakeIPStepAnswer(const ResolverEnhancer& e, context::DNSContext* ctx, const Msg& m, const MsgView& v) {
  Msg r;
  if (!fakeIPStepAnswerInto(e, ctx, m, v, r)) return std::nullopt;
  return r;
}

// The owner names of the records are not compared with host, so addresses reached through a CNAME
// are also filed under host. A reply that does not parse records nothing.
void recordMapping(mappingCache& mapping, const std::string& host, const Msg& reply) {
  auto rv = Unpack(reply);
  if (!rv) return;
  auto now = std::chrono::system_clock::now();
  for (const auto& rr : rv->Records) {
    if (rr.Sec != Section::Answer) continue;
    // The length check ensures that FromBytes gets exactly 4 or 16 bytes, whatever length the
    // record claims.
    if (!((rr.Type == TypeA && rr.RdLength == 4) || (rr.Type == TypeAAAA && rr.RdLength == 16))) continue;
    IP ip = IP::FromBytes(reply.data() + rr.RdOffset, rr.RdLength).Unmap();
    if (!ip.IsGlobalUnicast()) continue;
    // A TTL of 0 is stored as one second, since the entry would otherwise expire at the moment it
    // is made.
    uint32_t ttl = rr.TTL == 0 ? 1 : rr.TTL;
    mapping.SetWithExpire(ip, host, now + std::chrono::seconds(ttl));
  }
}

}  // namespace korvel::dns
