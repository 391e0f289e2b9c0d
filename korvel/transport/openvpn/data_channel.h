// The data channel of an OpenVPN session: sealing outgoing payloads into P_DATA packets (AEAD or CBC with HMAC),
// opening incoming ones against a replay window, and the one-byte LZO framing of comp-lzo.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "korvel/common/base/error.h"
#include "korvel/transport/openvpn/key_method.h"

namespace korvel::openvpn {

inline constexpr uint32_t kNoPeerID = 0xFFFFFF;
// The framing bytes of comp-lzo.
inline constexpr uint8_t kLZOUncompressed = 0xFA;
inline constexpr uint8_t kLZOCompressed = 0x66;

class DataChannel {
 public:
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  // Encrypt and Decrypt may run at once from different tasks.
  Result<std::vector<uint8_t>> Encrypt(std::span<const uint8_t> payload);
  // Opens the packet in place; the payload is a part of it.
  Result<std::span<uint8_t>> Decrypt(std::span<uint8_t> packet);

  bool AEAD() const;
  size_t HeaderSize() const { return header_.size(); }

  struct Impl;
  explicit DataChannel(std::unique_ptr<Impl> impl, std::vector<uint8_t> header);

 private:
  friend struct DataChannelTestPeer;
  Result<uint32_t> nextPacketID();
  Error acceptPacketID(uint32_t id);

  std::unique_ptr<Impl> impl_;
  std::vector<uint8_t> header_;
  std::mutex mu_;
  uint32_t sendPacketID_ = 0;
  uint32_t recvHighest_ = 0;
  uint64_t recvWindow_ = 0;
  bool recvSeen_ = false;
};

// keyID is the key of the control channel that made these keys; it goes into every packet's opcode byte.
Result<std::unique_ptr<DataChannel>> NewDataChannel(const KeyMaterial* keys, std::string_view cipher,
                                                    std::string_view auth, uint32_t peerID, uint8_t keyID = 0);

// 1 for P_DATA_V1, 4 for P_DATA_V2.
Result<size_t> dataPacketHeaderSize(std::span<const uint8_t> packet);

// Removes the comp-lzo framing byte, decompressing when the packet was compressed; the result is at most 65535
// bytes (one IP packet). An uncompressed packet's result is a part of the payload.
Result<std::span<const uint8_t>> lzo1xDecompressSafe(std::span<const uint8_t> payload, std::vector<uint8_t>& out);

}  // namespace korvel::openvpn
