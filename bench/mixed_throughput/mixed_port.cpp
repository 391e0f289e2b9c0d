// The kernel's mixed port in front of a tunnel with DIRECT only, for bench/mixed_throughput.sh: listens on the
// address given, prints the bound address on a line and serves until standard input closes. With "buffered"
// after the address, DIRECT's connections come wrapped so that the relay copies through its buffers instead of
// splicing: the two ways of the same relay side by side.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "korvel/adapter/adapter.h"
#include "korvel/adapter/outbound/builtin.h"
#include "korvel/listener/mixed/mixed.h"
#include "korvel/common/net/wrappers.h"
#include "korvel/log/log.h"
#include "korvel/tunnel/tunnel.h"

namespace {
using namespace korvel;

class bufferedDirect final : public outbound::Base {
 public:
  explicit bufferedDirect(outbound::BaseOption o) : Base(std::move(o)) {}
  net::Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, constant::MetadataPtr m) override {
    auto c = co_await direct_->DialContext(std::move(ctx), std::move(m));
    if (!c) co_return Fail(c.error());
    co_return outbound::NewConn(std::make_shared<net::ForwardConn>(*c), *this);
  }

 private:
  std::shared_ptr<outbound::Direct> direct_ = outbound::NewDirect();
};
}  // namespace

int main(int argc, char** argv) {
  using namespace korvel;
  std::signal(SIGPIPE, SIG_IGN);  // as the core program does
  log::SetLevel(log::LogLevel::Silent);
  inbound::SetAllowedIPs({*Prefix::Parse("0.0.0.0/0"), *Prefix::Parse("::/0")});
  std::shared_ptr<constant::ProxyAdapter> direct = outbound::NewDirect();
  if (argc > 2 && std::string(argv[2]) == "buffered") {
    outbound::BaseOption o;
    o.Name = "DIRECT";
    o.Type = constant::AdapterType::Direct;
    direct = std::make_shared<bufferedDirect>(std::move(o));
  }
  tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(direct)}}, {});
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
