// The client hello as a structured value: the browser templates build it, edits change it, and it is encoded
// again after each change. Its random, session id and key-share keys stay open until it is sent.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "korvel/common/base/error.h"
#include "korvel/component/tls/crypto.h"

namespace korvel::tls {

// Extension code points the engine reads or writes.
namespace ext {
constexpr uint16_t kServerName = 0, kStatusRequest = 5, kSupportedGroups = 10, kECPointFormats = 11,
                   kSignatureAlgorithms = 13, kALPN = 16, kSCT = 18, kPadding = 21, kEMS = 23,
                   kCompressCertificate = 27, kRecordSizeLimit = 28, kDelegatedCredentials = 34,
                   kSessionTicket = 35, kPreSharedKey = 41, kEarlyData = 42, kSupportedVersions = 43,
                   kCookie = 44, kPSKModes = 45, kKeyShare = 51, kQUICParameters = 0x39,
                   kALPSOld = 0x4469, kALPSNew = 0x44cd, kECH = 0xfe0d, kRenegotiationInfo = 0xff01;
}  // namespace ext

bool IsGREASE(uint16_t v);

struct Extension {
  uint16_t type = 0;
  std::string data;
};

// How the padding extension sizes itself when the hello is encoded.
enum class PaddingStyle { None, Boring };

struct ClientHello {
  uint16_t legacyVersion = 0x0303;
  std::string random;     // 32 bytes
  std::string sessionId;  // 0 or 32 bytes
  std::vector<uint16_t> cipherSuites;
  std::string compressionMethods = std::string(1, '\0');
  std::vector<Extension> extensions;
  PaddingStyle padding = PaddingStyle::None;  // a kPadding entry of extensions is resized on Marshal
  // Private keys of the offered key shares, by group.
  std::map<uint16_t, std::shared_ptr<KeyShare>> keyShares;

  // The handshake message (4-byte header included). The padding entry is recomputed first.
  std::string Marshal();
  Extension* Find(uint16_t type);
  const Extension* Find(uint16_t type) const;

  // Typed views of the extensions the edits and the handshake read.
  std::vector<uint16_t> SupportedGroups() const;
  std::vector<uint16_t> KeyShareGroups() const;
  std::vector<uint16_t> SupportedVersions() const;
  std::vector<uint16_t> SignatureAlgorithms() const;
  std::vector<std::string> ALPN() const;
  std::string ServerName() const;

  void SetALPN(const std::vector<std::string>& protos);
  void SetServerName(const std::string& name);  // empty: the extension is removed
  // Removes the group from supported_groups and its share from key_share.
  void RemoveGroup(uint16_t group);
};

// Parses a ClientHello handshake message (header included), as the server side and the tests read it.
Result<ClientHello> ParseClientHello(std::string_view msg);

// Encoding helpers shared with the handshake.
std::string U16List(const std::vector<uint16_t>& v, size_t lenBytes);
std::string ALPNData(const std::vector<std::string>& protos);
std::string ServerNameData(const std::string& hostName);
std::string KeyShareData(const std::vector<std::pair<uint16_t, std::string>>& shares);

}  // namespace korvel::tls
