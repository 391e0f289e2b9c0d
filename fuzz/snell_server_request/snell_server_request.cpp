// The whole input is what a client sends after the framing. Checks: a header is accepted only with version 1 and
// a known command; TCP needs a host; what was read matches the input's fields; refusals name their cause.
#include <string>

#include "fuzz/stream_support.h"
#include "korvel/common/net/bufio.h"
#include "korvel/listener/snell/snell.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel;
  using fuzzsupport::check;
  const std::string in(reinterpret_cast<const char*>(data), size);
  auto c = std::make_shared<fuzzsupport::ScriptedConn>(in, 5);
  net::BufReader r(c, 4096);
  auto req = fuzzsupport::run(listener::snell::ReadRequest(r));
  if (!req) {
    const std::string& t = req.error().Text();
    check(t == "EOF" || t == "unexpected EOF" || t.rfind("snell invalid protocol version: ", 0) == 0 ||
          t == "snell connect host is empty" || t.rfind("snell unknown command: ", 0) == 0);
    if (t.rfind("snell invalid protocol version: ", 0) == 0) check(data[0] != 1);
    return 0;
  }
  check(data[0] == 1 && req->Command == data[1]);
  if (req->Command == 0) return 0;
  check(req->ClientID == in.substr(3, data[2]));
  if (req->Command == 6) return 0;
  check(req->Command == 1 || req->Command == 5);
  const size_t at = 3 + data[2];
  check(!req->Host.empty() && req->Host == in.substr(at + 1, uint8_t(in[at])));
  const size_t p = at + 1 + req->Host.size();
  check(req->Port == (uint8_t(in[p]) << 8 | uint8_t(in[p + 1])));
  return 0;
}
