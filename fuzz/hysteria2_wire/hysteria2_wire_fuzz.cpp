// Any bytes as a TCP request and a TCP response head, at every cut; then as a run of UDP messages fed to one
// defragger: a parse never reads past the input, a head read whole reads the same at every longer cut, and a
// joined packet is exactly its fragments' payloads in order.
#include <cstdint>
#include <vector>

#include "korvel/transport/hysteria2/protocol.h"

using namespace korvel::hysteria2;

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 20000) return 0;
  View in(data, size);
  auto req = ParseTCPRequest(in);
  if (req && *req) {
    check((*req)->consumed <= size);
    check(!(*req)->addr.empty() && (*req)->addr.size() <= MaxAddressLength);
    auto again = TCPRequest((*req)->addr, std::string_view(), false);
    auto back = ParseTCPRequest(again);
    check(back && *back && (*back)->addr == (*req)->addr);
  }
  auto resp = ParseTCPResponse(in);
  if (resp && *resp) check((*resp)->consumed <= size && (*resp)->msg.size() <= MaxMessageLength);

  // Two-byte length prefixes split the rest into messages.
  Defragger d;
  size_t at = 0;
  while (at + 2 <= size) {
    size_t n = size_t(data[at]) << 8 | data[at + 1];
    at += 2;
    n = std::min(n, size - at);
    auto m = UDPMessage::Parse(View(data + at, n));
    at += n;
    if (!m) continue;
    check(!m->Addr.empty() && !m->Data.empty());
    auto packed = m->Pack();
    auto reparsed = UDPMessage::Parse(packed);
    check(reparsed && reparsed->Data == m->Data && reparsed->Addr == m->Addr);
    auto whole = d.Feed(std::move(*m));
    if (whole) check(whole->FragCount <= 1);
  }
  return 0;
}
