// The 2022 edition: BLAKE3-derived session subkeys, time-stamped request and response headers, identity
// headers for relays and multi-user servers, and the UDP packets with their session and packet IDs.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "korvel/transport/shadowsocks/engine/engine.h"
#include "korvel/transport/shadowsocks/shadowaead/cipher.h"

namespace korvel::shadowsocks::ss2022 {

struct Keys {
  std::vector<std::vector<uint8_t>> Identity;  // iPSK0 ... iPSKn-1
  std::vector<uint8_t> User;                   // uPSK
};
// "iPSK0:...:uPSK", each the standard base64 of keyLen bytes.
Result<Keys> ParseKeys(std::string_view password, size_t keyLen);

std::vector<uint8_t> SessionSubkey(std::span<const uint8_t> psk, std::span<const uint8_t> saltOrSession);
// The TCP identity header of hop i (keys.Identity[i]) for the request salt.
std::vector<uint8_t> TCPIdentityHeader(const Keys& keys, size_t i, std::span<const uint8_t> salt);
// AES-ECB of one block; key of 16 or 32 bytes.
std::vector<uint8_t> AESBlock(std::span<const uint8_t> key, std::span<const uint8_t> block, bool decrypt = false);

// The 2022 methods: name, key length, the TCP AEAD, whether the method has identity headers and the AES
// packet form, and else the extended-nonce AEAD of its packets (keyed with the PSK itself).
struct Kind {
  std::string_view name;
  size_t keyLen;
  shadowaead::AEADMaker tcp;
  bool aes;
  shadowaead::AEADMaker udp = nullptr;
};
std::span<const Kind> Kinds();

// A 2022 method by name ("2022-blake3-aes-128-gcm", ...); null when the name is not one.
Result<engine::MethodPtr> NewMethod(std::string_view name, std::string_view password, engine::Clock now,
                                    bool* known);

// The server side of a 2022 method for one user key (behind the identity keys when the password names any): salts
// are accepted once within the time window, and each client session's packet IDs through a sliding window.
Result<engine::ServerMethodPtr> NewServerMethod(std::string_view name, std::string_view password, engine::Clock now,
                                                bool* known);

}  // namespace korvel::shadowsocks::ss2022
