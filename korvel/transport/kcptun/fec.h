// Forward error correction of the KCP tunnel: Reed-Solomon over GF(2^8) (polynomial 0x11D, systematic matrix from a
// Vandermonde matrix) across groups of data shards, with a 6-byte header (sequence id, flag) in front of every
// packet and a 2-byte size in front of each data shard's KCP bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace korvel::kcptun {

inline constexpr size_t kFecHeader = 6, kFecHeaderPlus2 = 8;
inline constexpr uint16_t kTypeData = 0xF1, kTypeParity = 0xF2;

class ReedSolomon {
 public:
  ReedSolomon(int data, int parity);
  int DataShards() const { return data_; }
  int ParityShards() const { return parity_; }
  // Fills shards[data..] from shards[0..data); all of one length.
  void Encode(std::vector<std::vector<uint8_t>>& shards) const;
  // Rebuilds the missing data shards (empty vectors) from any `data` present shards of one length; false when too
  // few are present.
  bool ReconstructData(std::vector<std::vector<uint8_t>>& shards) const;

 private:
  int data_, parity_;
  std::vector<std::vector<uint8_t>> matrix_;  // (data+parity) x data
};

// Adds the FEC header to outgoing KCP datagrams and makes the parity packets of each full group.
class FecEncoder {
 public:
  FecEncoder(int data, int parity);
  // The data packet for kcp (header, size, bytes) and, when it completed a group, the group's parity packets.
  std::vector<std::vector<uint8_t>> Encode(std::span<const uint8_t> kcp);

 private:
  ReedSolomon rs_;
  uint32_t next_ = 0, paws_;
  std::vector<std::vector<uint8_t>> shards_;  // size field and KCP bytes of this group's data shards
  size_t count_ = 0, maxSize_ = 0;
};

// Takes FEC packets and gives the KCP bytes of data shards, received or rebuilt.
class FecDecoder {
 public:
  FecDecoder(int data, int parity);
  // The KCP datagrams the packet yields: its own for a data shard, and those of rebuilt shards; the bool says
  // whether a datagram was received as is.
  std::vector<std::pair<std::vector<uint8_t>, bool>> Decode(std::span<const uint8_t> packet);

 private:
  struct group {
    uint32_t id = 0;
    std::vector<std::vector<uint8_t>> shards;
    std::vector<bool> have;
    int count = 0;
    bool done = false;
  };
  ReedSolomon rs_;
  uint32_t paws_;
  std::deque<group> groups_;
};

// The KCP bytes of a shard (its size field counts itself), or none when the size does not fit.
std::optional<std::span<const uint8_t>> ShardPayload(std::span<const uint8_t> shard);

}  // namespace korvel::kcptun
