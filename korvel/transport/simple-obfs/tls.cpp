/*
 * Builds and takes apart a stream shaped like a TLS 1.2 session, without encrypting anything. The
 * first piece in each direction travels inside a handshake template, the client's in the session
 * ticket of its ClientHello and the server's in a handshake record behind its ServerHello; later
 * pieces become application-data records. Both ends share the writing and the record reader, and
 * differ in their template and in what their first reads skip. The readers do not parse the
 * handshake but skip fixed byte counts, so the templates and the skip constants must change
 * together.
 */
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "korvel/common/pool/pool.h"
#include "korvel/ntp/time.h"
#include "korvel/transport/simple-obfs/obfs.h"

namespace korvel::obfs {
namespace {

// The 28 suites take 56 bytes, which the literal lengths in makeClientHelloMsg and kTicketOffset
// include: adding or removing one shifts them all.
constexpr uint16_t kCipherSuites[] = {0xC02C, 0xC030, 0x009F, 0xCCA9, 0xCCA8, 0xCCAA, 0xC02B, 0xC02F, 0x009E, 0xC024,
                                      0xC028, 0x006B, 0xC023, 0xC027, 0x0067, 0xC00A, 0xC014, 0x0039, 0xC009, 0xC013,
                                      0x0033, 0x009D, 0x009C, 0x003D, 0x003C, 0x0035, 0x002F, 0x00FF};
// Fifteen entries make 30 bytes, the 0x1E written ahead of them; the extension length 0x20 adds
// the two bytes of that list length.
constexpr uint16_t kSignatureAlgorithms[] = {0x0601, 0x0602, 0x0603, 0x0501, 0x0502, 0x0503, 0x0401, 0x0402,
                                             0x0403, 0x0301, 0x0302, 0x0303, 0x0201, 0x0202, 0x0203};

// Everything of the ClientHello before the session ticket's data, and what the server skips to reach it.
constexpr size_t kTicketOffset = 140;
// The ServerHello record, the ChangeCipherSpec record and the type and version of the first data record.
constexpr size_t kServerHelloSkip = 105;
// The server-name extension's type, its two lengths and the name type, in front of the name's length.
constexpr size_t kServerNameSkip = 7;
// The four fixed extensions behind the server name.
constexpr size_t kFixedExtensions = 66;
// Type and version of an application-data record.
constexpr size_t kRecordHead = 3;

// Keeps the low 16 bits, so a larger value would be cut silently. Write holds payload pieces to
// kMaxRecord, which leaves ample room for the template around them.
void u16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void random(std::vector<uint8_t>& out, size_t n) {
  const size_t at = out.size();
  out.resize(at + n);
  RAND_bytes(out.data() + at, static_cast<int>(n));
}
void append(std::vector<uint8_t>& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

uint32_t unixSeconds(std::chrono::system_clock::time_point t) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

std::vector<uint8_t> makeClientHelloMsg(std::span<const uint8_t> data, std::string_view server) {
  const size_t d = data.size(), s = server.size();
  std::vector<uint8_t> out;
  out.reserve(217 + d + s);
  out.insert(out.end(), {0x16, 0x03, 0x01});
  // The nested lengths each count what follows them. With 100 bytes of data and an 8-byte name,
  // the record says 320, the handshake message 316 and the extensions 187, for 325 bytes in total.
  u16(out, 212 + d + s);
  // The zero is the top byte of the three-byte handshake length; the next two bytes complete it.
  out.insert(out.end(), {0x01, 0x00});
  u16(out, 208 + d + s);
  out.insert(out.end(), {0x03, 0x03});
  u32(out, unixSeconds(ntp::Now()));
  random(out, 28);
  out.push_back(32);
  random(out, 32);
  u16(out, sizeof kCipherSuites);
  for (auto c : kCipherSuites) u16(out, c);
  out.insert(out.end(), {0x01, 0x00});
  u16(out, 79 + d + s);
  // The ticket comes first among the extensions so that its length stands at byte 140 whatever the
  // name is. The server counts on this to find the payload without parsing.
  out.insert(out.end(), {0x00, 0x23});
  u16(out, d);
  append(out, data);
  out.insert(out.end(), {0x00, 0x00});
  // Each length includes the fields inside it: a name of 8 bytes gives 13 for the extension, 11
  // for the list and 8 for the name.
  u16(out, s + 5);
  u16(out, s + 3);
  out.push_back(0x00);
  u16(out, s);
  append(out, std::span(reinterpret_cast<const uint8_t*>(server.data()), s));
  // From here to the end are 8 + 14 + 36 + 4 + 4 = 66 bytes, the kFixedExtensions that the server
  // discards.
  out.insert(out.end(), {0x00, 0x0B, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02});
  out.insert(out.end(), {0x00, 0x0A, 0x00, 0x0A, 0x00, 0x08, 0x00, 0x1D, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18});
  out.insert(out.end(), {0x00, 0x0D, 0x00, 0x20, 0x00, 0x1E});
  for (auto a : kSignatureAlgorithms) u16(out, a);
  out.insert(out.end(), {0x00, 0x16, 0x00, 0x00});
  out.insert(out.end(), {0x00, 0x17, 0x00, 0x00});
  return out;
}

std::vector<uint8_t> makeServerHello(std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  out.reserve(107 + data.size());
  // The record length 0x5B is 91 and the message length 0x57 is 87, the difference being the
  // four-byte message header. The record thus takes 96 bytes, the ChangeCipherSpec 6 and the next
  // type and version 3, together the 105 the client skips.
  out.insert(out.end(), {0x16, 0x03, 0x01, 0x00, 0x5B, 0x02, 0x00, 0x00, 0x57, 0x03, 0x03});
  u32(out, unixSeconds(std::chrono::system_clock::now()));
  random(out, 28);
  out.push_back(32);
  random(out, 32);
  out.insert(out.end(), {0xCC, 0xA8, 0x00, 0x00, 0x00});
  out.insert(out.end(), {0xFF, 0x01, 0x00, 0x01, 0x00});
  out.insert(out.end(), {0x00, 0x17, 0x00, 0x00});
  out.insert(out.end(), {0x00, 0x0B, 0x00, 0x02, 0x01, 0x00});
  out.insert(out.end(), {0x14, 0x03, 0x03, 0x00, 0x01, 0x01});
  out.insert(out.end(), {0x16, 0x03, 0x03});
  u16(out, data.size());
  append(out, data);
  return out;
}

net::Task<Result<size_t>> TLSObfsBase::Write(std::span<const std::byte> b) {
  auto self = shared_from_this();
  size_t done = 0;
  while (done < b.size()) {
    // A write of 40000 bytes becomes pieces of 16384, 16384 and 7232. An empty write sends nothing
    // and leaves the handshake to the next one. On an error, earlier pieces may already have been
    // sent.
    const auto piece = b.subspan(done, std::min(kMaxRecord, b.size() - done));
    auto r = co_await write(piece);
    if (!r) co_return Fail(r.error());
    done += piece.size();
  }
  co_return b.size();
}

net::Task<Result<size_t>> TLSObfsBase::write(std::span<const std::byte> piece) {
  const auto p = std::span(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
  if (firstWrite_) {
    // Cleared before the coroutine can suspend, so the handshake is attempted once, even if
    // sending it fails.
    firstWrite_ = false;
    auto hello = first(p);
    if (auto e = co_await net::WriteFull(*c_, std::span<const uint8_t>(hello))) co_return Fail(e);
    co_return piece.size();
  }
  auto rec = pool::Get(static_cast<ptrdiff_t>(5 + piece.size()));
  auto* o = reinterpret_cast<uint8_t*>(rec.data());
  o[0] = 0x17;
  o[1] = 0x03;
  o[2] = 0x03;
  // The length is big-endian: 1000 bytes give 0x03 and 0xE8.
  o[3] = static_cast<uint8_t>(piece.size() >> 8);
  o[4] = static_cast<uint8_t>(piece.size());
  std::memcpy(o + 5, piece.data(), piece.size());
  if (auto e = co_await net::WriteFull(*c_, rec.Bytes())) co_return Fail(e);
  co_return piece.size();
}

net::Task<Error> TLSObfsBase::discard(size_t n) {
  // Reads exactly n bytes in steps that bound the scratch buffer: 10000 goes as 4096, 4096 and
  // 1808. A failure leaves the stream somewhere inside the skipped part.
  while (n > 0) {
    const size_t step = std::min<size_t>(n, 4096);
    auto scratch = pool::Get(static_cast<ptrdiff_t>(step));
    if (auto e = co_await net::ReadFull(*c_, scratch.Bytes())) co_return e;
    n -= step;
  }
  co_return Error();
}

// Continues a record whose length was already read. It waits until b is full or the record is used
// up, and does not run into the next header.
net::Task<Result<size_t>> TLSObfsBase::drain(std::span<std::byte> b) {
  const size_t n = std::min(remain_, b.size());
  if (auto e = co_await net::ReadFull(*c_, b.first(n))) co_return Fail(e);
  remain_ -= n;
  co_return n;
}

// The stream must stand n bytes before a two-byte length, with no record data pending; otherwise
// payload would be taken for a length.
net::Task<Result<size_t>> TLSObfsBase::readRecord(std::span<std::byte> b, size_t n) {
  for (;;) {
    if (auto e = co_await discard(n)) co_return Fail(e);
    uint8_t len[2];
    if (auto e = co_await net::ReadFull(*c_, std::span(len))) co_return Fail(e);
    const size_t l = size_t{len[0]} << 8 | len[1];
    // An empty record carries nothing: the next one does.
    if (l == 0) {
      n = kRecordHead;
      continue;
    }
    // When b is too small, one read returns whatever has arrived and remain_ keeps the rest: a
    // record of 1000 with room for 400 and 300 received leaves 700 for drain. When the record
    // fits, the call waits for all of it.
    if (b.size() < l) {
      auto r = co_await c_->Read(b);
      if (!r) co_return Fail(r.error());
      remain_ = l - *r;
      co_return *r;
    }
    if (auto e = co_await net::ReadFull(*c_, b.first(l))) co_return Fail(e);
    co_return l;
  }
}

net::Task<Result<size_t>> TLSObfs::Read(std::span<std::byte> b) {
  auto self = shared_from_this();
  // Must come first: while data of a record is pending, the next bytes are payload and not a
  // header.
  if (remain_ > 0) co_return co_await drain(b);
  if (firstResponse_) {
    firstResponse_ = false;
    co_return co_await readRecord(b, kServerHelloSkip);
  }
  co_return co_await readRecord(b, kRecordHead);
}

net::Task<Result<size_t>> TLSObfsServer::Read(std::span<std::byte> b) {
  auto self = shared_from_this();
  if (remain_ > 0) co_return co_await drain(b);
  if (readFirst_) {
    readFirst_ = false;
    co_return co_await readRecord(b, kTicketOffset);
  }
  // Reached once the ticket's data has been drained, however many reads that took. The tail of the
  // hello is skipped now, not earlier, because it lies behind that data on the wire.
  if (!sessionTicketDone_) {
    sessionTicketDone_ = true;
    // The rest of the ClientHello: the server name (skipped by its own length, however long) and the fixed
    // extensions.
    if (auto e = co_await discard(kServerNameSkip)) co_return Fail(e);
    uint8_t len[2];
    if (auto e = co_await net::ReadFull(*c_, std::span(len))) co_return Fail(e);
    const size_t name = static_cast<size_t>(len[0]) << 8 | len[1];
    // For an 8-byte name this drops 74 bytes, after which the stream stands at the first
    // application-data record.
    if (auto e = co_await discard(name + kFixedExtensions)) co_return Fail(e);
  }
  co_return co_await readRecord(b, kRecordHead);
}

}  // namespace korvel::obfs
