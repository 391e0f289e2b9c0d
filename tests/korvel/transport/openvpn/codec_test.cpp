// Pure codecs: control packets, tls-crypt, key method 2 records, the PRF, settings and push replies.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "korvel/transport/openvpn/config.h"
#include "korvel/transport/openvpn/key_method.h"
#include "korvel/transport/openvpn/packet.h"
#include "korvel/transport/openvpn/tls_crypt.h"

namespace korvel::openvpn {
namespace {

// OpenSSL's lazily made global state, made on the main thread before any runtime thread touches it.
[[maybe_unused]] const bool kOpenSSL = (OPENSSL_init_crypto(0, nullptr), RAND_status(), true);

// Copies by length, so a zero byte inside a string_view survives. A string literal still ends at
// its first zero, which matters when a test needs one on the wire.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The step of 7 is odd, so the 256 values are all different modulo 256: 3, 10, 17 and so on, with
// k[37] wrapping to 6. Any two slices of the key therefore differ, and a slice taken from the
// wrong offset shows up as a failure.
std::vector<uint8_t> testKey() {
  std::vector<uint8_t> k(256);
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 7 + 3);
  return k;
}

// High nibble first, so 0x0A becomes "0a". DecodeStaticKey has to undo exactly this order.
std::string hexOf(std::span<const uint8_t> b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += d[c >> 4], s += d[c & 15];
  return s;
}

TEST(OpenVPNPacket, EncodesTheWireForms) {
  // MessageID and Payload are set on purpose, to show that an ack drops them. The one byte left is
  // the ack count, zero here.
  ControlPacket ack{.Opcode = Opcode::P_ACK_V1, .MessageID = 9, .Payload = {1, 2}};
  auto body = ack.EncodePlain();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, std::vector<uint8_t>{0});  // message id and payload never written for an ack
  auto back = DecodeControlPlain(Opcode::P_ACK_V1, *body);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->AckIDs.empty());

  ControlPacket reset{.Opcode = Opcode::P_CONTROL_HARD_RESET_CLIENT_V2, .LocalSession = {1, 2, 3, 4, 5, 6, 7, 8}};
  auto wire = reset.Encode(nullptr, 0, 0);
  ASSERT_TRUE(wire);
  // 56 is opcode 7 shifted left by three with key id 0. Eight session bytes follow, then an ack
  // count of 0 and a four-byte message id of 0. With no acks there is no remote session field,
  // which gives 14 bytes.
  EXPECT_EQ(*wire, (std::vector<uint8_t>{56, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0}));
  auto dec = DecodeControlPacket(nullptr, *wire);
  ASSERT_TRUE(dec) << dec.error().Text();
  EXPECT_EQ(dec->Packet.Opcode, Opcode::P_CONTROL_HARD_RESET_CLIENT_V2);
  EXPECT_TRUE(dec->Packet.Payload.empty());

  // Two acks bring in the optional fields: the ids themselves and the remote session after them.
  // 0xFFFFFFFF and 0x01020304 would expose a sign or byte order slip.
  ControlPacket full{.Opcode = Opcode::P_CONTROL_V1, .KeyID = 2, .LocalSession = {9, 9, 9, 9, 9, 9, 9, 9},
                     .AckIDs = {7, 0xFFFFFFFF}, .AckRemoteSession = {1, 1, 1, 1, 2, 2, 2, 2}, .MessageID = 0x01020304,
                     .Payload = bytes("tls bytes")};
  wire = full.Encode(nullptr, 0, 0);
  ASSERT_TRUE(wire);
  // Header 9, ack count 1, two ack ids 8, remote session 8, message id 4 and payload 9 make 39
  // bytes.
  EXPECT_EQ(wire->size(), 9u + 1 + 8 + 8 + 4 + 9);
  // Opcode 4 in the upper five bits and key id 2 in the lower three: 4 * 8 + 2 = 34 = 0x22.
  EXPECT_EQ((*wire)[0], 0x22);
  dec = DecodeControlPacket(nullptr, *wire);
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->Packet.KeyID, 2);
  EXPECT_EQ(dec->Packet.AckIDs, full.AckIDs);
  EXPECT_EQ(dec->Packet.AckRemoteSession, full.AckRemoteSession);
  EXPECT_EQ(dec->Packet.MessageID, full.MessageID);
  EXPECT_EQ(dec->Packet.Payload, full.Payload);

  // 0x3A is 7 * 8 + 2, a client reset that carries key id 2. The last four bytes are the message
  // id in big-endian order, hence 5.
  std::vector<uint8_t> v3{0x3A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  dec = DecodeControlPacket(nullptr, v3);
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->Packet.Opcode, Opcode::P_CONTROL_HARD_RESET_CLIENT_V2);
  EXPECT_EQ(dec->Packet.KeyID, 2);
  EXPECT_EQ(dec->Packet.MessageID, 5u);

  // The ack count travels in one byte, so 255 ids is the most that can be encoded. One more must
  // be an error, as 256 would wrap to a count of 0.
  ControlPacket many{.Opcode = Opcode::P_ACK_V1, .AckIDs = std::vector<uint32_t>(255, 1)};
  EXPECT_TRUE(many.EncodePlain());
  many.AckIDs.push_back(1);
  EXPECT_EQ(many.EncodePlain().error().Text(), "too many ack ids: 256");
  ControlPacket data{.Opcode = Opcode::P_DATA_V1};
  EXPECT_EQ(data.EncodePlain().error().Text(), "opcode P_DATA_V1 is not a control opcode");
}

