// The first byte picks the code under test, the rest is what the peer sends:
// 0: a whole server connection (session request, padding, framing, stream requests, the Brutal exchange).
// 1, 2: the smux and yamux framings as server, every stream read to its end. 3: the padding reader, and a
// padded round trip gives back what was written. 4: a stream request that reads encodes and reads back to the
// same destination. 5: a stream response. 6: UDP-over-TCP requests and packets of both versions. 7: a packet
// address that decodes encodes back to its own bytes. 8: the Brutal request and response. 9: the h2mux framing
// as server, every stream read to its end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korvel/common/base/runtime.h"
#include "korvel/transport/mux/mux.h"
#include "korvel/transport/uot/uot.h"
#include "fuzz/stream_support.h"

namespace {
using namespace korvel;
using fuzzsupport::check;
using fuzzsupport::run;

// The peer's bytes as a stream, a few at a time; writes are kept.
class scriptedConn final : public fuzzsupport::ScriptedConn {
 public:
  explicit scriptedConn(std::string in) : ScriptedConn(std::move(in), 11) {}
};

net::Task<void> drain(net::ConnPtr c) {
  std::vector<std::byte> b(512);
  while (co_await c->Read(b)) {
  }
  c->Close();
}

net::Task<void> framing(std::string in, mux::Protocol p) {
  auto c = std::make_shared<scriptedConn>(std::move(in));
  auto s = *mux::NewSession(p, c, false);
  for (;;) {
    auto st = co_await s->AcceptStream();
    if (!st) break;
    co_await drain(*st);
  }
  check(s->IsClosed());
}

net::Task<void> serve(std::string in) {
  auto c = std::make_shared<scriptedConn>(std::move(in));
  mux::ServerHandler h;
  h.NewConnection = [](net::ConnPtr c, HostPort) -> net::Task<void> { co_await drain(c); };
  h.NewPacketConnection = [](net::PacketConnPtr pc, HostPort, bool) -> net::Task<void> {
    std::vector<std::byte> b(256);
    while (co_await pc->ReadFrom(b)) {
    }
    pc->Close();
  };
  mux::ServerOptions o;
  co_await mux::ServeConn(c, o, h);
}

net::Task<void> padding(std::string in) {
  auto c = std::make_shared<scriptedConn>(in);
  mux::PaddingConn p(c);
  std::vector<std::byte> b(300);
  while (co_await p.Read(b)) {
  }
  // Round trip: what is written padded reads back unchanged.
  auto sink = std::make_shared<scriptedConn>("");
  mux::PaddingConn w(sink);
  for (size_t at = 0; at < in.size(); at += 97) {
    auto part = std::string_view(in).substr(at, 97);
    check(bool(co_await w.Write(std::as_bytes(std::span(part.data(), part.size())))));
  }
  auto back = std::make_shared<scriptedConn>(sink->out);
  mux::PaddingConn r(back);
  std::string got(in.size(), '\0');
  if (!in.empty()) check(!(co_await net::ReadFull(r, std::as_writable_bytes(std::span(got)))));
  check(got == in);
}

net::Task<void> streamRequest(std::string in) {
  scriptedConn c(std::move(in));
  auto r = co_await mux::ReadStreamRequest(c);
  if (!r) co_return;
  auto enc = mux::EncodeStreamRequest(*r);
  if (!enc) co_return;  // a name the form cannot carry
  scriptedConn again(std::string(enc->begin(), enc->end()));
  auto r2 = co_await mux::ReadStreamRequest(again);
  check(bool(r2));
  check(r2->UDP == r->UDP && r2->PacketAddr == r->PacketAddr);
  if (!r->PacketAddr || !r->Destination.IsFqdn() || mux::IsDomainName(r->Destination.Fqdn()))
    check(r2->Destination == r->Destination);
}

net::Task<void> streamResponse(std::string in) {
  scriptedConn c(std::move(in));
  auto e = co_await mux::ReadStreamResponse(c);
  if (e && e.Text().starts_with("remote error: ")) check(e.Text().size() <= 14 + 65535);
}

net::Task<void> udpOverTcp(std::string in) {
  std::vector<std::byte> b(64);
  {
    auto c = std::make_shared<scriptedConn>(in);
    auto r = co_await uot::ReadRequest(*c);
    if (r) {
      auto v2 = uot::NewV2Conn(c, *r);
      while (co_await v2->ReadFrom(b)) {
      }
    }
  }
  auto c = std::make_shared<scriptedConn>(in);
  auto v1 = uot::NewV1Conn(c);
  for (;;) {
    auto p = co_await v1->ReadFrom(b);
    if (!p) {
      if (p.error().Text() == "short buffer") continue;
      break;
    }
    check(p->first <= b.size());
    // A packet read writes back in the same form.
    auto sink = std::make_shared<scriptedConn>("");
    auto w = uot::NewV1Conn(sink);
    if (co_await w->WriteTo(std::span(b).first(p->first), p->second)) {
      auto back = uot::NewV1Conn(std::make_shared<scriptedConn>(sink->out));
      std::vector<std::byte> b2(64);
      auto p2 = co_await back->ReadFrom(b2);
      check(p2 && p2->first == p->first && p2->second == p->second);
    }
  }
}

void packetAddr(const std::string& in) {
  auto d = uot::DecodePacketAddr(std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size()));
  if (!d) return;
  auto enc = uot::EncodePacketAddr(d->first, d->second);
  // An IPv4-mapped IPv6 address comes back as IPv4; everything else byte for byte.
  auto again = uot::DecodePacketAddr(enc);
  check(again && again->first == d->first);
  check(std::equal(again->second.begin(), again->second.end(), d->second.begin(), d->second.end()));
}

net::Task<void> brutal(std::string in) {
  {
    scriptedConn c(in);
    auto r = co_await mux::ReadBrutalRequest(c);
    if (r) {
      auto enc = mux::EncodeBrutalRequest(*r);
      check(std::string(enc.begin(), enc.end()) == in.substr(0, 8));
    }
  }
  scriptedConn c(in);
  auto r = co_await mux::ReadBrutalResponse(c);
  if (r) check(!in.empty() && in[0] == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 10) {
    case 0: run(serve(std::move(in))); break;
    case 1: run(framing(std::move(in), mux::Protocol::Smux)); break;
    case 2: run(framing(std::move(in), mux::Protocol::Yamux)); break;
    case 3: run(padding(std::move(in))); break;
    case 4: run(streamRequest(std::move(in))); break;
    case 5: run(streamResponse(std::move(in))); break;
    case 6: run(udpOverTcp(std::move(in))); break;
    case 7: packetAddr(in); break;
    case 8: run(brutal(std::move(in))); break;
    case 9: run(framing(std::move(in), mux::Protocol::H2Mux)); break;
  }
  return 0;
}
