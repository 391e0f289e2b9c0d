/*
 * Wraps a connection in padded frames while it watches the early buffers for an inner TLS
 * handshake, then drops the framing and, where the cipher suite allows, moves onto the raw
 * connection beneath the outer layer. NewConn finds that layer. Writes pass through filter,
 * ReshapeBuffer and ApplyPadding until a piece carries an end or direct command; reads parse the
 * same frames in readFramed. Both directions feed one TrafficState under mu_, so a server hello
 * read on one side decides the commands written on the other. Each direction leaves framing on its
 * own.
 */
#include "korvel/transport/vless/vision/vision.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "korvel/common/utils/uuid.h"
#include "korvel/log/log.h"

namespace korvel::vision {
namespace {

constexpr uint8_t kServerHandshakeStart[] = {0x16, 0x03, 0x03};
constexpr uint8_t kClientHandshakeStart[] = {0x16, 0x03};
constexpr uint8_t kTLS13SupportedVersions[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
constexpr uint8_t kApplicationDataStart[] = {0x17, 0x03, 0x03};
constexpr size_t npos = static_cast<size_t>(-1);

size_t find(std::span<const uint8_t> b, std::span<const uint8_t> pat) {
  auto it = std::search(b.begin(), b.end(), pat.begin(), pat.end());
  return it == b.end() ? npos : static_cast<size_t>(it - b.begin());
}
size_t rfind(std::span<const uint8_t> b, std::span<const uint8_t> pat) {
  auto it = std::find_end(b.begin(), b.end(), pat.begin(), pat.end());
  return it == b.end() ? npos : static_cast<size_t>(it - b.begin());
}
uint16_t be16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
bool startsWith(std::span<const uint8_t> b, std::span<const uint8_t> pat) {
  return b.size() >= pat.size() && std::equal(pat.begin(), pat.end(), b.begin());
}
std::span<const uint8_t> u8(std::span<const std::byte> b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}

// Uniform in [0, n).
size_t randIntn(size_t n) {
  uint32_t r;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  return r % n;
}

// The null test has to come first, because typeid on a dereferenced null pointer to a polymorphic
// type throws std::bad_typeid.
template <class T>
std::string typeName(const T* p) {
  return p ? typeid(*p).name() : "<nil>";
}

}  // namespace

std::string_view CipherSuiteName(uint16_t suite) {
  switch (suite) {
    case 0x1301: return "TLS_AES_128_GCM_SHA256";
    case 0x1302: return "TLS_AES_256_GCM_SHA384";
    case 0x1303: return "TLS_CHACHA20_POLY1305_SHA256";
    case 0x1304: return "TLS_AES_128_CCM_SHA256";
    case 0x1305: return "TLS_AES_128_CCM_8_SHA256";
    default: return "";
  }
}

// An unlisted suite has an empty name and is refused, which covers a cipher still at 0 because no
// hello was long enough to read it. 0x1301 passes; 0x1305 has a name but is excluded.
bool AllowsDirect(uint16_t suite) { return !CipherSuiteName(suite).empty() && suite != 0x1305; }

// Allocated once and never freed, so the reference stays valid even while other statics are
// destroyed at exit.
const Error& ErrNoOuterLayer() {
  static const Error& e = *new Error("failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty");
  return e;
}
const Error& ErrOuterNotTLS13() {
  static const Error& e = *new Error("XTLS Vision based on TLS 1.3 outer connection");
  return e;
}

// Each call spends one unit of packetsToFilter. A server hello is followed across calls through
// remainingServerHello until the TLS 1.3 version bytes turn up or the record runs out; both
// outcomes set the budget to 0. Conn::filter holds the lock meanwhile.
void TrafficState::FilterTLS(std::span<const uint8_t> b) {
  --packetsToFilter;
  // The client pattern 16 03 is a prefix of this one, so the longer pattern must be tried first;
  // the shorter then catches records such as 16 03 01.
  size_t i = find(b, kServerHandshakeStart);
  size_t at = 0;
  if (i != npos) {
    at = i;
    if (b.size() > i + 5) {
      if (startsWith(b, kServerHandshakeStart)) isTLS = true;
      if (b[5] == 2) {  // server hello
        // The length field leaves out the 5-byte record header, so it is added back: a field of 00
        // 7a (122) gives 127 bytes to follow from the record's start.
        remainingServerHello = static_cast<uint16_t>(be16(b, i + 3) + 5);
        isTLS12orAbove = true;
        if (b.size() - i >= 79 && remainingServerHello >= 79) {
          // Offset 43 is 5 bytes of record header, 4 of handshake header, 2 of version and 32 of
          // random. With a 32-byte session id the suite sits at i + 76, and the next test asks for
          // the 78 bytes that reach its end.
          size_t s = b[i + 43];
          if (b.size() >= i + s + 46) cipher = be16(b, i + 44 + s);
        }
      }
    }
  } else if (size_t j = find(b, kClientHandshakeStart); j != npos) {
    at = j;
    if (b.size() > j + 5 && b[j + 5] == 1) isTLS = true;  // client hello
  }
  if (remainingServerHello > 0) {
    size_t s = std::min(at, b.size());
    size_t e = s + remainingServerHello;
    // A hello may span buffers: with 127 bytes due and 100 present, these 100 are searched and 27
    // are left for the next call.
    if (e > b.size()) {
      remainingServerHello = static_cast<uint16_t>(remainingServerHello - (b.size() - s));
      e = b.size();
    } else {
      remainingServerHello = 0;
    }
    if (find(b.subspan(s, e - s), kTLS13SupportedVersions) != npos) {
      // TLS 1.3 alone is not enough for the direct switch; with a refused suite writeFramed ends
      // the framing but stays on the outer layer.
      enableXTLS = AllowsDirect(cipher);
      log::Debugln("XTLS Vision found TLS 1.3, packetLength=%d\xef\xbc\x8c CipherSuite=%s", b.size(),
                   std::string(CipherSuiteName(cipher)));
      packetsToFilter = 0;
      return;
    }
    if (remainingServerHello == 0) {
      log::Debugln("XTLS Vision found TLS 1.2, packetLength=%d", b.size());
      packetsToFilter = 0;
      return;
    }
    log::Debugln("XTLS Vision found inconclusive server hello, packetLength=%d, remainingServerHelloBytes=%d",
                 b.size(), remainingServerHello);
  }
  if (packetsToFilter <= 0) log::Debugln("XTLS Vision stop filtering");
}

// Long padding brings content and padding together to 900 to 1399 bytes, so 100 bytes of content
// get 800 to 1299. Short padding is 0 to 255. The early return also keeps the unsigned 900 - c
// from wrapping.
size_t PaddingLength(size_t c, bool longPadding) {
  if (c >= 900) return 0;
  return longPadding ? 900 - c + randIntn(500) : randIntn(256);
}

// The length fields have two bytes, so content must stay within 65535; the pieces from
// ReshapeBuffer are at most 8171.
std::vector<std::byte> ApplyPadding(std::span<const std::byte> content, uint8_t command,
                                    std::optional<UserID>& pendingID, bool longPadding) {
  size_t padding = PaddingLength(content.size(), longPadding);
  size_t head = (pendingID ? 16 : 0) + 5;
  std::vector<std::byte> out(head + content.size() + padding);  // the padding stays zero
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  if (pendingID) {
    std::memcpy(p, pendingID->data(), 16);
    p += 16;
    // Clears the caller's copy so that one frame alone carries the id; writeFramed stores the
    // cleared value once the write has succeeded.
    pendingID.reset();
  }
  *p++ = command;
  *p++ = static_cast<uint8_t>(content.size() >> 8);
  *p++ = static_cast<uint8_t>(content.size());
  *p++ = static_cast<uint8_t>(padding >> 8);
  *p++ = static_cast<uint8_t>(padding);
  if (!content.empty()) std::memcpy(p, content.data(), content.size());
  log::Debugln("XTLS Vision write padding: command=%d, payloadLen=%d, paddingLen=%d", command, content.size(),
               padding);
  return out;
}

// The pieces are views, so the storage behind b must outlive them. For 10000 bytes whose last 17
// 03 03 is at 6000, they are 6000 and 4000 long; with no match, 4096 and 5904.
std::vector<std::span<const std::byte>> ReshapeBuffer(std::span<const std::byte> b) {
  std::vector<std::span<const std::byte>> out;
  while (b.size() >= kReshapeLimit) {
    size_t p = rfind(u8(b), kApplicationDataStart);
    // Cutting at a record start makes the next piece begin with an application data header, which
    // is what writeFramed tests for when it ends the framing.
    size_t cut = (p != npos && p >= 21 && p <= kReshapeLimit) ? p : 4096;
    out.push_back(b.first(cut));
    b = b.subspan(cut);
  }
  if (!b.empty() || out.empty()) out.push_back(b);
  return out;
}

// reader_ and writer_ do not own their targets; conn_ and netConn_ keep them alive. The id is held
// twice: once to check the peer's first frame, once to be sent and then cleared.
Conn::Conn(net::ConnPtr conn, net::ConnPtr underlying, net::SecureLayer* layer, net::ConnPtr netConn, UserID id)
    : conn_(std::move(conn)),
      underlying_(std::move(underlying)),
      layer_(layer),
      netConn_(std::move(netConn)),
      userUUID_(id),
      reader_(conn_.get()),
      writer_(conn_.get()),
      writeOnceUserUUID_(id) {}

TrafficState Conn::State() const {
  std::lock_guard lk(mu_);
  return state_;
}

// The budget test and the filtering share one lock, so the two directions cannot both spend the
// last unit.
void Conn::filter(std::span<const std::byte> b) {
  std::lock_guard lk(mu_);
  if (state_.packetsToFilter > 0) state_.FilterTLS(u8(b));
}

bool Conn::NeedHandshake() const {
  std::lock_guard lk(writeMu_);
  return writeOnceUserUUID_.has_value();
}

net::Wrapper* Conn::Upstream() const {
  if (writeDirect_.load() || readLastCommand_.load() == CommandPaddingDirect) return netConn_.get();
  return conn_.get();
}

Error Conn::Close() {
  // The read side counts as direct only after the bytes held by the outer layer were handed out,
  // since readProcess_ stays true until then.
  bool readDirect = !readProcess_.load() && readLastCommand_.load() == CommandPaddingDirect;
  if (readDirect || writeDirect_.load()) return netConn_->Close();
  return conn_->Close();
}

// Deadlines reach both: after a switch the raw connection carries the data.
Error Conn::SetReadDeadline(net::Deadline t) {
  auto e = conn_->SetReadDeadline(t);
  if (netConn_ && netConn_ != conn_) netConn_->SetReadDeadline(t);
  return e;
}
Error Conn::SetWriteDeadline(net::Deadline t) {
  auto e = conn_->SetWriteDeadline(t);
  if (netConn_ && netConn_ != conn_) netConn_->SetWriteDeadline(t);
  return e;
}

net::Task<Result<size_t>> Conn::Write(std::span<const std::byte> b) {
  if (!writeFilterApplicationData_.load()) co_return co_await writer_->Write(b);
  // Success reports the caller's byte count; headers and padding are not included.
  if (auto e = co_await writeFramed(b)) co_return Fail(e);
  co_return b.size();
}

net::Task<Error> Conn::WriteBuffer(buf::Buffer b) {
  if (!writeFilterApplicationData_.load()) co_return co_await writer_->WriteBuffer(std::move(b));
  auto e = co_await writeFramed(b.Bytes());
  b.Release();
  co_return e;
}

// Uses a copy of the pending id so that writeMu_ is not held across a co_await. If the write
// fails, the id stays pending and NeedHandshake stays true. Calls must not overlap, or two frames
// could both carry the id.
net::Task<Error> Conn::writeFramed(std::span<const std::byte> b) {
  std::optional<UserID> pending;
  {
    std::lock_guard lk(writeMu_);
    pending = writeOnceUserUUID_;
  }
  auto commitID = [&] {
    std::lock_guard lk(writeMu_);
    writeOnceUserUUID_ = pending;
  };
  // An empty write still sends a frame, with 900 to 1399 bytes of padding and the id if it is
  // pending, but spends no filter budget.
  if (b.empty()) {
    auto frame = ApplyPadding(b, CommandPaddingContinue, pending, true);
    auto r = co_await writer_->Write(frame);
    if (!r) co_return r.error();
    commitID();
    co_return Error();
  }
  // Filtering the whole buffer before it is cut spends one unit however many pieces follow, and
  // lets a hello in b affect the commands chosen below.
  filter(b);
  for (auto piece : ReshapeBuffer(b)) {
    if (!writeFilterApplicationData_.load()) {
      // Framing ended with an earlier piece of this call.
      auto r = co_await writer_->Write(piece);
      if (!r) co_return r.error();
      continue;
    }
    uint8_t cmd = CommandPaddingContinue;
    bool longPadding;
    {
      std::lock_guard lk(mu_);
      longPadding = state_.isTLS;
      // With inner TLS seen, a piece that opens with application data ends the framing: directly
      // if enableXTLS is set, otherwise with a plain end.
      if (state_.isTLS && piece.size() > 6 && startsWith(u8(piece), kApplicationDataStart)) {
        cmd = state_.enableXTLS ? CommandPaddingDirect : CommandPaddingEnd;
      } else if (!state_.isTLS12orAbove && state_.packetsToFilter <= 1) {
        // Traffic with no server hello is not framed forever: the budget starts at 8, so this is
        // reached once seven buffers, counted over both directions, were filtered.
        cmd = CommandPaddingEnd;
      }
    }
    if (cmd != CommandPaddingContinue) writeFilterApplicationData_.store(false);
    auto frame = ApplyPadding(piece, cmd, pending, longPadding);
    auto r = co_await writer_->Write(frame);
    if (!r) co_return r.error();
    commitID();
    // The switch waits until the frame has gone out through the old writer, because the peer has
    // to find the direct command there before it looks for raw bytes.
    if (cmd == CommandPaddingDirect) {
      writeDirect_.store(true);
      writer_ = netConn_.get();
      log::Debugln("XTLS Vision direct write start");
    }
  }
  co_return Error();
}

net::Task<Result<size_t>> Conn::Read(std::span<std::byte> b) {
  // Without this return an empty destination could still wait on the network for a frame header.
  if (b.empty()) co_return 0;
  if (!readProcess_.load()) co_return co_await reader_->Read(b);
  co_return co_await readFramed(b);
}

net::Task<Error> Conn::ReadBuffer(buf::Buffer& b) {
  auto r = co_await Read(b.FreeBytes());
  if (!r) co_return r.error();
  b.Extend(*r);
  co_return Error();
}

// Each pass does the first thing due: hand out buffered content, read content, skip padding, then
// act on the last command. A command therefore takes effect only after its own frame is used up.
// The read fields have no lock, so reads must not overlap.
net::Task<Result<size_t>> Conn::readFramed(std::span<std::byte> dst) {
  for (;;) {
    // Content read ahead that did not fit the caller's buffer.
    if (readRemainingOffset_ < readRemainingBuffer_.size()) {
      size_t n = std::min(dst.size(), readRemainingBuffer_.size() - readRemainingOffset_);
      std::memcpy(dst.data(), readRemainingBuffer_.data() + readRemainingOffset_, n);
      readRemainingOffset_ += n;
      if (readRemainingOffset_ == readRemainingBuffer_.size()) {
        readRemainingBuffer_.clear();
        readRemainingOffset_ = 0;
      }
      co_return n;
    }
    if (readRemainingContent_ > 0) {
      // With 5000 bytes of content and a 100-byte dst, up to 5000 go to the side buffer, so tiny
      // reads do not each spend filter budget.
      size_t want = std::min(readRemainingContent_, std::max(kBufferSize, dst.size()));
      if (dst.size() >= want) {
        auto r = co_await reader_->Read(dst.first(want));
        if (!r) co_return r;
        readRemainingContent_ -= *r;
        filter(dst.first(*r));
        co_return *r;
      }
      readRemainingBuffer_.resize(want);
      auto r = co_await reader_->Read(readRemainingBuffer_);
      if (!r) {
        // The resize left bytes that were never received; the next call would hand them out as
        // content.
        readRemainingBuffer_.clear();
        co_return r;
      }
      readRemainingBuffer_.resize(*r);
      readRemainingContent_ -= *r;
      filter(readRemainingBuffer_);
      continue;  // hands out what fits
    }
    if (readRemainingPadding_ > 0) {
      std::vector<std::byte> skip(std::min<size_t>(readRemainingPadding_, kBufferSize));
      while (readRemainingPadding_ > 0) {
        auto part = std::span(skip).first(std::min(skip.size(), readRemainingPadding_));
        if (auto e = co_await net::ReadFull(*reader_, part)) co_return Fail(e);
        readRemainingPadding_ -= part.size();
      }
    }
    if (!readProcess_.load()) co_return co_await reader_->Read(dst);
    switch (readLastCommand_.load()) {
      case CommandPaddingContinue: {
        uint8_t h[21];
        // Only the first frame starts with the 16-byte id; later headers are 5 bytes.
        size_t n = readFilterUUID_ ? 21 : 5;
        if (auto e = co_await net::ReadFull(*reader_, std::span<uint8_t>(h, n))) co_return Fail(e);
        const uint8_t* p = h;
        if (readFilterUUID_) {
          readFilterUUID_ = false;
          if (!std::equal(userUUID_.begin(), userUUID_.end(), h)) {
            utils::UUID got;
            std::copy(h, h + 16, got.bytes.begin());
            auto e = Errorf("XTLS Vision server responded unknown UUID: %s", got.String());
            log::Errorln("%s", e.Text());
            co_return Fail(e);
          }
          p += 16;
        }
        readLastCommand_.store(p[0]);
        // A header of 00 01 2c 03 84 means continue, 300 bytes of content and 900 of padding.
        readRemainingContent_ = static_cast<size_t>(p[1] << 8 | p[2]);
        readRemainingPadding_ = static_cast<size_t>(p[3] << 8 | p[4]);
        log::Debugln("XTLS Vision read padding: command=%d, payloadLen=%d, paddingLen=%d", p[0],
                     readRemainingContent_, readRemainingPadding_);
        continue;
      }
      case CommandPaddingEnd:
        // reader_ stays on conn_ here, so the next pass does a plain read there.
        readProcess_.store(false);
        continue;
      case CommandPaddingDirect: {
        // Taken once, because a small dst can bring several calls back here before both vectors
        // are used up.
        if (!layerTaken_) {
          // The peer writes beneath the outer layer from now on: what the layer still holds is ours.
          layerTaken_ = true;
          input_ = layer_->TakeInput();
          rawInput_ = layer_->TakeRawInput();
        }
        size_t got = 0;
        auto give = [&](std::vector<std::byte>& from, size_t& off) {
          size_t n = std::min(dst.size() - got, from.size() - off);
          if (n) std::memcpy(dst.data() + got, from.data() + off, n);
          off += n;
          got += n;
        };
        // input_ goes before rawInput_, and both before the raw connection, to keep stream order.
        // With 600 and 700 bytes held and a 1000-byte dst, one call returns 1000 and the next 300.
        give(input_, inputOff_);
        if (inputOff_ < input_.size()) co_return got;
        give(rawInput_, rawInputOff_);
        if (rawInputOff_ < rawInput_.size()) co_return got;
        input_.clear();
        rawInput_.clear();
        readProcess_.store(false);
        reader_ = netConn_.get();
        log::Debugln("XTLS Vision direct read start");
        if (got > 0) co_return got;
        co_return co_await reader_->Read(dst);
      }
      default: {
        // The command is left in place, so later reads fail the same way.
        uint8_t cmd = readLastCommand_.load();
        log::Debugln("XTLS Vision read unknown command: %d", cmd);
        co_return Fail(Errorf("XTLS Vision read unknown command: %d", cmd));
      }
    }
  }
}

// Walks down from underlying and keeps the last secure layer it meets. The layer test precedes the
// ReaderReplaceable test, so a layer that ends the walk is still picked up.
Result<std::shared_ptr<Conn>> NewConn(net::ConnPtr conn, net::ConnPtr underlying, const UserID& userUUID) {
  net::SecureLayer* layer = nullptr;
  net::ConnPtr netConn;
  net::Wrapper* cur = underlying.get();
  while (cur) {
    if (auto* l = dynamic_cast<net::SecureLayer*>(cur)) {
      layer = l;
      netConn = l->NetConn();
    }
    if (!cur->ReaderReplaceable()) break;
    cur = cur->Upstream();
  }
  if (!layer) {
    log::Warnln("vision: not a valid supported TLS connection: %s", typeName(underlying.get()));
    return Fail(ErrNoOuterLayer());
  }
  // 0x0304 is TLS 1.3 on the wire. Layers other than TLS skip the check, and an unfinished
  // handshake is only logged.
  if (layer->IsTLS()) {
    if (!layer->HandshakeComplete()) {
      log::Warnln("vision: TLS connection not handshake complete: %s", typeName(layer));
    } else if (layer->Version() != 0x0304) {
      return Fail(ErrOuterNotTLS13());
    }
  }
  return std::make_shared<Conn>(std::move(conn), std::move(underlying), layer, std::move(netConn), userUUID);
}

}  // namespace korvel::vision