TEST(OpenVPNPacket, RejectsMalformedPackets) {
  // Prefixes a body with the opcode byte and an all-zero session id, the nine bytes that come
  // before the ack count.
  auto head = [](uint8_t first, std::vector<uint8_t> body) {
    std::vector<uint8_t> p{first, 0, 0, 0, 0, 0, 0, 0, 0};
    p.insert(p.end(), body.begin(), body.end());
    return p;
  };
  // Each packet stops inside a different field, so each error names the first field that cannot be
  // read. For example, {1, 0, 0, 0, 1, 9} holds one complete ack id and then a single byte of the
  // eight-byte remote session. The last three rows have a well-formed body and fail on the opcode
  // alone: 0x48 is 9 * 8, 0x30 is 6 * 8 and 0x60 is 12 * 8.
  struct Case {
    std::vector<uint8_t> packet;
    std::string error;
  } cases[] = {
      {std::vector<uint8_t>(9, 0x20), "control packet too short"},
      {head(0x20, {1}), "control ack array truncated"},
      {head(0x20, {1, 0, 0, 0, 1, 9}), "control ack remote session truncated"},
      {head(0x20, {0, 0, 0}), "control message id truncated"},
      {head(0x28, {0, 1}), "ack packet has trailing payload"},
      {head(0x48, {0, 0, 0, 0, 0}), "opcode P_DATA_V2 is not a control opcode"},
      {head(0x30, {0, 0, 0, 0, 0}), "opcode P_DATA_V1 is not a control opcode"},
      {head(0x60, {0, 0, 0, 0, 0}), "opcode P_UNKNOWN is not a control opcode"},
  };
  for (const auto& c : cases) {
    auto r = DecodeControlPacket(nullptr, c.packet);
    // Must stop the test on success, because error() is meaningful only for a failed result.
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // The plain decoder starts after the nine-byte header, so it has its own length check with its
  // own text.
  EXPECT_EQ(DecodeControlPlain(Opcode::P_CONTROL_V1, {}).error().Text(), "control payload too short");
}

TEST(OpenVPNTLSCrypt, DecodesStaticKeyTexts) {
  auto key = testKey();
  std::string digits = hexOf(key);
  std::string text = "#\r\n# 2048 bit OpenVPN static key\r\n#\r\n-----BEGIN OpenVPN Static key V1-----\r\n";
  // 512 digits in rows of 32 give sixteen lines. The CRLF endings, the # lines and the blank line
  // before the end marker all have to be skipped by the decoder.
  for (size_t i = 0; i < digits.size(); i += 32) text += digits.substr(i, 32) + "\r\n";
  text += "\r\n-----END OpenVPN Static key V1-----\r\n";
  auto a = DecodeStaticKey(bytes(text));
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(*a, key);
  // The same digits with no markers and no line breaks are accepted too.
  auto b = DecodeStaticKey(bytes(digits));
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, key);

  // 510 digits decode cleanly to 255 bytes, so the length check is what refuses them. The next two
  // inputs fail as hex: 511 digits leave half a byte, and "zz" has the right length but is not
  // hex.
  EXPECT_EQ(DecodeStaticKey(bytes(digits.substr(0, 510))).error().Text(),
            "invalid static key length 255, expected 256 bytes");
  EXPECT_FALSE(DecodeStaticKey(bytes(digits.substr(0, 511))));
  EXPECT_FALSE(DecodeStaticKey(bytes("zz" + digits.substr(2))));
  EXPECT_EQ(NewTLSCrypt(std::vector<uint8_t>(255), true).error().Text(),
            "invalid tls-crypt static key length 255, expected 256");
}

