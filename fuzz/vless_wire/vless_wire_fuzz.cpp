// The first byte picks the code under test, the rest is what the peer sends:
// 0: the VLESS response in front of a stream. 1: Vision frames read through a plain outer layer. 2: the TLS
// filter over buffers cut at the input's own byte values. 3: encrypted records (and with the next byte odd,
// masked headers) opened under a fixed key. 4: padding descriptions and setting texts. 5: the server handshake
// under fixed keys. 6: the client handshake against any server answer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korvel/common/base/base64.h"
#include "korvel/common/base/runtime.h"
#include "korvel/component/tls/mlkem.h"
#include "korvel/transport/vless/encryption/encryption.h"
#include "korvel/transport/vless/vision/vision.h"
#include "korvel/transport/vless/vless.h"
#include "fuzz/stream_support.h"

namespace {
using namespace korvel;
namespace enc = korvel::vless::encryption;
using fuzzsupport::check;
using fuzzsupport::run;

// The peer's bytes as a stream, a few at a time; writes are kept.
class scriptedConn final : public fuzzsupport::ScriptedConn, public net::SecureLayer {
 public:
  explicit scriptedConn(std::string in) : ScriptedConn(std::move(in), 7) {}
  // net::SecureLayer, for Vision: a layer that holds nothing.
  bool IsTLS() const override { return false; }
  bool HandshakeComplete() const override { return true; }
  uint16_t Version() const override { return 0; }
  net::ConnPtr NetConn() const override { return std::const_pointer_cast<net::Conn>(shared_from_this()); }
  std::vector<std::byte> TakeInput() override { return {}; }
  std::vector<std::byte> TakeRawInput() override { return {}; }
};

// Reads until an error; every read gives at least one byte.
net::Task<size_t> drain(net::ConnPtr c) {
  std::vector<std::byte> b(97);
  size_t total = 0;
  for (;;) {
    auto r = co_await c->Read(b);
    if (!r) co_return total;
    check(*r > 0 && *r <= b.size());
    total += *r;
  }
}

const vless::UserID kID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

enc::Bytes fixed(size_t n, uint8_t seed) {
  enc::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

std::string serverSetting() {
  return "mlkem768x25519plus.native.600s." + EncodeBase64(fixed(32, 3), Base64::RawURL) + "." +
         EncodeBase64(fixed(64, 9), Base64::RawURL);
}
std::string clientSetting() {
  auto s = enc::NewServer(serverSetting());
  check(s && *s);
  std::string out = "mlkem768x25519plus.native.0rtt";
  for (const auto& k : (*s)->NfsSKeys) out += "." + EncodeBase64(k.pub, Base64::RawURL);
  (*s)->Close();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0] % 7;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (mode) {
    case 0: {
      auto raw = std::make_shared<scriptedConn>(in);
      auto c = vless::NewClient(kID, "").newConn(raw, vless::NewDstAddr(HostPort("a.test", 1), false));
      size_t n = run(drain(c));
      check(n <= in.size());
      break;
    }
    case 1: {
      auto raw = std::make_shared<scriptedConn>(in);
      auto v = vision::NewConn(raw, raw, kID);
      check(v.has_value());
      run(drain(*v));
      break;
    }
    case 2: {
      vision::TrafficState t;
      size_t at = 0;
      while (at < in.size() && t.packetsToFilter > 0) {
        size_t n = std::min(in.size() - at, static_cast<size_t>(static_cast<uint8_t>(in[at])) * 8 + 1);
        t.FilterTLS({reinterpret_cast<const uint8_t*>(in.data()) + at, n});
        at += n;
      }
      for (auto p : vision::ReshapeBuffer(std::as_bytes(std::span(in.data(), in.size())))) check(p.size() <= 8192);
      break;
    }
    case 3: {
      if (in.empty()) return 0;
      bool masked = in[0] & 1;
      auto raw = std::make_shared<scriptedConn>(in.substr(1));
      enc::Bytes key = fixed(96, 1), iv = fixed(16, 2);
      net::ConnPtr under = raw;
      if (masked) under = std::make_shared<enc::XorConn>(raw, nullptr, enc::NewCTR(key, iv), 0, 0);
      auto c = std::make_shared<enc::CommonConn>(under, in[0] & 2);
      c->UnitedKey = key;
      c->Aead = enc::NewAEAD(iv, key, c->UseAES);
      c->PeerAEAD = enc::NewAEAD(iv, key, c->UseAES);
      run(drain(c));
      break;
    }
    case 4: {
      enc::Padding p;
      if (!enc::ParsePadding(in, p)) {
        auto d = enc::CreatPadding(p);
        size_t sum = 0;
        for (size_t l : d.lens) sum += l;
        check(sum == d.total && d.total <= 65553);
      }
      auto c = enc::NewClient(in);
      auto s = enc::NewServer(in);
      if (s && *s) (*s)->Close();
      break;
    }
    case 5: {
      // Kept for the process's life: its ticket task must not outlive the runtime at exit.
      static auto* server = new std::shared_ptr<enc::ServerInstance>(*enc::NewServer(serverSetting()));
      auto raw = std::make_shared<scriptedConn>(in);
      auto c = run((*server)->Handshake(raw));
      if (c) run(drain(*c));
      break;
    }
    case 6: {
      static auto* client = new std::shared_ptr<enc::ClientInstance>(*enc::NewClient(clientSetting()));
      auto raw = std::make_shared<scriptedConn>(in);
      auto c = run((*client)->Handshake(raw));
      if (c) run(drain(*c));
      break;
    }
  }
  return 0;
}
