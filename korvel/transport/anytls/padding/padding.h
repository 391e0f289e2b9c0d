// The padding scheme: which record sizes the first packets of a client connection take, its parsed form, the
// holder that sessions share, and the shaping rule that cuts one outgoing write into those records.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "korvel/transport/anytls/util/string_map.h"

namespace korvel::anytls::padding {

// The size value that stands for "c": go on only while data is left.
inline constexpr int64_t CheckMark = -1;
// A padding frame's payload is at most this long (16-bit length), so every size is capped to it.
inline constexpr int64_t MaxRecordPayload = 65535;

extern const std::string_view DefaultScheme;

class PaddingFactory {
 public:
  // Null for an empty scheme, a missing or non-integer "stop", or a text too long to travel in one frame.
  static std::shared_ptr<const PaddingFactory> New(std::string raw);

  // The sizes for packet pkt: ranges drawn uniformly from lo to hi - 1, "c" as CheckMark, other items skipped;
  // each size capped at MaxRecordPayload.
  std::vector<int64_t> GenerateRecordPayloadSizes(uint32_t pkt) const;

  const std::string& RawScheme() const { return raw_; }
  uint32_t Stop() const { return stop_; }
  const std::string& Md5() const { return md5_; }

 private:
  util::StringMap scheme_;
  std::string raw_;
  uint32_t stop_ = 0;
  std::string md5_;
};
using FactoryPtr = std::shared_ptr<const PaddingFactory>;

// The built-in scheme, parsed once.
FactoryPtr DefaultPaddingFactory();

// Replaced whole on every update; a reader loads once per use.
class Holder {
 public:
  Holder() : f_(DefaultPaddingFactory()) {}
  FactoryPtr Load() const { return f_.load(std::memory_order_acquire); }
  void Store(FactoryPtr f) { f_.store(std::move(f), std::memory_order_release); }

 private:
  std::atomic<FactoryPtr> f_;
};
using HolderPtr = std::shared_ptr<Holder>;

// Stores raw's factory in the holder; false (holder unchanged) when raw is no valid scheme.
bool UpdatePaddingScheme(std::string raw, Holder& holder);

// One physical write of a shaped packet: the next dataLen bytes of the write, then (when padFrame) one padding
// frame whose payload is padLen zero bytes.
struct Record {
  size_t dataLen = 0;
  bool padFrame = false;
  size_t padLen = 0;
  size_t Size() const { return dataLen + (padFrame ? 7 + padLen : 0); }
};
// The physical writes that carry n bytes under the given sizes; bytes left after the list go out last.
std::vector<Record> Shape(std::span<const int64_t> sizes, size_t n);

}  // namespace korvel::anytls::padding