// Both ends load the same static key and differ in the direction flag, which picks the half used
// for sending. The test goes from sizes to contents, then to tampering, and last to a whole
// control packet sent through the wrapper.
TEST(OpenVPNTLSCrypt, WrapsAndAuthenticates) {
  auto client = NewTLSCrypt(testKey(), true);
  auto server = NewTLSCrypt(testKey(), false);
  auto other = NewTLSCrypt(testKey(), true);
  ASSERT_TRUE(client && server && other);
  std::vector<uint8_t> header{0x38, 1, 2, 3, 4, 5, 6, 7, 8};

  auto empty = client->Wrap(header, 1, 2, {});
  ASSERT_TRUE(empty);
  // Header 9, packet id 4, time 4 and authentication tag 32 make 49 bytes, the smallest wrapped
  // packet. An empty body adds nothing.
  EXPECT_EQ(empty->size(), 49u);
  auto u = server->Unwrap(*empty);
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_TRUE(u->Body.empty());

  auto body = bytes("some control body");
  // The id and the time have different bytes throughout, so swapping the two fields or reversing
  // their bytes cannot pass unnoticed.
  auto w = client->Wrap(header, 0x01020304, 0xA0B0C0D0, body);
  ASSERT_TRUE(w);
  u = server->Unwrap(*w);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Header, header);
  EXPECT_EQ(u->PacketID, 0x01020304u);
  EXPECT_EQ(u->Time, 0xA0B0C0D0u);
  EXPECT_EQ(u->Body, body);
  EXPECT_NE(std::vector<uint8_t>(w->begin() + 49, w->end()), body);  // encrypted on the wire

  // Same direction on both ends: the receive keys do not match the send keys.
  EXPECT_EQ(other->Unwrap(*w).error().Text(), "tls-crypt authentication failed");
  // Flips one bit in every byte in turn, moving through the bit positions with i % 8. Header,
  // packet id, time, tag and ciphertext must all be covered, and all report the same error.
  for (size_t i = 0; i < w->size(); ++i) {
    auto bad = *w;
    bad[i] ^= uint8_t(1 << (i % 8));
    auto r = server->Unwrap(bad);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_EQ(r.error().Text(), "tls-crypt authentication failed");
  }
  // One byte below the 49-byte minimum, so the length is refused before any authentication error
  // can be reported.
  EXPECT_EQ(server->Unwrap(std::vector<uint8_t>(48)).error().Text(), "tls-crypt packet too short");
  EXPECT_EQ(client->Wrap(std::vector<uint8_t>(8), 0, 0, {}).error().Text(),
            "invalid tls-crypt header length 8, expected 9");

  ControlPacket p{.Opcode = Opcode::P_CONTROL_V1, .MessageID = 4, .Payload = body};
  // Id 7 and time 99 belong to the wrapper and come back in the decoded result beside the packet.
  // The message id 4 is part of the encrypted body.
  auto enc = p.Encode(&*client, 7, 99);
  ASSERT_TRUE(enc);
  auto dec = DecodeControlPacket(&*server, *enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->PacketID, 7u);
  EXPECT_EQ(dec->Time, 99u);
  EXPECT_EQ(dec->Packet.Payload, body);
}

// Reference result from OpenSSL's own TLS 1.0 PRF, against which the project's derivation is
// compared. OpenSSL takes the label and the seed as one string, so callers join them first.
std::vector<uint8_t> kdfPRF(std::span<const uint8_t> secret, std::span<const uint8_t> seed, size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  char md[] = "MD5-SHA1";
  // The constructors take non-const pointers, hence the casts and the writable md array; the
  // buffers serve as inputs here. Size 0 tells OpenSSL to measure the digest name with strlen.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, md, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<uint8_t*>(seed.data()), seed.size()),
      OSSL_PARAM_construct_end()};
  std::vector<uint8_t> out(n);
  // EXPECT rather than ASSERT, since ASSERT needs a function that returns void. It also lets the
  // two frees below run after a failure.
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), n, params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

