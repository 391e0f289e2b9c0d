// Input: a byte for the caller's buffer size, then one server packet. The target frames the packet on a version
// 4 stream under a fixed PSK (as a server's writer does) and reads it back with ReadPacket. Checks: an IPv4 or
// IPv6 packet long enough for its header gives its source and its payload cut to the buffer; anything else fails
// with "insufficient UDP length" or "ip version invalid".
#include <cstring>
#include <string>

#include "fuzz/stream_support.h"
#include "korvel/transport/snell/v4.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel;
  using fuzzsupport::check;
  if (size < 2 || size - 1 > snell::MaxPayload) return 0;
  const size_t room = data[0];
  std::span<const uint8_t> pkt(data + 1, size - 1);
  static const std::vector<uint8_t> psk = {'f', 'u', 'z', 'z'};
  auto sink = std::make_shared<fuzzsupport::ScriptedConn>("");
  auto w = std::make_shared<snell::v4Conn>(sink, psk);
  check(!fuzzsupport::run(w->WritePacketFrame(std::as_bytes(pkt))));
  auto r = std::make_shared<snell::v4Conn>(std::make_shared<fuzzsupport::ScriptedConn>(sink->out, 97), psk);
  std::vector<std::byte> buf(room);
  auto got = fuzzsupport::run(snell::ReadPacket(*r, buf));
  const size_t head = pkt[0] == 4 ? 7 : pkt[0] == 6 ? 19 : 0;
  if (head == 0) {
    check(got.error().Text() == "ip version invalid");
    return 0;
  }
  if (pkt.size() < head) {
    check(got.error().Text() == "insufficient UDP length");
    return 0;
  }
  check(got.has_value());
  const size_t n = std::min(room, pkt.size() - head);
  check(got->first == n && (n == 0 || std::memcmp(buf.data(), pkt.data() + head, n) == 0));
  check(got->second.Port() == (pkt[head - 2] << 8 | pkt[head - 1]));
  check(got->second.Addr().size() == head - 3);
  return 0;
}
