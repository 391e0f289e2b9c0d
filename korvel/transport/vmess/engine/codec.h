// The VMess request header (the plain form inside the AEAD or legacy sealing) and the body framing: chunks with
// a length (plain, masked by SHAKE128 or sealed), an AEAD, FNV or no authenticator, optional random padding, and
// for the legacy security an AES-CFB stream under it. Pure codecs over bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/error.h"
#include "korvel/transport/vmess/engine/crypto.h"

namespace korvel::vmess::engine {

inline constexpr uint8_t Version = 1;

// Body securities as they go on the wire.
inline constexpr uint8_t SecurityLegacy = 1;  // AES-128-CFB
inline constexpr uint8_t SecurityAuto = 2;
inline constexpr uint8_t SecurityAES128GCM = 3;
inline constexpr uint8_t SecurityChacha20Poly1305 = 4;
inline constexpr uint8_t SecurityNone = 5;
inline constexpr uint8_t SecurityZero = 6;

inline constexpr uint8_t OptionChunkStream = 0x01;
inline constexpr uint8_t OptionChunkMasking = 0x04;
inline constexpr uint8_t OptionGlobalPadding = 0x08;
inline constexpr uint8_t OptionAuthenticatedLength = 0x10;

inline constexpr uint8_t CommandTCP = 1, CommandUDP = 2, CommandMux = 3;
inline constexpr uint8_t AtypIPv4 = 1, AtypDomain = 2, AtypIPv6 = 3;

// The most payload one chunk of a stream carries; a peer may send up to what the 16-bit length holds.
inline constexpr size_t MaxChunkPayload = 8192;

struct RequestHeader {
  Key16 BodyIV{};
  Key16 BodyKey{};
  uint8_t ResponseAuth = 0;
  uint8_t Option = 0;
  uint8_t Security = 0;
  uint8_t Command = 0;
  HostPort Destination;  // none for the multiplexing command
};

// The plain header with its padding and FNV-1a checksum. Fails for a destination it cannot write.
Result<Bytes> EncodeRequestHeader(const RequestHeader& h, uint8_t paddingLen);

// The length of the plain header that begins with prefix, as far as prefix tells: more than prefix.size() while
// bytes are missing, then the whole length.
size_t RequestHeaderLength(std::span<const uint8_t> prefix);
// The fields of a whole plain header, its version and checksum checked. Texts: "vmess: ...".
Result<RequestHeader> DecodeRequestHeader(std::span<const uint8_t> header);

// The per-direction settings of a body.
struct BodyParams {
  uint8_t Security = 0;  // on the wire (never Auto or Zero)
  uint8_t Option = 0;
  Key16 Key{};
  Key16 IV{};
  bool Packet = false;  // one datagram per chunk
  // The legacy security's CFB stream when it continues one that a legacy header began; else a new one.
  std::shared_ptr<CFBStream> CFB;
};

// Response keys: SHA-256 (AEAD header) or MD5 (legacy header) of the request's.
std::pair<Key16, Key16> ResponseKeys(const Key16& key, const Key16& iv, bool aead);

class BodySealer {
 public:
  // "vmess: global padding needs chunk masking" for an option set no peer can read.
  static Result<std::unique_ptr<BodySealer>> New(const BodyParams& p);
  ~BodySealer();
  // Appends the chunks of plain (packets: exactly one chunk) to out.
  void Seal(std::span<const uint8_t> plain, Bytes& out);
  // The chunk that ends the body; nothing without chunk stream.
  void SealEnd(Bytes& out);
  // The largest payload of one chunk.
  size_t MaxPayload() const;
  bool Chunked() const;

 private:
  BodySealer() = default;
  void sealOne(std::span<const uint8_t> plain, Bytes& out);
  struct state;
  std::unique_ptr<state> s_;
};

class BodyOpener {
 public:
  static Result<std::unique_ptr<BodyOpener>> New(const BodyParams& p);
  ~BodyOpener();
  // Takes received bytes (the CFB stream is removed here for the legacy security).
  void Feed(std::span<const uint8_t> in);
  enum class Status { Chunk, NeedMore, End };
  // The next chunk's payload appended to out. Without chunk stream every fed byte is one "chunk".
  Result<Status> Next(Bytes& out);

 private:
  BodyOpener() = default;
  struct state;
  std::unique_ptr<state> s_;
};

}  // namespace korvel::vmess::engine