TEST(OpenVPNKeyMethod, PRFMatchesTLS10) {
  std::vector<uint8_t> seedPart(40, 0x5A);
  // This PRF splits the secret into two halves, one for MD5 and one for SHA-1, and an odd length
  // makes them share the middle byte. With 47 bytes each half has 24, and with 1 byte both halves
  // are that byte. The 100 bytes of output end partway through a 16-byte MD5 block, so truncation
  // is covered as well.
  for (size_t len : {48u, 47u, 1u, 13u}) {
    std::vector<uint8_t> secret(len);
    for (size_t i = 0; i < len; ++i) secret[i] = uint8_t(i * 31 + 1);
    const std::span<const uint8_t> seeds[] = {seedPart};
    auto ours = openvpnPRF(secret, "OpenVPN master secret", seeds, 100);
    auto seed = bytes("OpenVPN master secret");
    seed.insert(seed.end(), seedPart.begin(), seedPart.end());
    EXPECT_EQ(ours, kdfPRF(secret, seed, 100)) << "secret length " << len;
  }
}

TEST(OpenVPNKeyMethod, DerivesKeysInTheirSlots) {
  KeySource c, s;
  // A different fill for each source means that swapping any two of them changes the derived keys.
  c.PreMaster.fill(1), c.Random1.fill(2), c.Random2.fill(3), s.Random1.fill(4), s.Random2.fill(5);
  SessionID cs{1, 2, 3, 4, 5, 6, 7, 8}, ss{8, 7, 6, 5, 4, 3, 2, 1};
  auto k = DeriveClientKeyMaterial(32, c, s, cs, ss);
  ASSERT_TRUE(k);
  // First stage: the master secret is 48 bytes from the pre-master and both Random1 values, client
  // before server. The vector made by the lambda lives until kdfPRF returns, so the span to it
  // stays valid during the call.
  auto master = kdfPRF(c.PreMaster, [&] {
    auto v = bytes("OpenVPN master secret");
    v.insert(v.end(), c.Random1.begin(), c.Random1.end());
    v.insert(v.end(), s.Random1.begin(), s.Random1.end());
    return v;
  }(), 48);
  auto seed = bytes("OpenVPN key expansion");
  // Second stage: the order is client Random2, server Random2, client session, server session.
  // Both peers must use the same order or their keys will not agree.
  for (std::span<const uint8_t> p : {std::span<const uint8_t>(c.Random2), std::span<const uint8_t>(s.Random2),
                                     std::span<const uint8_t>(cs), std::span<const uint8_t>(ss)})
    seed.insert(seed.end(), p.begin(), p.end());
  auto block = kdfPRF(master, seed, 256);
  // The 256-byte block has four slots of 64 bytes: send cipher, send HMAC, receive cipher, receive
  // HMAC. A 32-byte cipher key takes the front of its slot and the rest goes unused, so the
  // receive cipher key starts at 128, not at 96.
  EXPECT_EQ(k->SendCipherKey, std::vector<uint8_t>(block.begin(), block.begin() + 32));
  EXPECT_EQ(k->SendHMACKey, std::vector<uint8_t>(block.begin() + 64, block.begin() + 128));
  EXPECT_EQ(k->RecvCipherKey, std::vector<uint8_t>(block.begin() + 128, block.begin() + 160));
  EXPECT_EQ(k->RecvHMACKey, std::vector<uint8_t>(block.begin() + 192, block.end()));
  EXPECT_EQ(DeriveClientKeyMaterial(16, c, s, cs, ss)->SendCipherKey.size(), 16u);
  // 20 bytes would fit in the slot, so the length has to be checked against the supported key
  // sizes.
  EXPECT_EQ(DeriveClientKeyMaterial(20, c, s, cs, ss).error().Text(), "unsupported data cipher key length 20");
}

