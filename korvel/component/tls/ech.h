// Encrypted Client Hello inside the handshake: the client's outer hello carrying the sealed inner one, the
// server's opening of it, and the acceptance signal both sides compute over the inner transcript.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/base/error.h"
#include "korvel/component/tls/crypto.h"
#include "korvel/component/tls/hello.h"

namespace korvel::tls {

constexpr uint8_t kECHRequired = 121;  // alert
constexpr uint16_t kECHOuterExtensions = 0xfd00;

// A server's ECH key: one ECHConfig encoding and its X25519 private key.
struct ECHKey {
  std::string config;
  std::string privateKey;
  bool sendAsRetry = false;  // offered in retry_configs when a client's hello does not open
};

// What the client keeps of its offer.
struct ECHOffer {
  ClientHello inner;
  std::string innerBytes;  // the inner hello message as it enters the transcript
  std::string publicName;
  std::string encoded;  // EncodedClientHelloInner, padding included
};

// Turns hello into the outer hello for the first usable configuration of configList; the inner hello (the
// hello as it was, marked inner) is returned. Fails when the list does not parse or offers nothing usable.
Result<std::unique_ptr<ECHOffer>> OfferECH(ClientHello& hello, std::string_view configList);

// The 8 bytes that show acceptance: over the inner hello's random and the hash of the transcript that ends
// with the ServerHello whose last 8 random bytes are zero.
std::string ECHAcceptConfirmation(Hash h, std::string_view innerRandom, std::string_view transcriptHash);

// The inner hello message from an opened EncodedClientHelloInner: the outer's session id and the outer
// extensions it refers to (ech_outer_extensions) put back; the padding must be zeros.
Result<std::string> DecodeECHInner(const ClientHello& outer, std::string_view encoded);

// The server's side: the inner hello message when the outer hello's ECH extension opens with one of keys, none
// when there is no such extension or no key opens it; an error for a malformed extension or inner hello.
Result<std::optional<std::string>> OpenECH(const ClientHello& outer, std::string_view outerMsg,
                                           const std::vector<ECHKey>& keys);

}  // namespace korvel::tls
