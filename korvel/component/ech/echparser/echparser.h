// A parser of ECHConfigList bytes (the list an HTTPS record's "ech" parameter carries).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "korvel/common/base/error.h"

namespace korvel::ech {

struct ECHCipher {
  uint16_t KDFID = 0;
  uint16_t AEADID = 0;
};

struct ECHExtension {
  uint16_t Type = 0;
  std::vector<uint8_t> Data;
};

struct ECHConfig {
  std::vector<uint8_t> raw;  // version and length fields included
  uint16_t Version = 0;
  uint16_t Length = 0;
  uint8_t ConfigID = 0;
  uint16_t KemID = 0;
  std::vector<uint8_t> PublicKey;
  std::vector<ECHCipher> SymmetricCipherSuite;
  uint8_t MaxNameLength = 0;
  std::vector<uint8_t> PublicName;
  std::vector<ECHExtension> Extensions;
};

// "tls: malformed ECHConfig" or "tls: malformed ECHConfig, invalid <field> field".
Error EchConfigErr(const std::string& field);

Result<std::vector<ECHConfig>> ParseECHConfigList(std::span<const uint8_t> data);

struct ParsedECHConfig {
  bool skip = false;  // a version other than 0xFE0D
  ECHConfig config;
};
// The configuration at the start of data.
Result<ParsedECHConfig> ParseECHConfig(std::span<const uint8_t> data);

}  // namespace korvel::ech
