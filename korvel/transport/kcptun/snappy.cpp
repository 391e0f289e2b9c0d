/*
 * Frames a byte stream in the Snappy framing format and reads it back. Write cuts its input into
 * blocks, each sent as a checksummed chunk, with the stream identifier ahead of the first. Read
 * passes whatever the connection delivers to Feed, which holds back incomplete chunks and appends
 * verified bytes to in_, from which callers are served. Both directions keep state between calls,
 * so one CompStream belongs to one connection.
 */
#include "korvel/transport/kcptun/snappy.h"

#include <snappy.h>

#include <cstring>

#include "korvel/transport/kcptun/crypt.h"
#include "korvel/transport/kcptun/le.h"

namespace korvel::kcptun {
namespace {

constexpr uint8_t kIdentifier[] = {0xff, 0x06, 0x00, 0x00, 's', 'N', 'a', 'P', 'p', 'Y'};
constexpr uint8_t kChunkCompressed = 0x00, kChunkUncompressed = 0x01,
                  kChunkIdentifier = 0xff;
// The largest data chunk: the CRC and a block of 65536 bytes that did not compress.
constexpr size_t kMaxChunk = 4 + 32 + kSnappyMaxBlock + kSnappyMaxBlock / 6;

// Low byte first: 65540, a full raw block with its CRC, becomes 04 00 01.
void put24(std::vector<uint8_t>& o, size_t v) {
  o.push_back(static_cast<uint8_t>(v));
  o.push_back(static_cast<uint8_t>(v >> 8));
  o.push_back(static_cast<uint8_t>(v >> 16));
}

}  // namespace

uint32_t MaskedCRC(std::span<const uint8_t> b) {
  const uint32_t c = CRC32C(b);
  // Rotates right by 15 bits, then adds modulo 2^32: a CRC of 0x00008000 rotates to 1 and gives
  // 0xa282ead9.
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

std::vector<uint8_t> SnappyFrames(std::span<const uint8_t> data, bool identifier) {
  std::vector<uint8_t> out;
  if (identifier) out.assign(std::begin(kIdentifier), std::end(kIdentifier));
  std::string packed;
  while (!data.empty()) {
    // Blocks are compressed independently: 100000 bytes make chunks of 65536 and 34464. Empty data
    // makes none, leaving at most the identifier.
    const auto chunk = data.first(std::min(data.size(), kSnappyMaxBlock));
    data = data.subspan(chunk.size());
    packed.clear();
    snappy::Compress(reinterpret_cast<const char*>(chunk.data()), chunk.size(), &packed);
    // Compression that saves less than an eighth is not worth the reader's work.
    const bool raw = packed.size() >= chunk.size() - chunk.size() / 8;
    const size_t body = raw ? chunk.size() : packed.size();
    // A full block of 65536 goes out raw once its packed form reaches 57344 bytes; 57343 is still
    // sent compressed.
    out.push_back(raw ? kChunkUncompressed : kChunkCompressed);
    put24(out, body + 4);
    // The checksum covers the uncompressed bytes in both cases, and its four bytes count in the
    // chunk length.
    le::Append32(out, MaskedCRC(chunk));
    if (raw) {
      out.insert(out.end(), chunk.begin(), chunk.end());
    } else {
      out.insert(out.end(), packed.begin(), packed.end());
    }
  }
  return out;
}

Error SnappyReader::Feed(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  buf_.insert(buf_.end(), in.begin(), in.end());
  size_t off = 0;
  Error err;
  while (buf_.size() - off >= 4) {
    const uint8_t* p = buf_.data() + off;
    const uint8_t type = p[0];
    const size_t len = p[1] | size_t{p[2]} << 8 | size_t{p[3]} << 16;
    if (!sawIdentifier_ && type != kChunkIdentifier) {
      err = Error("snappy: corrupt input");
      break;
    }
    // Tested before waiting for the body, so an oversized data chunk is refused from its header
    // instead of being buffered.
    if ((type == kChunkCompressed || type == kChunkUncompressed) && len > kMaxChunk) {
      err = Error("snappy: corrupt input");
      break;
    }
    // The rest has not arrived: the partial chunk stays in buf_ for the next call.
    if (buf_.size() - off < 4 + len) break;
    const uint8_t* body = p + 4;
    if (type == kChunkIdentifier) {
      if (len != 6 || std::memcmp(body, kIdentifier + 4, 6) != 0) {
        err = Error("snappy: corrupt input");
        break;
      }
      // The identifier may come again later in the stream; it is checked and passed over.
      sawIdentifier_ = true;
    } else if (type == kChunkCompressed || type == kChunkUncompressed) {
      if (len < 4) {
        err = Error("snappy: corrupt input");
        break;
      }
      const uint32_t crc = uint32_t(body[0]) | uint32_t(body[1]) << 8 | uint32_t(body[2]) << 16 |
                           uint32_t(body[3]) << 24;
      const char* data = reinterpret_cast<const char*>(body + 4);
      const size_t n = len - 4;
      const size_t at = out.size();
      if (type == kChunkCompressed) {
        size_t ulen = 0;
        // The announced size is checked before out grows, which limits the allocation to one
        // block.
        if (!snappy::GetUncompressedLength(data, n, &ulen) || ulen > kSnappyMaxBlock) {
          err = Error("snappy: corrupt input");
          break;
        }
        out.resize(at + ulen);
        if (!snappy::RawUncompress(data, n, reinterpret_cast<char*>(out.data() + at))) {
          out.resize(at);
          err = Error("snappy: corrupt input");
          break;
        }
      } else {
        if (n > kSnappyMaxBlock) {
          err = Error("snappy: corrupt input");
          break;
        }
        out.insert(out.end(), body + 4, body + 4 + n);
      }
      if (MaskedCRC(std::span(out).subspan(at)) != crc) {
        // Bytes that fail the checksum are taken back, while chunks decoded earlier in this call
        // stay in out.
        out.resize(at);
        err = Error("snappy: corrupt input");
        break;
      }
    } else if (type <= 0x7f) {
      // The format lets a reader skip unknown chunks only from 0x80 up; these lower types must
      // stop it.
      err = Error("snappy: unsupported input");
      break;
    }
    // 0x80-0xfd and padding are skipped.
    off += 4 + len;
  }
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(off));
  return err;
}

net::Task<Result<size_t>> CompStream::Read(std::span<std::byte> buf) {
  auto self = shared_from_this();
  if (buf.empty()) co_return 0;
  if (raw_.empty()) raw_.resize(kSnappyMaxBlock);
  // One read may bring only part of a chunk and so yield no bytes; the loop goes on until some are
  // decoded or an error comes.
  while (off_ >= in_.size()) {
    in_.clear();
    off_ = 0;
    auto r = co_await c_->Read(std::as_writable_bytes(std::span(raw_)));
    if (!r) co_return Fail(r.error());
    if (auto e = r_.Feed(std::span(raw_).first(*r), in_)) co_return Fail(e);
  }
  const size_t n = std::min(buf.size(), in_.size() - off_);
  std::memcpy(buf.data(), in_.data() + off_, n);
  off_ += n;
  co_return n;
}

net::Task<Result<size_t>> CompStream::Write(std::span<const std::byte> buf) {
  auto self = shared_from_this();
  auto frames = SnappyFrames(std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()), !wroteIdentifier_);
  // Set before the await, so a later write does not repeat the identifier even if this one is
  // still suspended.
  wroteIdentifier_ = true;
  if (auto e = co_await net::WriteFull(*c_, std::span<const uint8_t>(frames))) co_return Fail(e);
  // Reports the caller's bytes, not the framed size that went out.
  co_return buf.size();
}

}  // namespace korvel::kcptun
