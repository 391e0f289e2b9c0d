/*
 * Parses, builds and edits DNS messages directly on their wire bytes. unpackOver walks a message
 * once, checks each length against the buffer and notes where every record lies; the readers and
 * TTL patches then work from those offsets without checking the fixed fields again. The offsets
 * belong to the bytes they were read from, so code that changes a message's size does its reading
 * first or edits from the back. RemoveTypes alone has ldns parse and pack the whole message;
 * elsewhere the library just supplies type names.
 */
#include "korvel/dns/msg.h"

#include <ldns/ldns.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <random>
#include <unordered_map>

#include "korvel/common/base/format.h"
#include "korvel/common/base/thread_rng.h"
#include "korvel/component/ech/echparser/echparser.h"
#include "korvel/dns/wire.h"

namespace korvel::dns {
namespace {

using wire::get16;
using wire::get32;
using wire::kFlagAA;
using wire::kFlagCD;
using wire::kFlagQR;
using wire::kFlagRA;
using wire::kFlagRD;
using wire::kFlagTC;
using wire::kHeader;
using wire::put16;
using wire::put32;

constexpr uint16_t kOptionSubnet = 8;

Error unpackError(const char* what) { return Error(std::string("dns: overflow unpacking ") + what); }

// Escaping keeps the text form unambiguous: a single label holding a.b becomes a\.b, while two
// labels give a.b. with plain dots. Bytes outside 0x21 to 0x7e become three decimal digits, so a
// space is \032.
void appendLabelText(std::string& out, std::span<const uint8_t> label) {
  for (uint8_t c : label) {
    if (c == '.' || c == '\\' || c == '"' || c == '(' || c == ')' || c == ';' || c == '@' || c == '$') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x21 || c > 0x7e) {
      out += Sprintf("\\%03d", int{c});
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Reads the name at off (following compression pointers); returns the offset after it in the original place.
Result<size_t> readName(std::span<const uint8_t> b, size_t off, std::string* text, std::string* wire) {
  // Where the caller goes on reading: just after the first pointer, or after the zero byte if the
  // name has no pointer. Later jumps must not change it.
  size_t next = 0;
  bool jumped = false;
  int hops = 0;
  // Counts the uncompressed length, starting with the root byte, so a short name that expands
  // through pointers still meets the 255 byte limit.
  size_t total = 1;
  if (text) text->clear();
  if (wire) wire->clear();
  // After a jump the name must end before the pointer it came from, so that a name only ever depends on
  // bytes before its own end.
  size_t limit = b.size();
  for (;;) {
    if (off >= limit) return Fail(unpackError("domain name"));
    uint8_t len = b[off];
    // Both top bits set mark a pointer, and the other 14 bits are its offset: c0 0c leads to 12,
    // the first byte after the header.
    if ((len & 0xc0) == 0xc0) {
      if (off + 1 >= b.size()) return Fail(unpackError("domain name"));
      if (++hops > 126) return Fail(Error("dns: too many compression pointers"));
      if (!jumped) next = off + 2;
      jumped = true;
      size_t target = static_cast<size_t>(len & 0x3f) << 8 | b[off + 1];
      // Only back to an earlier name: never into the header, never forward.
      if (target < kHeader || target >= off) return Fail(Error("dns: bad compression pointer"));
      limit = off;
      off = target;
      continue;
    }
    // Here just one of the top two bits can be set, which is no ordinary label; past this check
    // len is at most 63.
    if (len & 0xc0) return Fail(Error("dns: bad label type"));
    if (len == 0) {
      if (!jumped) next = off + 1;
      break;
    }
    if (off + 1 + len > limit) return Fail(unpackError("domain name"));
    total += len + 1;
    if (total > 255) return Fail(Error("dns: domain name too long"));
    auto label = b.subspan(off + 1, len);
    if (text) {
      appendLabelText(*text, label);
      *text += '.';
    }
    // Copies the length byte together with the label. Labels reached through pointers are appended
    // the same way, so the result has no compression left.
    if (wire) wire->append(reinterpret_cast<const char*>(b.data() + off), len + 1);
    off += 1 + len;
  }
  // The root name has no labels, so the loop has added nothing to the text.
  if (text && text->empty()) *text = ".";
  if (wire) wire->push_back('\0');
  return next;
}

struct ldnsPkt {
  ldns_pkt* p = nullptr;
  ~ldnsPkt() {
    if (p) ldns_pkt_free(p);
  }
};

// Calls fn(key, value) for each service parameter of an HTTPS/SVCB rdata.
template <class F>
void forEachSvcParam(std::span<const uint8_t> m, const RR& rr, F&& fn) {
  size_t end = rr.RdOffset + rr.RdLength;
  // The rdata starts with a 2-byte priority and a target name of at least one byte; anything
  // shorter holds no parameters.
  if (rr.RdLength < 3) return;
  // The span is cut at the end of the rdata but still starts at the message's first byte, so the
  // target cannot run past its record while offsets and compression pointers stay valid.
  auto after = readName(m.first(end), rr.RdOffset + 2, nullptr, nullptr);
  if (!after) return;
  size_t off = *after;
  while (off + 4 <= end) {
    uint16_t key = get16(m, off);
    uint16_t len = get16(m, off + 2);
    // A parameter that runs past the rdata ends the walk; those before it have already been given
    // to fn.
    if (off + 4 + len > end) return;
    fn(key, m.subspan(off + 4, len));
    off += 4 + len;
  }
}

// Applies updateTTL to the TTLs of one section's records (in place in m).
void updateTTL(Msg& m, const std::vector<const RR*>& recs, uint32_t secondsLeft) {
  if (recs.empty()) return;
  uint32_t minTTL = recs.front()->TTL;
  for (auto* r : recs) minTTL = std::min(minTTL, r->TTL);
  // All records move by the same amount, so that the smallest TTL lands on secondsLeft: with TTLs
  // 300 and 60 and 20 seconds left, delta is 40 and they become 260 and 20.
  uint32_t delta = minTTL - secondsLeft;
  for (auto* r : recs) {
    uint32_t ttl = r->TTL - delta;
    if (ttl == 0) ttl = 1;
    // If secondsLeft is above the smallest TTL, delta wraps round and the subtraction raises the
    // value: 60 with 100 left comes out as 100 and is put back to 60. A TTL is therefore never
    // raised, and one that was already 0 stays 0 despite the line above.
    if (ttl > r->TTL) ttl = r->TTL;
    put32(m.data() + r->TTLOffset, ttl);
  }
}

}  // namespace

Result<MsgView> Unpack(std::span<const uint8_t> b) {
  MsgView v;
  if (auto e = UnpackInto(b, v)) return Fail(e);
  return v;
}

namespace {

// Questions are read over the ones v already holds (nq counts those in use), so that their strings keep the
// storage of the last message read into v.
Error unpackOver(std::span<const uint8_t> b, MsgView& v, size_t& nq) {
  v.Records.clear();
  if (b.size() < kHeader) return unpackError("header");
  v.ID = get16(b, 0);
  v.Flags = get16(b, 2);
  uint16_t counts[4] = {get16(b, 4), get16(b, 6), get16(b, 8), get16(b, 10)};
  size_t off = kHeader;
  // The header's counts are not used to reserve memory. A message that claims 65535 entries but
  // holds few bytes fails at the first one that is cut short.
  for (uint16_t i = 0; i < counts[0]; ++i) {
    if (nq == v.Questions.size()) v.Questions.emplace_back();
    Question& q = v.Questions[nq++];
    auto next = readName(b, off, &q.Name, &q.Wire);
    if (!next) return next.error();
    off = *next;
    if (off + 4 > b.size()) return unpackError("question");
    q.Type = get16(b, off);
    q.Class = get16(b, off + 2);
    off += 4;
  }
  // s follows the order of Section, and counts is read at s + 1 because its first entry is the
  // number of questions.
  for (int s = 0; s < 3; ++s) {
    for (uint16_t i = 0; i < counts[s + 1]; ++i) {
      RR rr;
      rr.Sec = static_cast<Section>(s);
      rr.Start = off;
      auto next = readName(b, off, nullptr, nullptr);
      if (!next) return next.error();
      off = *next;
      // The fixed part after the owner name is 10 bytes: type 2, class 2, TTL 4 and rdata length
      // 2.
      if (off + 10 > b.size()) return unpackError("rr header");
      rr.Type = get16(b, off);
      rr.Class = get16(b, off + 2);
      rr.TTLOffset = off + 4;
      rr.TTL = get32(b, off + 4);
      rr.RdLength = get16(b, off + 8);
      rr.RdOffset = off + 10;
      // Later code relies on this check when it reads rdata or overwrites TTL bytes through the
      // stored offsets.
      if (rr.RdOffset + rr.RdLength > b.size()) return unpackError("rdata");
      off = rr.End = rr.RdOffset + rr.RdLength;
      v.Records.push_back(rr);
    }
  }
  // Set only once the whole message has been walked. After an error v holds a partial read and its
  // offsets must not be used.
  v.End = off;
  return {};
}

}  // namespace

Error UnpackInto(std::span<const uint8_t> b, MsgView& v) {
  size_t nq = 0;
  Error e = unpackOver(b, v, nq);
  // Runs after an error too. It drops questions left from a longer earlier message: a view that
  // held three and now reads one keeps the first one's storage and loses the other two.
  v.Questions.resize(nq);
  return e;
}

uint16_t MsgID(std::span<const uint8_t> m) { return m.size() < kHeader ? 0 : get16(m, 0); }
void SetMsgID(Msg& m, uint16_t id) {
  if (m.size() >= kHeader) put16(m.data(), id);
}
// Just the four bits in the header; the upper bits of an extended code, which live in an OPT
// record, are not added.
int MsgRcode(std::span<const uint8_t> m) { return m.size() < kHeader ? 0 : m[3] & 0x0f; }
int MsgOpcode(std::span<const uint8_t> m) { return m.size() < kHeader ? 0 : (m[2] >> 3) & 0x0f; }
bool MsgTruncated(std::span<const uint8_t> m) { return m.size() >= kHeader && (get16(m, 2) & kFlagTC); }
bool MsgResponse(std::span<const uint8_t> m) { return m.size() >= kHeader && (get16(m, 2) & kFlagQR); }
void SetMsgRcode(Msg& m, int rcode) {
  if (m.size() < kHeader) return;
  m[2] |= kFlagQR >> 8;
  // The upper half of this byte holds other flags and is kept; rcode is cut to its low four bits.
  m[3] = static_cast<uint8_t>((m[3] & 0xf0) | (rcode & 0x0f));
}

Result<Msg> NewQuery(std::string_view name, uint16_t type) {
  auto& rng = ThreadEngine<std::mt19937>();
  Msg m(kHeader, 0);
  put16(m.data(), static_cast<uint16_t>(rng()));
  put16(m.data() + 2, kFlagRD);
  put16(m.data() + 4, 1);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // Starts at 1 for the closing root byte. example.com adds 8 and 4 and makes 13 bytes on the
  // wire.
  size_t total = 1;
  while (!name.empty()) {
    size_t dot = name.find('.');
    auto label = name.substr(0, dot);
    // Catches an empty label inside the name, as in a..b. An empty name, or one of dots alone,
    // never enters the loop and becomes a query for the root.
    if (label.empty() || label.size() > 63) return Fail(Errorf("dns: bad domain name %q", std::string(name)));
    total += label.size() + 1;
    if (total > 255) return Fail(Error("dns: domain name too long"));
    m.push_back(static_cast<uint8_t>(label.size()));
    m.insert(m.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  }
  m.push_back(0);
  uint8_t tail[4];
  put16(tail, type);
  put16(tail + 2, ClassINET);
  m.insert(m.end(), tail, tail + 4);
  return m;
}

std::string QuestionString(const Question& q) {
  std::string out;
  QuestionStringInto(q, out);
  return out;
}

void QuestionStringInto(const Question& q, std::string& out) {
  // The library's type names, made once per type and thread: the library allocates each one it prints.
  thread_local std::unordered_map<uint16_t, std::string> typeNames;
  auto it = typeNames.find(q.Type);
  if (it == typeNames.end()) it = typeNames.emplace(q.Type, TypeName(q.Type)).first;
  // Gives, for example, ;example.com. then a tab, IN, a tab and A. The name keeps the letter case
  // it arrived with, so spellings that differ in case give different strings.
  out.assign(";");
  out.append(q.Name);
  out.push_back('\t');
  if (q.Class == ClassINET) {
    out.append("IN");
  } else {
    char cls[16];
    // The longest result, CLASS65535, is 10 characters, so it fits the buffer and n is the length
    // written.
    int n = std::snprintf(cls, sizeof cls, "CLASS%u", unsigned{q.Class});
    out.append(cls, static_cast<size_t>(n));
  }
  out.push_back('\t');
  out.append(it->second);
}

std::string TypeName(uint16_t type) {
  char* s = ldns_rr_type2str(static_cast<ldns_rr_type>(type));
  if (!s) return "TYPE" + std::to_string(type);
  std::string out(s);
  // The library allocates the string with malloc and leaves it to the caller, so it is copied and
  // then released with free.
  std::free(s);
  return out;
}

std::string RcodeName(int rcode) {
  static const char* const names[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED",
                                      "YXDOMAIN", "YXRRSET",  "NXRRSET",  "NOTAUTH",  "NOTZONE"};
  if (rcode >= 0 && rcode < static_cast<int>(std::size(names))) return names[rcode];
  return std::to_string(rcode);
}

bool KnownType(uint16_t type) {
  const ldns_rr_descriptor* d = ldns_rr_descript(type);
  // For a number it does not know the library returns a fallback descriptor instead of null, so
  // the descriptor's own type has to match.
  return d && d->_type == type && d->_name != nullptr && type != 0;
}

bool isIPRequest(const Question& q) {
  return q.Class == ClassINET && (q.Type == TypeA || q.Type == TypeCNAME || q.Type == TypeAAAA);
}

std::vector<IP> msgToIP(std::span<const uint8_t> m) {
  std::vector<IP> out;
  auto v = Unpack(m);
  if (!v) return out;
  for (auto& rr : v->Records) {
    if (rr.Sec != Section::Answer || (rr.Type != TypeA && rr.Type != TypeAAAA)) continue;
    // The length of the rdata, not the record type, tells FromBytes which kind of address it gets;
    // other lengths are skipped without failing the message.
    if (rr.RdLength != 4 && rr.RdLength != 16) continue;
    out.push_back(IP::FromBytes(m.data() + rr.RdOffset, rr.RdLength).Unmap());
  }
  return out;
}

// Joins what the HTTPS answers offer into text such as alpn:h2,h3;ipv4hint. The first usable alpn
// and ECH public name win across all records, while the address hints are reported just as
// present. A message that does not parse gives an empty string.
std::string msgToHTTPSRRInfo(std::span<const uint8_t> m) {
  auto v = Unpack(m);
  if (!v) return {};
  std::string alpn, publicName;
  bool haveAlpn = false, havePN = false, v4 = false, v6 = false;
  for (auto& rr : v->Records) {
    if (rr.Sec != Section::Answer || rr.Type != TypeHTTPS) continue;
    forEachSvcParam(m, rr, [&](uint16_t key, std::span<const uint8_t> val) {
      if (key == 1 && !haveAlpn && !val.empty()) {
        std::string list;
        // The value is a row of strings, each behind a length byte: 02 h2 02 h3 becomes h2,h3. A
        // string that is cut short ends the list, and those already read are kept.
        for (size_t i = 0; i < val.size();) {
          size_t n = val[i];
          if (i + 1 + n > val.size()) break;
          if (!list.empty()) list += ',';
          list.append(reinterpret_cast<const char*>(val.data() + i + 1), n);
          i += 1 + n;
        }
        if (!list.empty()) {
          alpn = std::move(list);
          haveAlpn = true;
        }
      } else if (key == 5 && !havePN) {
        auto configs = ech::ParseECHConfigList(val);
        // A list that fails to parse leaves havePN false, so a later record can still supply the
        // name.
        if (configs && !configs->empty()) {
          auto& pn = configs->front().PublicName;
          publicName.assign(pn.begin(), pn.end());
          havePN = true;
        }
      } else if (key == 4 && val.size() >= 4) {
        v4 = true;
      } else if (key == 6 && val.size() >= 16) {
        v6 = true;
      }
    });
  }
  std::vector<std::string> parts;
  if (haveAlpn) parts.push_back("alpn:" + alpn);
  if (havePN) parts.push_back("pn:" + publicName);
  if (v4) parts.push_back("ipv4hint");
  if (v6) parts.push_back("ipv6hint");
  std::string out;
  for (auto& p : parts) {
    if (!out.empty()) out += ';';
    out += p;
  }
  return out;
}

std::string msgToLogString(std::span<const uint8_t> m) {
  auto v = Unpack(m);
  std::string type;
  uint16_t qtype = 0;
  if (v && !v->Questions.empty()) {
    qtype = v->Questions.front().Type;
    type = TypeName(qtype);
  }
  // HTTPS questions show their service parameters, others the addresses found in the answer. A
  // message that does not parse logs as empty brackets with no type.
  if (qtype == TypeHTTPS) return "[" + msgToHTTPSRRInfo(m) + "] " + type;
  std::string ips = "[";
  for (auto& ip : msgToIP(m)) {
    // The string already holds the opening bracket, so a size above 1 means an address has been
    // written and a space is due.
    if (ips.size() > 1) ips += ' ';
    ips += ip.String();
  }
  return ips + "] " + type;
}

std::vector<uint8_t> msgToECH(std::span<const uint8_t> m) {
  auto v = Unpack(m);
  if (!v) return {};
  for (auto& rr : v->Records) {
    if (rr.Sec != Section::Answer || rr.Type != TypeHTTPS) continue;
    std::vector<uint8_t> found;
    bool have = false;
    forEachSvcParam(m, rr, [&](uint16_t key, std::span<const uint8_t> val) {
      if (key == 5 && !have) {
        // The bytes are handed out as they stand, without parsing them as msgToHTTPSRRInfo does.
        found.assign(val.begin(), val.end());
        have = true;
      }
    });
    // Tests the flag and not the bytes, so a parameter of zero length also ends the search.
    if (have) return found;
  }
  return {};
}

void setMsgTTL(Msg& m, uint32_t ttl) {
  auto v = Unpack(m);
  if (!v) return;
  for (auto& rr : v->Records) {
    // An OPT record uses its TTL field for the extended response code, version and flags, which
    // must not be overwritten. Writing four bytes in place moves nothing, so the remaining offsets
    // stay right.
    if (rr.Type != TypeOPT) put32(m.data() + rr.TTLOffset, ttl);
  }
}

void updateMsgTTL(Msg& m, uint32_t secondsLeft) {
  auto v = Unpack(m);
  if (!v) return;
  // Each section is shifted by its own smallest TTL: with minimums of 60 in the answer and 900 in
  // the authority section and 20 seconds left, both minimums become 20.
  for (Section s : {Section::Answer, Section::Authority, Section::Additional}) {
    std::vector<const RR*> recs;
    for (auto& rr : v->Records) {
      if (rr.Sec == s && rr.Type != TypeOPT) recs.push_back(&rr);
    }
    updateTTL(m, recs, secondsLeft);
  }
}

uint32_t minimalTTL(const std::vector<RR>& records) {
  bool any = false;
  uint32_t min = 0;
  for (auto& rr : records) {
    if (rr.Type == TypeOPT) continue;
    // The flag is needed because min starts at 0, and no TTL could ever fall below that.
    if (!any || rr.TTL < min) min = rr.TTL;
    any = true;
  }
  return min;
}

uint16_t EdnsUDPSize(std::span<const uint8_t> m) {
  auto v = Unpack(m);
  if (!v) return 0;
  for (auto& rr : v->Records) {
    // An OPT record carries the sender's UDP payload size in its class field.
    if (rr.Sec == Section::Additional && rr.Type == TypeOPT) return rr.Class;
  }
  return 0;
}

Msg WithoutOPT(std::span<const uint8_t> m, const MsgView& v) {
  // v must come from a successful unpack of these same bytes. Whatever follows the last record is
  // left out of the copy.
  Msg out(m.begin(), m.begin() + static_cast<ptrdiff_t>(v.End));
  // Erased from the back, so that earlier offsets stay right. Nothing points into an OPT record: its owner is
  // the root, never a compression target worth taking.
  uint16_t removed = 0;
  for (auto it = v.Records.rbegin(); it != v.Records.rend(); ++it) {
    if (it->Sec != Section::Additional || it->Type != TypeOPT) continue;
    out.erase(out.begin() + static_cast<ptrdiff_t>(it->Start), out.begin() + static_cast<ptrdiff_t>(it->End));
    ++removed;
  }
  // Offset 10 holds the count of additional records, which has to match what is left or the result
  // would no longer parse.
  if (removed) put16(out.data() + 10, static_cast<uint16_t>(get16(out, 10) - removed));
  return out;
}

bool setEdns0Subnet(Msg& m, const Prefix& prefix, bool override) {
  auto v = Unpack(m);
  if (!v || !prefix.IsValid()) return false;
  const RR* opt = nullptr;
  for (auto& rr : v->Records) {
    if (rr.Sec == Section::Additional && rr.Type == TypeOPT) {
      opt = &rr;
      break;
    }
  }
  // Rewriting an OPT record in the middle would move names that later records may point to; senders put it
  // last, and a message that does not is sent unchanged.
  if (opt && opt != &v->Records.back()) return false;
  // The options of the OPT record, and where the subnet option sits among them.
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> options;
  int subnet = -1;
  if (opt) {
    size_t off = opt->RdOffset, end = opt->RdOffset + opt->RdLength;
    while (off + 4 <= end) {
      uint16_t code = get16(m, off), len = get16(m, off + 2);
      if (off + 4 + len > end) break;
      if (code == kOptionSubnet && subnet < 0) subnet = static_cast<int>(options.size());
      options.emplace_back(code, std::vector<uint8_t>(m.begin() + static_cast<ptrdiff_t>(off + 4),
                                                      m.begin() + static_cast<ptrdiff_t>(off + 4 + len)));
      off += 4 + len;
    }
  }
  if (subnet >= 0 && !override) return false;

  uint8_t scope = 0;
  // An existing option keeps its scope byte, the fourth one; a new option, or one too short to
  // have it, gets 0.
  if (subnet >= 0 && options[static_cast<size_t>(subnet)].second.size() >= 4) {
    scope = options[static_cast<size_t>(subnet)].second[3];
  }
  // Host bits are cleared first, because the last address byte sent may be only partly covered by
  // the prefix.
  Prefix p = prefix.Masked();
  const IP& a = p.Addr();
  std::vector<uint8_t> data(4);
  put16(data.data(), a.Is4() ? 1 : 2);
  data[2] = static_cast<uint8_t>(p.Bits());
  data[3] = scope;
  // Rounds up to whole bytes: 24 bits need 3, 20 bits also 3, and 0 bits send no address at all.
  size_t n = static_cast<size_t>((p.Bits() + 7) / 8);
  data.insert(data.end(), a.data(), a.data() + n);
  if (subnet >= 0) {
    // Replaced at its own index, so the other options keep their order and contents.
    options[static_cast<size_t>(subnet)].second = std::move(data);
  } else {
    options.emplace_back(kOptionSubnet, std::move(data));
  }

  std::vector<uint8_t> rdata;
  for (auto& [code, d] : options) {
    uint8_t h[4];
    put16(h, code);
    put16(h + 2, static_cast<uint16_t>(d.size()));
    rdata.insert(rdata.end(), h, h + 4);
    rdata.insert(rdata.end(), d.begin(), d.end());
  }
  uint8_t len[2];
  put16(len, static_cast<uint16_t>(rdata.size()));
  if (opt) {
    // Copies up to the 2-byte rdata length, which sits just before the rdata and is written anew.
    // The record's class and TTL fields stay as they were, and the additional count does not
    // change.
    Msg out(m.begin(), m.begin() + static_cast<ptrdiff_t>(opt->RdOffset - 2));
    out.insert(out.end(), len, len + 2);
    out.insert(out.end(), rdata.begin(), rdata.end());
    out.insert(out.end(), m.begin() + static_cast<ptrdiff_t>(opt->End), m.end());
    m = std::move(out);
  } else {
    // Cuts off bytes after the last record; otherwise the new record would not start where a
    // reader looks for it.
    m.resize(v->End);
    const uint8_t head[9] = {0, 0, TypeOPT, 0, 0, 0, 0, 0, 0};  // root owner, type OPT, class, TTL zero
    m.insert(m.end(), head, head + 9);
    m.insert(m.end(), len, len + 2);
    m.insert(m.end(), rdata.begin(), rdata.end());
    put16(m.data() + 10, static_cast<uint16_t>(get16(m, 10) + 1));
  }
  return true;
}

namespace {

void emptyAnswerOver(std::span<const uint8_t> query, const MsgView* qv, Msg& r) {
  // The reply is cleared before the query is read, so query must not point into r.
  r.assign(kHeader, 0);
  uint16_t qflags = query.size() >= kHeader ? get16(query, 2) : 0;
  // 0x7800 covers the four opcode bits, which the reply repeats.
  uint16_t flags = kFlagQR | kFlagAA | kFlagRA | (qflags & 0x7800);
  // Only for opcode 0, the standard query. A query with just RD set, 0x0100, gets the flags
  // 0x8580.
  if (((qflags >> 11) & 0x0f) == 0) flags |= qflags & (kFlagRD | kFlagCD);
  put16(r.data(), MsgID(query));
  put16(r.data() + 2, flags);
  if (qv && !qv->Questions.empty()) {
    auto& q = qv->Questions.front();
    put16(r.data() + 4, 1);
    // Wire is uncompressed and includes its closing zero byte, so it can be placed here whatever
    // form the name had in the query.
    r.insert(r.end(), q.Wire.begin(), q.Wire.end());
    uint8_t tail[4];
    put16(tail, q.Type);
    put16(tail + 2, q.Class);
    r.insert(r.end(), tail, tail + 4);
  }
}

}  // namespace

Msg handleMsgWithEmptyAnswer(std::span<const uint8_t> query) {
  Msg r;
  auto v = Unpack(query);
  // A query that does not parse gets a bare header with its id and no question; one shorter than a
  // header gets id 0.
  emptyAnswerOver(query, v ? &*v : nullptr, r);
  return r;
}

void emptyAnswerInto(std::span<const uint8_t> query, const MsgView& qv, Msg& out) { emptyAnswerOver(query, &qv, out); }

Result<Msg> RemoveTypes(std::span<const uint8_t> m, const std::set<uint16_t>& types) {
  // Owns the parsed packet, so every return below frees it together with the record lists attached
  // to it.
  ldnsPkt pkt;
  ldns_status st = ldns_wire2pkt(&pkt.p, m.data(), m.size());
  if (st != LDNS_STATUS_OK) return Fail(Errorf("dns: unpack: %s", ldns_get_errorstr_by_id(st)));
  auto filter = [&](ldns_rr_list* (*get)(const ldns_pkt*), void (*set)(ldns_pkt*, ldns_rr_list*),
                    ldns_pkt_section sec) {
    ldns_rr_list* list = get(pkt.p);
    if (!list) return true;
    ldns_rr_list* kept = ldns_rr_list_new();
    if (!kept) return false;
    for (size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
      ldns_rr* rr = ldns_rr_list_rr(list, i);
      if (types.contains(static_cast<uint16_t>(ldns_rr_get_type(rr)))) {
        ldns_rr_free(rr);
      } else {
        ldns_rr_list_push_rr(kept, rr);
      }
    }
    ldns_rr_list_free(list);  // the records now belong to kept or are freed
    set(pkt.p, kept);
    // The library packs the header from these counts and not from the lists, so they must be
    // updated together.
    ldns_pkt_set_section_count(pkt.p, sec, static_cast<uint16_t>(ldns_rr_list_rr_count(kept)));
    return true;
  };
  if (!filter(ldns_pkt_answer, ldns_pkt_set_answer, LDNS_SECTION_ANSWER) ||
      !filter(ldns_pkt_authority, ldns_pkt_set_authority, LDNS_SECTION_AUTHORITY) ||
      !filter(ldns_pkt_additional, ldns_pkt_set_additional, LDNS_SECTION_ADDITIONAL)) {
    return Fail(Error("dns: out of memory"));
  }
  uint8_t* wire = nullptr;
  size_t size = 0;
  st = ldns_pkt2wire(&wire, pkt.p, &size);
  if (st != LDNS_STATUS_OK) return Fail(Errorf("dns: pack: %s", ldns_get_errorstr_by_id(st)));
  // The library's buffer is malloc memory, so it is copied into the result and then freed.
  Msg out(wire, wire + size);
  std::free(wire);
  return out;
}

}  // namespace korvel::dns
