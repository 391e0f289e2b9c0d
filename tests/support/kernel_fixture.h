// What the real-kernel tests set up around the kernel: a file of random bytes for nginx to serve (nginx and
// dnsmasq themselves start from nginx.h and peer_process.h), a configuration applied as the core applies it, the
// kernel stopped again, and one DNS question for "h.test" A through a proxy.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "korvel/adapter/inbound/inbound.h"
#include "korvel/constant/iface/adapters.h"
#include "korvel/hub/executor/executor.h"
#include "korvel/listener/legacy/legacy.h"
#include "korvel/listener/patch/patch.h"
#include "korvel/tunnel/statistic/manager.h"
#include "korvel/tunnel/tunnel.h"
#include "tests/support/await.h"
#include "tests/support/nginx.h"
#include "tests/support/peer_process.h"

namespace testsupport {

// size pseudo-random bytes from seed at path, eight per step of splitmix64: a draw of std::mt19937 per byte took
// 2.3 CPU-seconds per 10 MiB under the sanitizers, in every suite's set-up.
inline void WriteRandomFile(const std::string& path, size_t size, unsigned seed) {
  std::vector<uint64_t> words((size + 7) / 8);
  uint64_t x = seed;
  for (auto& z : words) {
    z = (x += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    z ^= z >> 31;
  }
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(size));
}

// A DNS query for "h.test" A with the given id.
inline std::string DnsQueryHTest(uint16_t id) {
  std::string q = {char(id >> 8), char(id & 0xFF), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  q += std::string("\x01h\x04test\x00", 8) + std::string("\x00\x01\x00\x01", 4);
  return q;
}

// Parses doc and applies it as the core does (the general block's listener settings, the listeners when
// patchListeners, the mixed port); the applied configuration, null when a step failed.
inline korvel::config::ConfigPtr ApplyKernel(const std::string& doc, uint16_t mixed, bool patchListeners = true) {
  using namespace korvel;
  auto cfg = await(hub::executor::ParseWithBytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(doc.data()), doc.size())));
  if (!cfg) {
    ADD_FAILURE() << cfg.error().Text() << "\n" << doc;
    return nullptr;
  }
  hub::executor::ApplyConfig(*cfg, true);
  const auto& g = (*cfg)->General;
  listener::SetAllowLan(g.AllowLan);
  listener::SetBindAddress(g.BindAddress);
  inbound::SetSkipAuthPrefixes(g.SkipAuthPrefixes);
  inbound::SetAllowedIPs(g.LanAllowedIPs);
  inbound::SetDisAllowedIPs(g.LanDisAllowedIPs);
  // A previous listener may hold the port the new one names: the old ones go first.
  if (patchListeners) listener::PatchInboundListeners((*cfg)->Listeners, tunnel::Tunnel(), true);
  if (listener::ReCreateMixed(mixed, tunnel::Tunnel())) {
    ADD_FAILURE() << "the mixed port " << mixed << " did not open";
    return nullptr;
  }
  if (!WaitListening("127.0.0.1", mixed)) {
    ADD_FAILURE() << "nothing listens on the mixed port " << mixed;
    return nullptr;
  }
  return *cfg;
}

// The kernel's listeners (when closeListeners), its mixed port and its executor stopped.
inline void StopKernel(bool closeListeners = true) {
  using namespace korvel;
  if (closeListeners) listener::PatchInboundListeners({}, tunnel::Tunnel(), true);
  listener::ReCreateMixed(0, tunnel::Tunnel());
  hub::executor::Shutdown();
}

// Every tracked connection closed.
inline void CloseTrackers() {
  korvel::statistic::DefaultManager().Range([](const korvel::statistic::TrackerPtr& t) {
    t->Close();
    return true;
  });
}

// Metadata of a connection to 127.0.0.1:port.
inline korvel::constant::MetadataPtr LoopbackMetadata(korvel::constant::NetWork n, uint16_t port) {
  auto m = std::make_shared<korvel::constant::Metadata>();
  m->NetWork = n;
  m->DstIP = korvel::IP::V4(127, 0, 0, 1);
  m->DstPort = port;
  return m;
}

// One A query for h.test to the dnsmasq on dnsPort through the proxy's UDP: the answer's address, or the error.
inline korvel::Result<std::string> LookupHTest(const korvel::constant::ProxyPtr& p, uint16_t dnsPort) {
  using namespace korvel;
  using namespace std::chrono_literals;
  const auto target = LoopbackMetadata(constant::NetWork::UDP, dnsPort);
  auto pc = await(p->ListenPacketContext(Context::Background(), target));
  if (!pc) return Fail(pc.error());
  const uint8_t query[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'h', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  auto w = await((*pc)->WriteTo(std::as_bytes(std::span(query)), HostPort(IP::V4(127, 0, 0, 1), dnsPort)));
  if (!w) return Fail(w.error());
  (*pc)->SetReadDeadline(net::Clock::now() + 3s);
  std::vector<std::byte> buf(1500);
  auto ans = await((*pc)->ReadFrom(buf));
  (*pc)->Close();
  if (!ans) return Fail(ans.error());
  if (ans->first < 16 || ans->second.String() != "127.0.0.1:" + std::to_string(dnsPort))
    return Fail(Error("odd answer"));
  auto* b = reinterpret_cast<const uint8_t*>(buf.data()) + ans->first - 4;
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

}  // namespace testsupport
