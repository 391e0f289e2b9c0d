// Byte 0: bit 0 the method (http_simple or tls1.2_ticket_auth), bit 1 (TLS) puts a server hello that checks out
// in front of the rest. Byte 1 sets the size of each read (1 to 256 bytes). The rest is what the node sends.
// Checks: reads hand over no more than the node sent and never an empty read; the connection ends with an error
// (the end of the input at the latest).
#include <cstring>
#include <string>

#include "fuzz/stream_support.h"
#include "korvel/transport/ssr/obfs/obfs.h"
#include "korvel/transport/ssr/tools/tools.h"

namespace {
using namespace korvel;
using fuzzsupport::check;

const std::vector<uint8_t> kKey(16, 0x61);

std::string hmac10(const std::string& id, const std::string& data) {
  std::vector<uint8_t> k = kKey;
  k.insert(k.end(), id.begin(), id.end());
  auto m = ssr::tools::HmacSHA1(k, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  return std::string(m.begin(), m.begin() + 10);
}

net::Task<void> drive(bool tls, bool hello, size_t piece, std::string rest) {
  ssr::obfs::Base b{"node.test", 443, kKey, 16, ""};
  auto o = ssr::obfs::PickObfs(tls ? "tls1.2_ticket_auth" : "http_simple", b);
  check(o.has_value());
  auto raw = std::make_shared<fuzzsupport::ScriptedConn>("", piece);
  auto c = o->first->StreamConn(raw);
  auto w = co_await c->Write(std::as_bytes(std::span("first data", 10)));
  check(w.has_value());
  if (tls && hello) {
    const std::string id = raw->out.substr(44, 32);
    std::string sh(11, '\x16');
    const std::string random(22, 'r');
    sh += random + hmac10(id, random) + std::string(30, 'z');
    sh += hmac10(id, sh);
    rest = sh + rest;
  }
  raw->Feed(rest);
  std::vector<std::byte> buf(97);
  size_t total = 0;
  for (;;) {
    auto r = co_await c->Read(buf);
    if (!r) break;
    check(*r > 0 && *r <= buf.size());
    total += *r;
    check(total <= rest.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool tls = data[0] & 1, hello = data[0] & 2;
  const size_t piece = size_t(data[1]) + 1;
  fuzzsupport::run(drive(tls, hello, piece, std::string(reinterpret_cast<const char*>(data) + 2, size - 2)));
  return 0;
}