TEST(OpenVPNKeyMethod, ClientAndServerRecords) {
  auto r = NewClientKeyMethod2Record("", "", "", "");
  ASSERT_TRUE(r);
  auto m = r->MarshalClient();
  // Four zero bytes, the method byte, 48 bytes of pre-master and two 32-byte randoms make 117.
  // Four empty strings add two length bytes each, for 125.
  ASSERT_EQ(m.size(), 125u);
  EXPECT_EQ(m[4], 2);
  EXPECT_EQ(std::vector<uint8_t>(m.begin() + 117, m.end()), std::vector<uint8_t>(8, 0));
  // Guards against a record whose pre-master was never filled with random bytes.
  EXPECT_NE(r->Sources.Client.PreMaster, decltype(r->Sources.Client.PreMaster){});

  r->Username = "bob";
  m = r->MarshalClient();
  // The empty options string takes bytes 117 and 118, so the username starts at 119. Its length is
  // 4 because the terminating zero is counted, while an empty string is written as length 0 with
  // no terminator.
  EXPECT_EQ(std::vector<uint8_t>(m.begin() + 119, m.begin() + 125), (std::vector<uint8_t>{0, 4, 'b', 'o', 'b', 0}));

  // The fixed part of a server record is 4 + 1 + 64 = 69 bytes; unlike the client's it has no
  // pre-master. Method byte 0x12 must be read as method 2, so the upper four bits are ignored.
  std::vector<uint8_t> server(69, 0);
  server[4] = 0x12;
  for (int i = 0; i < 64; ++i) server[5 + i] = uint8_t(i);
  auto p = ParseServerKeyMethod2Record(std::vector<uint8_t>(server.begin(), server.end() - 1));
  EXPECT_EQ(p.error().Text(), "key method 2 packet too short");
  // At exactly 69 bytes the fixed part is complete and the options length is missing, so the error
  // comes from the string reader and keeps its identity for Is().
  p = ParseServerKeyMethod2Record(server);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "read options: openvpn string truncated");
  EXPECT_TRUE(p.error().Is(ErrOpenVPNStringTruncated()));
  // Two zero bytes supply an empty options string. The strings after it may be absent altogether.
  auto s71 = server;
  s71.insert(s71.end(), {0, 0});
  p = ParseServerKeyMethod2Record(s71);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Options, "");
  EXPECT_EQ(p->Sources.Server.Random1[1], 1);
  // Random2 begins 32 bytes after Random1, and the counting fill puts the value 32 there.
  EXPECT_EQ(p->Sources.Server.Random2[0], 32);

  auto opts = server;
  // "abc" is sent with length 3 and no terminator, while "us" is sent with length 3 including one.
  // A final zero is removed only when it is present.
  opts.insert(opts.end(), {0, 3, 'a', 'b', 'c', 0, 3, 'u', 's', 0});
  p = ParseServerKeyMethod2Record(opts);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Options, "abc");  // no terminating zero: every byte kept
  EXPECT_EQ(p->Username, "us");

  s71[4] = 0x01;
  EXPECT_EQ(ParseServerKeyMethod2Record(s71).error().Text(), "unsupported key method 1");
  // The method is valid again and the options are still missing, so this also shows that the
  // prefix is checked before the strings.
  server[4] = 2, server[2] = 1;
  EXPECT_EQ(ParseServerKeyMethod2Record(server).error().Text(), "invalid key method 2 prefix");
}

TEST(OpenVPNKeyMethod, OptionsString) {
  // The whole string is compared because the order of its items matters. An empty last argument
  // leaves comp-lzo out, and "yes" in the next call places it between proto and cipher.
  EXPECT_EQ(InstallScriptOptionsString("udp", "AES-128-GCM", "SHA256", ""),
            "V4,dev-type tun,link-mtu 1550,tun-mtu 1500,proto UDPv4,cipher AES-128-GCM,auth SHA256,keysize 128,"
            "key-method 2,tls-client");
  EXPECT_EQ(InstallScriptOptionsString("tcp", "AES-256-CBC", "SHA1", "yes"),
            "V4,dev-type tun,link-mtu 1544,tun-mtu 1500,proto TCPv4_CLIENT,comp-lzo,cipher AES-256-CBC,auth SHA1,"
            "keysize 256,key-method 2,tls-client");
  EXPECT_NE(InstallScriptOptionsString("udp", "AES-192-GCM", "SHA1", "").find("keysize 128"), std::string::npos);
}

