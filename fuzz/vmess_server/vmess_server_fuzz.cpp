// Byte 0 picks the flight: raw (0), or a header built from the next bytes (options, security, command, port and a
// name) behind a valid AEAD (1) or legacy (2) sealing for a configured user; the rest is the body. An accepted
// request's body is read to its end and answered once.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/stream_support.h"
#include "korvel/common/utils/uuid.h"
#include "korvel/transport/vmess/engine/conn.h"
#include "korvel/transport/vmess/engine/service.h"

namespace {
using namespace korvel;
using namespace korvel::vmess::engine;
using fuzzsupport::check;
using fuzzsupport::run;

const char* kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";
// The service clock and the header timestamps both come from this constant, so an input does not
// go stale as real time passes.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

// Built on first use and kept for the whole process, so runs share one Service. Its user gets 2
// alter ids, which the legacy branch relies on.
Service& service() {
  static Service* s = [] {
    ServiceOptions o;
    o.Clock = [] { return kNow; };
    auto* svc = new Service(o);
    check(!svc->UpdateUsers({"u"}, {kUser}, {2}));
    check(!svc->Start());
    return svc;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Bytes 0 to 4 are the fixed fields, which leaves at least one byte for the name or body.
  if (size < 6) return 0;
  std::string flight;
  const uint8_t mode = data[0] % 3;
  size_t used = 1;
  if (mode == 0) {
    flight.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    RequestHeader h;
    h.Option = data[1];
    h.Security = data[2] & 0x0F;
    h.Command = data[3] % 4;
    // At most 31 bytes, and never past the input. Byte 4 also sets the port: a value of 40 asks
    // for 40 % 32 = 8 name bytes and gives port 40 << 8 = 10240.
    const size_t nameLen = std::min<size_t>(data[4] % 32, size - 5);
    h.Destination = HostPort(std::string(reinterpret_cast<const char*>(data + 5), nameLen), uint16_t(data[4] << 8));
    used = 5 + nameLen;
    auto plain = EncodeRequestHeader(h, data[1] & 0x0F);
    if (!plain) return 0;
    const Key16 id = utils::UUIDMap(kUser).bytes;
    Bytes sealed;
    if (mode == 1) {
      sealed = SealAEADHeader(CmdKey(id), *plain, UnixSeconds(kNow));
    } else {
      // Five seconds behind the service clock. The auth value and the cipher IV must use the same
      // ts, or the header would not decrypt.
      const int64_t ts = UnixSeconds(kNow) - 5;
      const Key16 auth = LegacyAuth(NewAlterIDs(id, 2)[1], ts);
      sealed.assign(auth.begin(), auth.end());
      Bytes enc = *plain;
      CFBStream cfb(CmdKey(id), LegacyHeaderIV(ts), true);
      cfb.Apply(enc);
      sealed.insert(sealed.end(), enc.begin(), enc.end());
    }
    flight.assign(sealed.begin(), sealed.end());
    flight.append(reinterpret_cast<const char*>(data + used), size - used);
  }
  auto c = std::make_shared<fuzzsupport::ScriptedConn>(flight);
  run([](net::ConnPtr c) -> net::Task<int> {
    auto r = co_await service().Accept(c);
    if (!r) co_return 0;
    std::vector<std::byte> b(70000);
    // The cap bounds a run even if reads keep succeeding; the reply is written whether the loop
    // ended by cap or by error.
    for (int i = 0; i < 1000; ++i) {
      auto n = co_await r->Conn->Read(b);
      if (!n) break;
    }
    const std::string reply = "reply";
    co_await r->Conn->Write(std::as_bytes(std::span(reply)));
    r->Conn->Close();
    co_return 0;
  }(c));
  return 0;
}
