// tarvolenCore <pipe>: serves the application's pipe until it ends, then exits with 0.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "core/host/events.h"
#include "core/host/link.h"
#include "core/host/rule_proxy.h"
#include "core/host/setup.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("Arguments error\n", stdout);
    return 1;
  }
  // Read before anything runs that could start a process.
  const auto expectedPeer = tarvolen::core::takeExpectedPeer();
  // A write to a pipe the application closed is an error of that write, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The kernel's hooks are filled before the pipe opens; an event before the link exists is dropped.
  tarvolen::core::installEventHooks();
  tarvolen::core::installRuleProxyLookup();
  tarvolen::core::installDefaultTestURL();
  tarvolen::core::installReleaseFolders();
  const int code = tarvolen::core::startServer(argv[1], expectedPeer);
  std::fflush(nullptr);
  // Action tasks still running end with the process; their replies are not sent.
  std::_Exit(code);
}
