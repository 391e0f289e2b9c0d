// Runs one TUN (stack given as the first argument: gvisor, system or mixed) with every flow going DIRECT until
// stdin ends, then prints the CPU seconds the process used.
#include <sys/resource.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "korvel/adapter/adapter.h"
#include "korvel/adapter/outbound/builtin.h"
#include "korvel/constant/tun.h"
#include "korvel/listener/sing_tun/tun.h"
#include "korvel/tunnel/tunnel.h"

using namespace korvel;

int main(int argc, char** argv) {
  korvel::tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(outbound::NewDirect())}}, {});
  korvel::tunnel::UpdateRules({}, {}, {});
  korvel::tunnel::OnRunning();
  listener::Tun t;
  t.Enable = true;
  t.Stack = constant::TUNStack::System;
  if (argc > 1 && constant::UnmarshalText(std::string_view(argv[1]), t.Stack)) {
    std::cerr << "unknown stack " << argv[1] << "\n";
    return 1;
  }
  t.AutoRoute = true;
  t.AutoDetectInterface = true;
  t.Inet4Address = {*Prefix::Parse("172.19.0.1/30")};
  if (argc > 2) t.MTU = static_cast<uint32_t>(std::stoul(argv[2]));
  auto l = listener::sing_tun::New(t, korvel::tunnel::Tunnel());
  if (!l) {
    std::cerr << l.error().Text() << "\n";
    return 1;
  }
  std::cout << "ready " << (*l)->Address() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (*l)->Close();
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::printf("cpu %.3f\n", cpu);
  return 0;
}
