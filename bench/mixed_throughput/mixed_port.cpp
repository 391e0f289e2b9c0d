// The kernel's mixed port in front of a tunnel with DIRECT only, for bench/mixed_throughput.sh: listens on the
// address given, prints the bound address on a line and serves until standard input closes.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "korvel/adapter/adapter.h"
#include "korvel/adapter/outbound/builtin.h"
#include "korvel/listener/mixed/mixed.h"
#include "korvel/log/log.h"
#include "korvel/tunnel/tunnel.h"

int main(int argc, char** argv) {
  using namespace korvel;
  std::signal(SIGPIPE, SIG_IGN);  // as the core program does
  log::SetLevel(log::LogLevel::Silent);
  inbound::SetAllowedIPs({*Prefix::Parse("0.0.0.0/0"), *Prefix::Parse("::/0")});
  tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(outbound::NewDirect())}}, {});
  tunnel::OnRunning();
  listener::AuthServer cfg;
  cfg.Listen = argc > 1 ? argv[1] : "127.0.0.1:0";
  auto l = listener::mixed::NewWithConfig(cfg, tunnel::Tunnel());
  if (!l) {
    std::fprintf(stderr, "mixed port: %s\n", l.error().Text().c_str());
    return 1;
  }
  std::cout << (*l)->Address() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (*l)->Close();
  return 0;
}
