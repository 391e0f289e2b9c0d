// The input is what the server sends on a version 1-3 stream's plain side. Checks: success exactly when the first
// byte is 0, and then the rest reads back as data; an error reply carries its code and message; any other
// first byte is "command not support".
#include <string>

#include "fuzz/stream_support.h"
#include "korvel/transport/snell/snell.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel;
  using fuzzsupport::check;
  const std::string in(reinterpret_cast<const char*>(data), size);
  auto s = std::make_shared<snell::Snell>(std::make_shared<fuzzsupport::ScriptedConn>(in, 3), false);
  auto e = fuzzsupport::run(s->ReadReply());
  check(s->Reply());
  if (size == 0) {
    check(e.Is(ErrEOF()));
    return 0;
  }
  if (data[0] == 0) {
    check(!e);
    std::string rest;
    std::vector<std::byte> buf(64);
    for (;;) {
      auto n = fuzzsupport::run(s->Read(buf));
      if (!n) break;
      rest.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    check(rest == in.substr(1));
  } else if (data[0] == 2) {
    if (size >= 3 && size >= 3u + data[2]) {
      const std::string msg = in.substr(3, data[2]);
      check(e.Text() == "server reported code: " + std::to_string(data[1]) + ", message: " + msg);
    } else {
      check(e && e.Text().find("server reported") == std::string::npos);
    }
  } else {
    check(e.Text() == "command not support");
  }
  // The reply is read once.
  check(!fuzzsupport::run(s->ReadReply()));
  return 0;
}
