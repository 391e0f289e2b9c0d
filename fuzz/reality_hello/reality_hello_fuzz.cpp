// Arbitrary first bytes of a connection go through the hello reassembly; a complete hello goes to the session-id
// check under a fixed server key (the seeds are hellos sealed to it, for the short id 0102030400000000 and the
// name "reality.test"), at the seeds' time and at a time no clock window holds.
#include <chrono>
#include <string>

#include "korvel/listener/reality/hello_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel::listener::reality;
  static const RealityCheck check = [] {
    RealityCheck c;
    c.privateKey = std::string(32, '\x42');
    c.shortIds = {{1, 2, 3, 4, 0, 0, 0, 0}};
    c.serverNames = {"reality.test"};
    c.maxTimeDifference = std::chrono::hours(24 * 365 * 100);
    return c;
  }();
  std::string sent(reinterpret_cast<const char*>(data), size), msg;
  if (ReadClientHello(sent, msg) != HelloStatus::Complete) return 0;
  (void)check.Open(msg, std::chrono::system_clock::now());
  RealityCheck strict = check;
  strict.maxTimeDifference = std::chrono::seconds(1);
  (void)strict.Open(msg, std::chrono::system_clock::time_point{});
  return 0;
}
