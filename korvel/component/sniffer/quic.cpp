/*
 * Reads the server name from the QUIC Initial packets of a UDP flow while passing each packet on
 * to the inner sender. Send gives packets to readQuicData, which decrypts them; readFrames
 * collects their CRYPTO pieces, and tryAssemble parses the ClientHello once it has no gaps.
 * DoSniff waits for the sniffer to close or for the time-out, then applies a name if there is one.
 * Success, a read error and the time-out all end in the closed state, and lock_ guards that state,
 * the buffer, the ranges and the result.
 */
#include "korvel/component/sniffer/quic.h"

#include <cstring>
#include <mutex>

#include "korvel/common/base/first_of.h"
#include "korvel/transport/quic/initial/initial.h"

namespace korvel::sniffer {
namespace {

uint32_t be32(Bytes b, size_t off) {
  return static_cast<uint32_t>(b[off]) << 24 | static_cast<uint32_t>(b[off + 1]) << 16 |
         static_cast<uint32_t>(b[off + 2]) << 8 | b[off + 3];
}

net::Task<bool> timerWait(ContextPtr, std::chrono::nanoseconds d) { co_return co_await Sleep(d); }

// A pooled block handed back when the datagram has been read.
struct scratchBlock {
  pool::Block b = pool::Get(kQuicBuffer);
  ~scratchBlock() { (void)pool::Put(std::move(b)); }
  uint8_t* data() const { return reinterpret_cast<uint8_t*>(b.data()); }
};

}  // namespace

const Error& ErrNotQuic() {
  static const Error e("not QUIC");
  return e;
}
const Error& ErrNotQuicInitial() {
  static const Error e("not QUIC initial packet");
  return e;
}
const Error& ErrShortBuffer() {
  static const Error e("short buffer");
  return e;
}

constant::PacketSenderPtr QuicSniffer::WrapperSender(constant::PacketSenderPtr sender, ReplaceDomain replace) const {
  return std::make_shared<quicPacketSender>(std::move(sender), std::move(replace), wait_);
}

quicPacketSender::quicPacketSender(constant::PacketSenderPtr inner, ReplaceDomain replace, WaitFunc wait)
    : replaceDomain_(std::move(replace)), inner_(std::move(inner)), wait_(wait ? std::move(wait) : timerWait) {}

// Hands the pooled buffer back even when nobody called Close.
quicPacketSender::~quicPacketSender() { close(); }

void quicPacketSender::Send(constant::PacketAdapterPtr packet) {
  bool open;
  {
    // Held only to read the flag: readQuicData and close() take the same lock themselves.
    std::shared_lock lk(lock_);
    open = !closed_;
  }
  if (open) {
    auto d = packet->Data();
    // An error ends the sniffing and wakes DoSniff at once. A ClientHello that is still incomplete
    // is not an error, so the next packet is read too.
    if (readQuicData(Bytes(reinterpret_cast<const uint8_t*>(d.data()), d.size()))) close();
  }
  inner_->Send(std::move(packet));
}

net::Task<Error> quicPacketSender::DoSniff(const constant::MetadataPtr& m) {
  auto ch = chClose_;
  auto r = co_await FirstOf(ch.Recv(), wait_(Context::Background(), kQuicWait));
  // Index 0 means that the channel was closed, which also happens after a failure, so the name may
  // be absent.
  if (r.index() == 0) {
    std::optional<std::string> name;
    {
      std::shared_lock lk(lock_);
      name = result_;
    }
    if (name && replaceDomain_) replaceDomain_(m, *name);
  } else {
    // After the time-out later packets are forwarded unread, and a late name can no longer be
    // stored by new packets.
    close();
  }
  // Runs after the replacement, so the inner sender sees the new host.
  co_return co_await inner_->DoSniff(m);
}

void quicPacketSender::Close() {
  inner_->Close();
  close();
}

bool quicPacketSender::Closed() const {
  std::shared_lock lk(lock_);
  return closed_;
}

std::optional<std::string> quicPacketSender::Result() const {
  std::shared_lock lk(lock_);
  return result_;
}

void quicPacketSender::close() {
  std::unique_lock lk(lock_);
  closeLocked();
}

void quicPacketSender::closeLocked() {
  // Several paths can close the same flow; the early return keeps the channel from being closed
  // twice and the block from being returned twice.
  if (closed_) return;
  chClose_.Close();
  closed_ = true;
  if (buffer_) (void)pool::Put(std::move(*buffer_));
  buffer_.reset();
  ranges_.clear();
}

Error quicPacketSender::readQuicData(Bytes b) {
  const size_t n = b.size();
  if (n == 0) return ErrNotQuic();
  const uint8_t first = b[0];
  // The top bit marks a long header and the next one is QUIC's fixed bit; an Initial packet has
  // both.
  if ((first & 0x80) == 0 || (first & 0x40) == 0) return ErrNotQuicInitial();
  if (n < 5) return ErrNotQuic();
  // The salt depends on the version in bytes 1 to 4, so an unknown version cannot be decrypted.
  auto salt = quic::InitialSalt(be32(b, 1));
  if (!salt) return ErrNotQuic();
  size_t off = 5;
  // The Initial keys are derived from the destination connection ID, so an empty one is refused.
  if (off >= n || b[off] == 0) return ErrNotQuic();
  size_t dcidLen = b[off++];
  if (n - off < dcidLen) return ErrNotQuic();
  Bytes dcid = b.subspan(off, dcidLen);
  off += dcidLen;
  // 0-RTT, Handshake and Retry packets carry no ClientHello.
  if ((first & 0x30) != 0) return {};
  if (off >= n) return ErrNotQuic();
  size_t scidLen = b[off++];
  if (n - off < scidLen) return ErrNotQuic();
  off += scidLen;
  auto tokenLen = quic::ReadVarint(b, off);
  if (!tokenLen || *tokenLen > n || n - off < *tokenLen) return ErrNotQuic();
  off += *tokenLen;
  auto length = quic::ReadVarint(b, off);
  if (!length) return ErrNotQuic();
  // The packet number starts here. Its length is still masked, so the sample is taken 4 bytes
  // further on, as if the number had its full size; 4 plus the 16 sampled bytes make the 20
  // checked below.
  const size_t h = off;

  auto keys = quic::DeriveInitialKeys(*salt, dcid, true);
  if (n < h + 20) return ErrNotQuic();
  auto mask = quic::HeaderMask(keys.hp, b.subspan(h + 4).first<quic::kSampleLen>());
  if (16 + h + 4 > kQuicBuffer) return ErrNotQuic();
  scratchBlock scratch;
  // Scratch layout: 16 bytes of mask, the header with the packet number, then the plaintext. The
  // input is left unchanged because the same packet is forwarded afterwards.
  uint8_t* hdr = scratch.data() + 16;
  std::memcpy(scratch.data(), mask.data(), 16);
  std::memcpy(hdr, b.data(), h);
  hdr[0] ^= mask[0] & 0x0f;
  // Readable only after the unmasking above: low bits 01 mean a packet number of 2 bytes.
  const size_t p = (hdr[0] & 0x03) + 1;
  // length counts the packet number and the sealed payload, so it must cover at least p. Bytes
  // after h + length are ignored.
  if (h + *length > n || h + p > n || *length < p) return ErrNotQuic();
  uint64_t pn = 0;
  for (size_t i = 0; i < p; ++i) {
    hdr[h + i] = b[h + i] ^ mask[1 + i];
    pn = pn << 8 | hdr[h + i];
  }
  // With length 1200 and p = 2, 1198 bytes are sealed, and 1182 of them are plaintext before the
  // 16-byte tag.
  const size_t sealedLen = *length - p;
  if (sealedLen < quic::kTagLen || 16 + h + p + sealedLen > kQuicBuffer) return ErrNotQuic();
  uint8_t* plain = hdr + h + p;
  // The unmasked header is the authenticated data, so it must lie in one piece from hdr to the end
  // of the packet number.
  if (!quic::OpenPayload(keys.key, quic::PacketNonce(keys.iv, pn), Bytes(hdr, h + p), b.subspan(h + p, sealedLen),
                         plain))
    return Error("cipher: message authentication failed");
  return readFrames(Bytes(plain, sealedLen - quic::kTagLen));
}

Error quicPacketSender::readFrames(Bytes b) {
  size_t off = 0;
  auto skip = [&](int count) {
    for (int i = 0; i < count; ++i)
      if (!quic::ReadVarint(b, off)) return false;
    return true;
  };
  while (off < b.size()) {
    {
      // Checked for each frame, since the time-out or Close may end the sniffing in between.
      std::shared_lock lk(lock_);
      if (closed_) return {};
    }
    while (off < b.size() && b[off] == 0) ++off;
    if (off == b.size()) break;
    auto type = quic::ReadVarint(b, off);
    if (!type) return ErrUnexpectedEOF();
    switch (*type) {
      case 0x01:
        break;
      case 0x02:
      // An ACK holds the largest number, the delay, a range count, the first range and then two
      // integers per further range; type 0x03 adds three ECN counts.
      case 0x03: {
        if (!skip(2)) return ErrUnexpectedEOF();
        auto count = quic::ReadVarint(b, off);
        if (!count || !skip(1)) return ErrUnexpectedEOF();
        // A huge count cannot run on, as each round must consume bytes of b or fail.
        for (uint64_t i = 0; i < *count; ++i)
          if (!skip(2)) return ErrUnexpectedEOF();
        if (*type == 0x03 && !skip(3)) return ErrUnexpectedEOF();
        break;
      }
      case 0x06: {
        auto o = quic::ReadVarint(b, off);
        auto l = o ? quic::ReadVarint(b, off) : std::nullopt;
        if (!o || !l || b.size() - off < *l) return ErrUnexpectedEOF();
        // Subtracting instead of adding avoids overflow and keeps the end of the piece inside the
        // pooled block, which insertCrypto relies on.
        if (*o > kQuicBuffer || *l > kQuicBuffer - *o) return ErrShortBuffer();
        insertCrypto(*o, b.subspan(off, *l));
        off += *l;
        break;
      }
      case 0x1c: {
        if (!skip(2)) return ErrUnexpectedEOF();
        auto reason = quic::ReadVarint(b, off);
        if (!reason || b.size() - off < *reason) return ErrUnexpectedEOF();
        off += *reason;
        break;
      }
      default:
        return ErrNotQuicInitial();
    }
  }
  // Waits for the last frame because CRYPTO pieces may come out of order within a packet.
  return tryAssemble();
}

void quicPacketSender::insertCrypto(uint64_t offset, Bytes data) {
  std::unique_lock lk(lock_);
  if (closed_) return;
  const size_t end = offset + data.size();
  if (!buffer_) {
    // The length of the buffer follows the highest end seen. Gaps below it hold no valid data, and
    // only ranges_ tells which parts are filled.
    buffer_ = pool::Get(kQuicBuffer);
    buffer_->Resize(end);
  } else if (end > buffer_->Len()) {
    buffer_->Resize(end);
  }
  if (!data.empty()) std::memcpy(buffer_->data() + offset, data.data(), data.size());
  ranges_.push_back(utils::Range<uint64_t>(offset, end));
  std::sort(ranges_.begin(), ranges_.end(), [](const auto& a, const auto& b) { return a.Start() < b.Start(); });
  utils::IntRanges<uint64_t> merged;
  for (const auto& r : ranges_) {
    // End is exclusive here, so touching pieces join: 0-100 and 100-250 become 0-250. Repeated or
    // overlapping pieces are absorbed the same way.
    if (!merged.empty() && r.Start() <= merged.back().End()) {
      merged.back() = utils::Range<uint64_t>(merged.back().Start(), std::max(merged.back().End(), r.End()));
    } else {
      merged.push_back(r);
    }
  }
  ranges_ = std::move(merged);
}

Error quicPacketSender::tryAssemble() {
  std::string hello;
  {
    std::shared_lock lk(lock_);
    if (closed_ || ranges_.size() != 1 || !buffer_) return {};
    const auto& r = ranges_.front();
    const size_t len = buffer_->Len();
    // One range from 0 to the buffer's end means no gaps; more than 4 bytes are needed for the
    // handshake header and some body.
    if (r.Start() != 0 || r.End() != len || len <= 4) return {};
    const auto* d = reinterpret_cast<const uint8_t*>(buffer_->data());
    // The header's length leaves out its own 4 bytes: 0x01 0xfc is 508, which matches a buffer of
    // 512. Otherwise more pieces are awaited.
    if ((static_cast<size_t>(d[2]) << 8 | d[3]) + 4 != len) return {};
    // Copied so that parsing runs without the lock, during which close() may give the buffer back
    // to the pool.
    hello.assign(reinterpret_cast<const char*>(d), len);
  }
  auto name = ReadClientHello(Bytes(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
  if (!name) return name.error();
  std::unique_lock lk(lock_);
  // Stored before the close and under the same lock, so DoSniff finds the name when the channel
  // wakes it. closeLocked is used because close() would lock again.
  result_ = std::move(*name);
  closeLocked();
  return {};
}

}  // namespace korvel::sniffer
