// The test node as a program of its own, for run.sh: a curl through a running core can then reach it.
// Usage: korvel_hysteria_node [plain|xplus <key>|wechat]; prints its UDP port and serves until stdin closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "tests/support/hysteria_node.h"

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "plain";
  testsupport::hynode::NodeOptions o;
  o.grant = 4000ull * 125000;  // 4000 Mbit/s: above what loopback carries here
  if (mode == "xplus") o.obfs = argc > 2 ? argv[2] : "bench obfs key";
  else if (mode == "wechat") o.wechat = true;
  else o.direct = true;
  testsupport::hynode::Node node(o);
  std::printf("%u\n", unsigned(node.Port()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