// PEM in form only: AAAA decodes to three zero bytes, not a certificate. Prepare therefore has to
// check the envelope and not parse the contents.
constexpr char kPEM[] = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";

// The smallest configuration that Prepare accepts, with a username in place of a certificate and
// key. The spaces around the host are there to be trimmed.
ClientConfig baseConfig() {
  ClientConfig c;
  c.RemoteHost = " 127.0.0.1 ";
  c.RemotePort = 1194;
  c.CA = kPEM;
  c.Username = "u";
  return c;
}

TEST(OpenVPNConfig, NormalisesAndValidates) {
  // Each row changes one thing in a fresh base configuration. A blank value counts as missing, so
  // a CA of "\n" is reported as absent while "x" is reported as not PEM. A certificate without its
  // key is refused even though the username is still set.
  struct Case {
    void (*edit)(ClientConfig&);
    std::string error;
    std::string field;  // the prepared value checked when there is no error
  } cases[] = {
      {[](ClientConfig& c) { c.Proto = " TCP4-Client "; }, "", "tcp"},
      {[](ClientConfig& c) { c.Proto = "udp6"; }, "unsupported openvpn proto \"udp6\": only udp and tcp are supported", ""},
      {[](ClientConfig& c) { c.Cipher = "aes-cbc"; }, "", "AES-128-CBC"},
      {[](ClientConfig& c) { c.Cipher = ""; }, "", "AES-128-GCM"},
      {[](ClientConfig& c) { c.Cipher = "BF-CBC"; },
       "unsupported openvpn cipher \"BF-CBC\": only AES-128-GCM, AES-192-GCM, AES-256-GCM, AES-128-CBC, "
       "AES-192-CBC, AES-256-CBC and CHACHA20-POLY1305 are supported", ""},
      {[](ClientConfig& c) { c.Auth = "sha-1"; }, "", "SHA1"},
      {[](ClientConfig& c) { c.Auth = "SHA224"; },
       "unsupported openvpn auth \"SHA224\": only MD5, SHA1, SHA256, SHA384 and SHA512 are supported", ""},
      {[](ClientConfig& c) { c.CompLZO = "Adaptive"; }, "", "yes"},
      {[](ClientConfig& c) { c.CompLZO = "no"; }, "", "no"},
      {[](ClientConfig& c) { c.Cert = kPEM; },
       "openvpn cert and key must both be set when using client certificate auth", ""},
      {[](ClientConfig& c) { c.Username = " "; }, "openvpn requires either cert+key or username (auth-user-pass)", ""},
      {[](ClientConfig& c) { c.Cert = kPEM, c.Key = "junk"; }, "inline <key> block is not PEM", ""},
      {[](ClientConfig& c) { c.CA = "\n"; }, "openvpn config requires inline <ca> block", ""},
      {[](ClientConfig& c) { c.CA = "x"; }, "inline <ca> block is not PEM", ""},
      {[](ClientConfig& c) { c.RemotePort = 0; }, "openvpn config requires remote host and port", ""},
      {[](ClientConfig& c) { c.Dev = "TAP"; }, "unsupported openvpn dev \"tap\": only dev tun is supported", ""},
      {[](ClientConfig& c) { c.PingRestart = std::chrono::seconds(-1); }, "openvpn ping restart must be positive", ""},
      {[](ClientConfig& c) { c.TLSCrypt = "abcd"; },
       "parse tls-crypt key: invalid static key length 2, expected 256 bytes", ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    ClientConfig c = baseConfig();
    cases[i].edit(c);
    // Prepare rewrites the configuration in place and returns an Error that tests false on
    // success.
    Error e = c.Prepare();
    if (!cases[i].error.empty()) {
      EXPECT_EQ(e.Text(), cases[i].error) << "case " << i;
      continue;
    }
    ASSERT_FALSE(e) << "case " << i << ": " << e.Text();
    EXPECT_EQ(c.RemoteHost, "127.0.0.1");
    EXPECT_EQ(c.Dev, "tun");
    // One expected value is compared with four fields, which works because no accepted value could
    // belong to two of them.
    EXPECT_TRUE(c.Proto == cases[i].field || c.Cipher == cases[i].field || c.Auth == cases[i].field ||
                c.CompLZO == cases[i].field)
        << "case " << i;
  }
  ClientConfig c = baseConfig();
  c.RemoteHost = "2001:db8::1";
  // An IPv6 host needs brackets, or its last group would run into the port.
  EXPECT_EQ(c.RemoteAddress(), "[2001:db8::1]:1194");
  c.Cipher = "CHACHA20-POLY1305";
  EXPECT_EQ(c.DataCipherKeyLength(), 32u);
  c.Cipher = "AES-192-GCM";
  EXPECT_EQ(c.DataCipherKeyLength(), 24u);
  // This time all 512 digits sit on one line with LF endings. Prepare decodes the text into
  // TLSCryptKey, and the emptied cipher falls back to its default.
  c.TLSCrypt = "-----BEGIN OpenVPN Static key V1-----\n" + hexOf(testKey()) + "\n-----END OpenVPN Static key V1-----";
  c.Cipher = "";
  ASSERT_FALSE(c.Prepare());
  EXPECT_EQ(c.TLSCryptKey, testKey());
}

TEST(OpenVPNConfig, ParsesPushReplies) {
  std::string raw = std::string("PUSH_REPLY,route 10.0.0.0 255.0.0.0,topology subnet,ifconfig 10.8.0.2 ") +
                    "255.255.255.0,peer-id 3,dhcp-option DNS 10.8.0.1" + std::string(1, '\0');
  auto r = ParsePushReply(raw);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Raw.back(), '1');
  ASSERT_EQ(r->Prefixes.size(), 1u);
  EXPECT_EQ(r->Prefixes[0].String(), "10.8.0.2/24");
  ASSERT_EQ(r->Routes.size(), 1u);
  EXPECT_EQ(r->Routes[0].String(), "10.0.0.0/8");
  ASSERT_EQ(r->DNS.size(), 1u);
  EXPECT_EQ(r->DNS[0].String(), "10.8.0.1");
  EXPECT_EQ(r->PeerID, 3u);

  r = ParsePushReply("PUSH_REPLY,ifconfig 10.8.0.6 10.8.0.5,route 10.1.0.0 255.0.255.0,route 10.2.0.0 "
                     "255.255.0.0 10.8.0.5 1,dhcp-option dns 1.1.1.1,redirect-gateway def1,block-ipv6,"
                     "ifconfig-ipv6 fd00::2/64 fd00::1");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Prefixes.size(), 2u);
  EXPECT_EQ(r->Prefixes[0].String(), "10.8.0.6/32");
  EXPECT_EQ(r->Prefixes[1].String(), "fd00::2/64");
  ASSERT_EQ(r->Routes.size(), 1u);
  EXPECT_EQ(r->Routes[0].String(), "10.2.0.0/16");
  EXPECT_TRUE(r->DNS.empty());
  // No peer-id was pushed, so the result holds the largest 24-bit value in its place.
  EXPECT_EQ(r->PeerID, 0xFFFFFFu);
  EXPECT_TRUE(r->Redirect && r->BlockIPv6);

  // 16777216 is 2^24, one more than the three peer id bytes in a data packet can hold. A reply
  // with routes but no address is an error too.
  struct Case {
    std::string text, error;
  } bad[] = {
      {"PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,peer-id 16777216", "parse pushed peer-id \"16777216\""},
      {"PUSH_REPLY,route 10.0.0.0 255.0.0.0", "openvpn push reply missing ifconfig address"},
      {"AUTH_FAILED", "unexpected openvpn push message \"AUTH_FAILED\""},
      {"PUSH_REPLY,ifconfig fd00::1 255.255.255.0", "openvpn ifconfig requires ipv4 address and mask"},
      {"PUSH_REPLY,ifconfig 10.8.0.x 255.255.255.0", "parse pushed ipv4 address \"10.8.0.x\""},
  };
  for (const auto& c : bad) {
    auto e = ParsePushReply(c.text);
    ASSERT_FALSE(e) << c.text;
    // Only the start is compared, so a parse error may add its own cause after the quoted value.
    EXPECT_TRUE(e.error().Text().starts_with(c.error)) << e.error().Text();
  }
}

}  // namespace
}  // namespace korvel::openvpn
