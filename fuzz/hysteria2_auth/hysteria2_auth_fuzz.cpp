// Any request for the server's authentication and any answer for the client's reading of it. The server grants
// only POST /auth at host "hysteria" with a password of the table, to that password's user, at a Brutal rate that
// is the client's receive rate capped by the server's send rate (none when it ignores client rates); its 233
// headers, read back by the client, give the server's UDP switch and receive rate, and the client never sends
// faster than either side allows. Any status but 233 fails the client.
//
// Input: one byte of server switches, then method, host, path, Hysteria-Auth, Hysteria-CC-RX, then the
// client's view: status, Hysteria-UDP, Hysteria-CC-RX, each line cut at a newline.
#include <cstdint>
#include <string>

#include "korvel/transport/hysteria2/client.h"
#include "korvel/transport/hysteria2/server.h"

using namespace korvel;
using namespace korvel::hysteria2;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string cut(std::string& in) {
  auto nl = in.find('\n');
  std::string head = in.substr(0, nl);
  in = nl == std::string::npos ? std::string() : in.substr(nl + 1);
  return head;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  const uint8_t sw = data[0];
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);

  ServerConfig cfg;
  cfg.Users = {{"pass word", "alice"}, {"other", "bob"}};
  cfg.IgnoreClientBandwidth = sw & 1;
  cfg.DisableUDP = sw & 2;
  cfg.SendBPS = (sw & 4) ? 12'500'000 : 0;
  cfg.RecvBPS = (sw & 8) ? 25'000'000 : 0;
  const uint64_t clientSend = (sw & 16) ? 5'000'000 : 0;

  http::ServerRequest r;
  r.Method = cut(in);
  r.Host = cut(in);
  r.Path = cut(in);
  const std::string password = cut(in);
  const std::string clientRx = cut(in);
  r.Headers.Set("Hysteria-Auth", password);
  r.Headers.Set("Hysteria-CC-RX", clientRx);

  auto grant = Authenticate(cfg, r);
  const bool shouldGrant =
      r.Method == "POST" && r.Host == "hysteria" && r.Path == "/auth" && cfg.Users.count(password) == 1;
  check(bool(grant) == shouldGrant);
  if (grant) {
    check(grant->user == cfg.Users.at(password));
    const uint64_t rx = ParseRate(clientRx).value_or(0);
    if (cfg.IgnoreClientBandwidth || rx == 0) check(grant->brutalBPS == 0);
    else check(grant->brutalBPS == (cfg.SendBPS ? std::min(rx, cfg.SendBPS) : rx));

    // The client reads the server's own answer.
    http::Header h;
    AuthResponseHeaders(cfg, h);
    auto info = ReadAuthResponse(StatusAuthOK, h, clientSend);
    check(bool(info));
    check(info->udp == !cfg.DisableUDP);
    if (cfg.IgnoreClientBandwidth) {
      check(info->rx == -1 && info->congestion == "bbr" && info->brutalBPS == 0);
    } else {
      check(info->rx == int64_t(cfg.RecvBPS));
      const uint64_t want = cfg.RecvBPS == 0 ? clientSend : (clientSend ? std::min(cfg.RecvBPS, clientSend) : cfg.RecvBPS);
      check(info->brutalBPS == want && info->congestion == (want ? "brutal" : "bbr"));
    }
  }

  // Any answer.
  const std::string status = cut(in);
  http::Header h;
  h.Set("Hysteria-UDP", cut(in));
  h.Set("Hysteria-CC-RX", cut(in));
  int code = 0;
  for (char c : status.substr(0, 4)) code = c >= '0' && c <= '9' ? code * 10 + (c - '0') : -1000;
  auto info = ReadAuthResponse(code, h, clientSend);
  check(bool(info) == (code == StatusAuthOK));
  if (info) {
    check(info->udp == (h.Get("Hysteria-UDP") == "true"));
    check((info->brutalBPS > 0) == (info->congestion == "brutal"));
    if (info->rx > 0 && clientSend > 0) check(info->brutalBPS <= clientSend && info->brutalBPS <= uint64_t(info->rx));
    if (info->rx == -1) check(info->brutalBPS == 0);
  }
  return 0;
}
