// The TLS 1.3 record protection of one direction: key and IV from a traffic secret, per-record nonces from the
// sequence number, the inner content type and its padding.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "korvel/common/base/error.h"
#include "korvel/component/tls/crypto.h"

namespace korvel::tls {

constexpr uint8_t kChangeCipherSpec = 20, kAlert = 21, kHandshake = 22, kApplicationData = 23;
constexpr size_t kMaxPlaintext = 16384;
constexpr size_t kRecordHeader = 5;

class RecordCipher {
 public:
  static Result<std::unique_ptr<RecordCipher>> New(uint16_t suite, std::string_view secret);
  // One whole record (header included) carrying plain (at most kMaxPlaintext bytes) as content type `type`.
  std::string Seal(uint8_t type, std::string_view plain);
  struct Opened {
    uint8_t type;
    std::string plain;
  };
  // record: a whole record, header included.
  Result<Opened> Open(std::string_view record);
  uint64_t Seq() const { return seq_; }

 private:
  std::string nonce();
  std::unique_ptr<AEAD> aead_;
  std::string iv_;
  uint64_t seq_ = 0;
};

}  // namespace korvel::tls
