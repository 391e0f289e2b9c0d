/*
 * Encodes and parses the small HTTP/3 units that the session handles itself, working on byte
 * buffers without I/O or shared state. Everything rests on AppendVarint and ReadVarint; the larger
 * readers chain varint reads and advance an offset. ReadControlHead and ReadCapsule tell input
 * that is still incomplete, with no error and nothing consumed, from input that is wrong, so a
 * caller can add bytes and call again from the start. Parsed datagram and capsule payloads are
 * views into the caller's buffer and must not outlive it.
 */
#include "korvel/transport/http3/frames.h"

#include <algorithm>

namespace korvel::http3 {

namespace {
constexpr uint64_t kFrameSettings = 0x04;
constexpr uint64_t kStreamControl = 0x00;
// Two bits of the first byte hold the length, which leaves 62 for the value.
constexpr uint64_t kVarintMax = (uint64_t(1) << 62) - 1;
}  // namespace

std::optional<uint64_t> Lookup(const std::vector<Setting>& settings, uint64_t id) {
  for (auto& s : settings)
    if (s.id == id) return s.value;
  return std::nullopt;
}

// Picks the shortest form and clamps anything above kVarintMax. 300 becomes 0x41 0x2c: the 0x40
// marks two bytes and the remaining 14 bits hold the value.
void AppendVarint(Bytes& out, uint64_t v) {
  v = std::min(v, kVarintMax);
  if (v < 64) {
    out.push_back(uint8_t(v));
  } else if (v < 16384) {
    out.push_back(uint8_t(0x40 | (v >> 8)));
    out.push_back(uint8_t(v));
  } else if (v < (uint64_t(1) << 30)) {
    for (int i = 3; i >= 0; --i) out.push_back(uint8_t((v >> (8 * i)) | (i == 3 ? 0x80 : 0)));
  } else {
    for (int i = 7; i >= 0; --i) out.push_back(uint8_t((v >> (8 * i)) | (i == 7 ? 0xc0 : 0)));
  }
}

std::optional<Varint> ReadVarint(View data) {
  if (data.empty()) return std::nullopt;
  size_t n = VarintLen(data[0]);
  if (data.size() < n) return std::nullopt;
  // The mask drops the length bits: 0x41 0x2c starts with v = 1 and ends with 1 * 256 + 44 = 300.
  // Longer forms than needed are accepted.
  uint64_t v = data[0] & 0x3f;
  for (size_t i = 1; i < n; ++i) v = (v << 8) | data[i];
  return Varint{v, n};
}

ControlHead ReadControlHead(View data, size_t maxFrame) {
  ControlHead h;
  auto type = ReadVarint(data);
  if (!type) return h;
  if (type->value != kStreamControl) {
    h.err = Error("http3: not a control stream");
    return h;
  }
  size_t off = type->len;
  auto ft = ReadVarint(data.subspan(off));
  if (!ft) return h;
  if (ft->value != kFrameSettings) {
    h.err = Error("http3: the control stream does not open with SETTINGS");
    return h;
  }
  off += ft->len;
  auto fl = ReadVarint(data.subspan(off));
  if (!fl) return h;
  off += fl->len;
  // Tested before waiting for the body, so an oversized frame fails as soon as its length is
  // known.
  if (fl->value > maxFrame) {
    h.err = Error("http3: SETTINGS frame too large");
    return h;
  }
  // off never exceeds data.size(), because each varint was read whole from data, so the
  // subtraction cannot wrap.
  if (data.size() - off < fl->value) return h;
  View body = data.subspan(off, size_t(fl->value));
  size_t p = 0;
  while (p < body.size()) {
    auto id = ReadVarint(body.subspan(p));
    if (!id) break;
    auto val = ReadVarint(body.subspan(p + id->len));
    if (!val) {
      // An identifier without its value moves p past the end, so the test after the loop reports a
      // malformed frame. An identifier cut short leaves p before the end, with the same result.
      p = body.size() + 1;
      break;
    }
    p += id->len + val->len;
    if (Lookup(h.settings, id->value)) {
      h.err = Error("http3: a setting is repeated");
      return h;
    }
    h.settings.push_back({id->value, val->value});
  }
  if (p != body.size()) {
    h.err = Error("http3: malformed SETTINGS frame");
    h.settings.clear();
    return h;
  }
  h.done = true;
  h.consumed = off + body.size();
  return h;
}

Result<Bytes> SpliceSettings(View head, const std::vector<Setting>& extra) {
  auto h = ReadControlHead(head, SIZE_MAX);
  if (h.err) return Fail(h.err);
  if (!h.done) return Fail("http3: incomplete control stream head");
  auto settings = h.settings;
  for (auto& e : extra) {
    // The search includes entries added by earlier rounds, so when extra repeats an id its last
    // value wins.
    auto it = std::find_if(settings.begin(), settings.end(), [&](const Setting& s) { return s.id == e.id; });
    if (it != settings.end()) it->value = e.value;
    else settings.push_back(e);
  }
  Bytes body;
  for (auto& s : settings) {
    AppendVarint(body, s.id);
    AppendVarint(body, s.value);
  }
  Bytes out;
  AppendVarint(out, kStreamControl);
  AppendVarint(out, kFrameSettings);
  // The frame length is computed anew, since replaced or added settings change the body's size.
  AppendVarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  out.insert(out.end(), head.begin() + h.consumed, head.end());
  return out;
}

Bytes PackDatagram(uint64_t streamID, View payload) {
  Bytes out;
  // Client-opened bidirectional streams have IDs divisible by 4, so stream 8 is sent as 2 and
  // ParseDatagram restores it without loss.
  AppendVarint(out, streamID / 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<Datagram> ParseDatagram(View d) {
  auto q = ReadVarint(d);
  if (!q) return Fail("http3: truncated datagram");
  // A quarter stream ID past the largest client bidirectional stream cannot name a request stream.
  if (q->value > (kVarintMax >> 2)) return Fail("http3: datagram quarter stream ID out of range");
  return Datagram{q->value * 4, d.subspan(q->len)};
}

void AppendCapsule(Bytes& out, uint64_t type, View value) {
  AppendVarint(out, type);
  AppendVarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

CapsuleRead ReadCapsule(View data, size_t maxValue) {
  CapsuleRead r;
  auto t = ReadVarint(data);
  if (!t) return r;
  auto l = ReadVarint(data.subspan(t->len));
  if (!l) return r;
  // The limit applies before the value has arrived, so the caller need not buffer an oversized
  // capsule to see it refused.
  if (l->value > maxValue) {
    r.err = Error("http3: capsule too large");
    return r;
  }
  size_t off = t->len + l->len;
  if (data.size() - off < l->value) return r;
  r.capsule = {t->value, data.subspan(off, size_t(l->value))};
  // Type 0 with a 5-byte value takes 1 + 1 + 5 = 7 bytes, the amount to drop before reading the
  // next capsule.
  r.consumed = off + size_t(l->value);
  return r;
}

}  // namespace korvel::http3
