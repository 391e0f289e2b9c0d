// VLESS encryption next to its bare primitives: one 8192-byte record sealed and opened (AES-256-GCM and
// ChaCha20-Poly1305) beside the same AEAD through EVP alone; full handshakes per second for an X25519, an
// ML-KEM-768 and a two-key relay chain beside one OpenSSL X25519 agreement; BLAKE3 throughput of 1 MiB
// inputs (for b3sum's figure, time `b3sum` over a file of the same bytes); and 16 KiB inner records carried from
// server to client over TLS 1.3 on loopback: plainly, through Vision after its end command (still inside the outer
// TLS) and through Vision after its direct switch (beneath it).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/common/base/base64.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/crypto/blake3/blake3.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/ca/tls_client.h"
#include "korvel/component/tls/mlkem.h"
#include "korvel/listener/config/tls_server.h"
#include "korvel/transport/vless/vision/vision.h"
#include "../../tests/support/test_certs.h"
#include "korvel/transport/vless/encryption/encryption.h"

namespace korvel::vless::encryption {
namespace {

// Starts the coroutine on the runtime's strand and blocks the calling thread until its result is
// there; an exception thrown inside comes out of get(). Call it from the benchmark's thread and
// not from code on that strand, where the wait would hold up the very coroutine it waits for.
template <class T>
T await(net::Task<T> t) {
  return boost::asio::co_spawn(runtime::Strand(), std::move(t), boost::asio::use_future).get();
}

Bytes rnd(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

void BM_RecordSealOpen(benchmark::State& st) {
  bool aes = st.range(0) == 1;
  Bytes key = rnd(96), ctx = rnd(16), plain = rnd(8192);
  // The last two bytes are a big-endian length: 0x2010 is 8208, the 8192 bytes of plaintext and a
  // 16-byte tag. The bare EVP run authenticates the same five bytes, which keeps the two figures
  // comparable.
  uint8_t h[5] = {0x17, 3, 3, 0x20, 0x10};
  // Both ends come from the same context and key, so r can open what w seals. Neither call takes a
  // nonce, so the two must advance in step: each record is opened once, in the order of sealing.
  auto w = NewAEAD(ctx, key, aes), r = NewAEAD(ctx, key, aes);
  for (auto _ : st) {
    auto sealed = w->Seal(plain, h);
    auto opened = r->Open(sealed, h);
    benchmark::DoNotOptimize(opened);
  }
  // One round seals and opens the record but counts its 8192 bytes once, so the figure is for the
  // pair of operations.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * 8192);
  st.SetLabel(aes ? "AES-256-GCM" : "ChaCha20-Poly1305");
}
BENCHMARK(BM_RecordSealOpen)->Arg(1)->Arg(0);

void BM_BareEVPSealOpen(benchmark::State& st) {
  bool aes = st.range(0) == 1;
  const EVP_CIPHER* c = aes ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
  Bytes key = rnd(32), nonce = rnd(12), plain = rnd(8192), out(8192), back(8192);
  uint8_t h[5] = {0x17, 3, 3, 0x20, 0x10}, tag[16];
  EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* d = EVP_CIPHER_CTX_new();
  for (auto _ : st) {
    int n = 0;
    // Cipher, key and nonce are given again in each round, so the key setup is part of the
    // measured time.
    EVP_EncryptInit_ex(e, c, nullptr, key.data(), nonce.data());
    // A null output makes these five bytes additional data: authenticated, with no ciphertext of
    // their own.
    EVP_EncryptUpdate(e, nullptr, &n, h, 5);
    EVP_EncryptUpdate(e, out.data(), &n, plain.data(), 8192);
    // n is 8192 here, so this points just past the ciphertext. These AEAD ciphers write nothing
    // more in the final step, but it has to run before the tag can be read.
    EVP_EncryptFinal_ex(e, out.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    EVP_DecryptInit_ex(d, c, nullptr, key.data(), nonce.data());
    EVP_DecryptUpdate(d, nullptr, &n, h, 5);
    EVP_DecryptUpdate(d, back.data(), &n, out.data(), 8192);
    // The expected tag must be set before the final call, since that call compares it and reports
    // whether the record is genuine.
    EVP_CIPHER_CTX_ctrl(d, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    benchmark::DoNotOptimize(EVP_DecryptFinal_ex(d, back.data() + n, &n));
  }
  EVP_CIPHER_CTX_free(e);
  EVP_CIPHER_CTX_free(d);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * 8192);
}
BENCHMARK(BM_BareEVPSealOpen)->Arg(1)->Arg(0);

// Server and client settings for a relay chain of X25519 (0), ML-KEM-768 (1) or both (2).
std::pair<std::string, std::string> settings(int kinds) {
  // The first string is the server's and gets the private parts; the second is the client's and
  // gets the matching public ones. Keys are appended to both in the same order, so the two chains
  // line up.
  std::string s = "mlkem768x25519plus.native.0s", c = "mlkem768x25519plus.native.1rtt";
  // Kinds 0 and 2 enter here, and 1 and 2 enter the next block, so 2 yields an X25519 key followed
  // by an ML-KEM-768 key.
  if (kinds != 1) {
    Bytes priv = rnd(32), pub(32);
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(k, pub.data(), &n);
    EVP_PKEY_free(k);
    s += "." + EncodeBase64(priv, Base64::RawURL);
    c += "." + EncodeBase64(pub, Base64::RawURL);
  }
  if (kinds != 0) {
    // The key generator takes the 64 bytes as two halves of 32. The server's string carries the
    // whole seed, the client's only the encapsulation key derived from it.
    Bytes seed = rnd(64);
    auto kp = tls::mlkem768::KeyGenFromSeed(std::string_view(reinterpret_cast<char*>(seed.data()), 32),
                                            std::string_view(reinterpret_cast<char*>(seed.data()) + 32, 32));
    s += "." + EncodeBase64(seed, Base64::RawURL);
    c += "." + EncodeBase64(kp.ek, Base64::RawURL);
  }
  // The smallest padding, so the figure is the key exchange's.
  return {s + ".100-35-35", c + ".100-35-35"};
}

void BM_Handshake(benchmark::State& st) {
  auto [ss, cs] = settings(static_cast<int>(st.range(0)));
  // Server and client are built once, outside the loop, so parsing the settings is not timed.
  auto s = *NewServer(ss);
  auto c = *NewClient(cs);
  for (auto _ : st) {
    auto [a, b] = *await(net::LoopbackPair());
    // The server's half must be under way before the client's is awaited: await blocks this
    // thread, and the client needs the server's answer to finish.
    auto sf = boost::asio::co_spawn(runtime::Strand(), s->Handshake(b), boost::asio::use_future);
    auto cr = await(c->Handshake(a));
    auto sr = sf.get();
    if (!cr || !sr) st.SkipWithError("handshake failed");
    a->Close();
    b->Close();
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
  st.SetLabel(st.range(0) == 0 ? "X25519" : st.range(0) == 1 ? "ML-KEM-768" : "X25519 + ML-KEM-768");
  s->Close();
}
BENCHMARK(BM_Handshake)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

void BM_OpenSSLX25519(benchmark::State& st) {
  EVP_PKEY* peer = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  for (auto _ : st) {
    // A new key pair in each round makes one item a key generation plus one agreement; only the
    // peer's key is reused.
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
    uint8_t out[32];
    // On input n is the room in out, on return the length of the secret, so it is set anew for
    // each derivation.
    size_t n = 32;
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    EVP_PKEY_derive(ctx, out, &n);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(k);
  }
  EVP_PKEY_free(peer);
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}
BENCHMARK(BM_OpenSSLX25519);

void BM_Blake3(benchmark::State& st) {
  Bytes in = rnd(1 << 20);
  for (auto _ : st) benchmark::DoNotOptimize(blake3::Sum(in));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * (1 << 20));
}
BENCHMARK(BM_Blake3);


// Builds a five-byte header and n filler bytes. The length is stored big-endian in two bytes, so n
// must stay below 65536: 16384 is 0x4000, stored as 0x40 and 0x00, and the whole string is 16389
// bytes long.
std::string tlsRecord(uint8_t type, size_t n) {
  std::string r(5 + n, 'r');
  r[0] = static_cast<char>(type), r[1] = 3, r[2] = 3, r[3] = static_cast<char>(n >> 8), r[4] = static_cast<char>(n);
  return r;
}

// A client and a server end of one TLS 1.3 connection on loopback (OpenSSL both sides).
std::pair<net::ConnPtr, net::ConnPtr> tlsPair() {
  // Made on the first call and kept for the whole run. Being static, it can be used by the
  // certificate callback below without a capture.
  static auto* kp = [] {
    auto cert = testsupport::MakeCert("bench.test", nullptr, false, -1, 30);
    return new ca::KeyPairPtr(*ca::X509KeyPair(cert.CertPEM(), cert.KeyPEM()));
  }();
  auto l = *net::ListenTCP(HostPort(IP::V4(127, 0, 0, 1), 0));
  listener::TLSServerConfig tc;
  tc.Certificate = [] { return Result<ca::KeyPairPtr>(*kp); };
  auto tl = *listener::NewTLSListener(l, tc);
  // The listener is passed as an argument because the coroutine keeps its parameters, while
  // captures would vanish with this temporary lambda.
  auto accepted = boost::asio::co_spawn(runtime::Strand(), [](net::ListenerPtr tl) -> net::Task<net::ConnPtr> {
    auto c = co_await tl->Accept();
    std::byte one[1];
    co_await net::ReadFull(**c, std::span(one));
    co_return *c;
  }(tl), boost::asio::use_future);
  auto raw = *await(net::DialTCP(l->Addr()));
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->InsecureSkipVerify = true;
  auto client = *await(ca::Client(raw, cfg, "bench.test"));
  // This byte is the one the accepting coroutine waits for, so it must be written before
  // accepted.get(), or that wait would not end.
  const std::byte one[1] = {};
  (void)await(client->Write(one));
  auto server = accepted.get();
  tl->Close();
  return {client, server};
}

// Reads and discards exactly n bytes. Each read is capped at what is still due, so bytes of a
// later round are left alone. It ends early with the first read error; n = 0 returns success
// without reading.
net::Task<Error> readN(net::ConnPtr c, size_t n) {
  std::vector<std::byte> b(65536);
  for (size_t got = 0; got < n;) {
    auto r = co_await c->Read(std::span(b).first(std::min(b.size(), n - got)));
    if (!r) co_return r.error();
    got += *r;
  }
  co_return Error();
}

void BM_InnerRecordsOverTLS(benchmark::State& st) {
  int mode = static_cast<int>(st.range(0));
  auto [client, server] = tlsPair();
  // The measured data flows from server to client, so the client's end reads.
  net::ConnPtr rd = client, wr = server;
  if (mode > 0) {
    auto cv = *vision::NewConn(client, client, vision::UserID{});
    auto sv = *vision::NewConn(server, server, vision::UserID{});
    rd = cv, wr = sv;
    // The inner handshake as Vision sees it: a client hello, then a server hello that allows the switch (mode 2)
    // or one that does not (mode 1).
    std::string ch = tlsRecord(0x16, 300);
    ch[2] = 1, ch[5] = 1;
    // The lengths must agree: 0x4e is 78 bytes of hello body, 0x52 is 82 with the four-byte
    // handshake header, and the full record is 87. Pieces with zero bytes need an explicit size,
    // or they would be cut at the first zero. The modes differ only in the cipher suite, 0x1301 or
    // 0x1305. Each hello is read in full before the next step, so both wrappers have seen both.
    std::string sh = "\x16\x03\x03" + std::string("\x00\x52\x02\x00\x00\x4e\x03\x03", 8) + std::string(32, 'R') +
                     "\x20" + std::string(32, 'S') + (mode == 2 ? std::string("\x13\x01\x00", 3) : std::string("\x13\x05\x00", 3)) +
                     std::string("\x00\x06\x00\x2b\x00\x02\x03\x04", 8);
    (void)await(rd->Write(std::as_bytes(std::span(ch.data(), ch.size()))));
    (void)await(readN(wr, ch.size()));
    (void)await(wr->Write(std::as_bytes(std::span(sh.data(), sh.size()))));
    (void)await(readN(rd, sh.size()));
  }
  std::string rec = tlsRecord(0x17, 16384);
  constexpr size_t kPer = 256;
  for (auto _ : st) {
    // The reader starts first, as 256 records of 16389 bytes, about 4 MiB, could fill the socket
    // buffers and block a write with nobody reading. Waiting for it afterwards makes the time
    // cover delivery.
    auto done = boost::asio::co_spawn(runtime::Strand(), readN(rd, kPer * rec.size()), boost::asio::use_future);
    for (size_t i = 0; i < kPer; ++i) (void)await(wr->Write(std::as_bytes(std::span(rec.data(), rec.size()))));
    if (done.get()) st.SkipWithError("read failed");
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kPer * static_cast<int64_t>(rec.size()));
  st.SetLabel(mode == 0 ? "plain TLS 1.3" : mode == 1 ? "Vision, framing ended" : "Vision, direct");
  client->Close();
  server->Close();
}
BENCHMARK(BM_InnerRecordsOverTLS)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();


// An encrypted VLESS stream on loopback after an X25519 handshake, the client's cipher AES-256-GCM (1) or
// ChaCha20-Poly1305 (0): the one figure of the encryption layer alone that a download cannot choose.
void BM_EncryptedStream(benchmark::State& st) {
  auto [ss, cs] = settings(0);
  auto s = *NewServer(ss);
  auto c = *NewClient(cs);
  // Chosen before the handshake, and on the client alone; the server gets no matching setting.
  c->UseAES = st.range(0) == 1;
  auto [a, b] = *await(net::LoopbackPair());
  auto sf = boost::asio::co_spawn(runtime::Strand(), s->Handshake(b), boost::asio::use_future);
  auto cr = await(c->Handshake(a));
  auto sr = sf.get();
  if (!cr || !sr) {
    st.SkipWithError("handshake failed");
    return;
  }
  // Here the client writes and the server reads, the reverse of the inner-record runs.
  net::ConnPtr wr = *cr, rd = *sr;
  const std::string chunk(16384, 'e');
  constexpr size_t kPer = 256;
  for (auto _ : st) {
    // One round moves 256 × 16384 bytes, exactly 4 MiB, and ends when the server has decrypted the
    // last of them.
    auto done = boost::asio::co_spawn(runtime::Strand(), readN(rd, kPer * chunk.size()), boost::asio::use_future);
    for (size_t i = 0; i < kPer; ++i) (void)await(wr->Write(std::as_bytes(std::span(chunk.data(), chunk.size()))));
    if (done.get()) st.SkipWithError("read failed");
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kPer * static_cast<int64_t>(chunk.size()));
  st.SetLabel(st.range(0) == 1 ? "AES-256-GCM" : "ChaCha20-Poly1305");
  wr->Close();
  rd->Close();
  s->Close();
}
BENCHMARK(BM_EncryptedStream)->Arg(1)->Arg(0)->UseRealTime();

}  // namespace
}  // namespace korvel::vless::encryption

BENCHMARK_MAIN();
