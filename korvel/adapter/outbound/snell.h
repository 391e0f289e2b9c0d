// The "snell" outbound: TCP through a Snell node of versions 1 to 4 (5 is 4), optionally behind simple-obfs, with
// its streams reused through a pool under version 2 and under version 4 with "reuse"; UDP under versions 3 and 4.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "korvel/adapter/outbound/base.h"
#include "korvel/adapter/outbound/shadowsocks.h"
#include "korvel/transport/snell/pool.h"

namespace korvel::outbound {

struct SnellOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Psk;
  bool UDP = false;
  int64_t Version = 0;
  bool Reuse = false;
  structure::Value ObfsOpts;
  using Self = SnellOption;
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(r::Embed(&Self::Basic, "Basic"), r::Field(&Self::Name, "Name", "name").Required(),
                           r::Field(&Self::Server, "Server", "server").Required(),
                           r::Field(&Self::Port, "Port", "port").Required(),
                           r::Field(&Self::Psk, "Psk", "psk").Required(), r::Field(&Self::UDP, "UDP", "udp"),
                           r::Field(&Self::Version, "Version", "version"), r::Field(&Self::Reuse, "Reuse", "reuse"),
                           r::Field(&Self::ObfsOpts, "ObfsOpts", "obfs-opts"));
  }
  KORVEL_RECORD_FIELDS(SnellOption, "proxy")
};

class Snell;
Task<Result<snell::SnellPtr>> dialPooled(ContextPtr ctx, constant::DialerPtr d, std::string addr,
                                         std::weak_ptr<const Snell> weak);

class Snell final : public Base {
 public:
  Snell(BaseOption base, SnellOption option);

  // constant::ProxyAdapter
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr m) override;
  constant::ProxyInfo ProxyInfo() const override;
  bool SupportUOT() const override { return true; }

  // The Snell stream over c with the request for m written.
  Task<Result<snell::SnellPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr m);
  int Version() const { return version_; }
  // The pool, present only when streams are reused.
  const snell::PoolPtr& ConnPool() const { return pool_; }

 private:
  snell::SnellPtr snellStreamConn(net::ConnPtr raw) const;
  Task<Error> writeHeaderContext(ContextPtr ctx, snell::SnellPtr s, MetadataPtr m);

  SnellOption option_;
  std::vector<uint8_t> psk_;
  snell::PoolPtr pool_;
  simpleObfsOption obfsOption_;
  int version_ = 1;
  bool reuse_ = false;

  friend Result<std::shared_ptr<Snell>> NewSnell(SnellOption option, const BuildContext& ctx);
  friend Task<Result<snell::SnellPtr>> dialPooled(ContextPtr, constant::DialerPtr, std::string,
                                                  std::weak_ptr<const Snell>);
};

Result<std::shared_ptr<Snell>> NewSnell(SnellOption option, const BuildContext& ctx = {});

}  // namespace korvel::outbound
