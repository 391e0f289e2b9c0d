// The "ssh" outbound: TCP as "direct-tcpip" channels of one authenticated SSH connection per outbound, made on
// the first dial and made again after it ended.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvel/adapter/outbound/base.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/common/structure/record.h"
#include "korvel/transport/ssh/client.h"

namespace korvel::outbound {

struct SshOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string UserName;
  std::string Password;
  std::string PrivateKey;
  std::string PrivateKeyPassphrase;
  std::vector<std::string> HostKey;
  std::vector<std::string> HostKeyAlgorithms;

  using Self = SshOption;
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(r::Embed(&Self::Basic, "Basic"), r::Field(&Self::Name, "Name", "name").Required(),
                           r::Field(&Self::Server, "Server", "server").Required(),
                           r::Field(&Self::Port, "Port", "port").Required(),
                           r::Field(&Self::UserName, "UserName", "username").Required(),
                           r::Field(&Self::Password, "Password", "password"),
                           r::Field(&Self::PrivateKey, "PrivateKey", "private-key"),
                           r::Field(&Self::PrivateKeyPassphrase, "PrivateKeyPassphrase", "private-key-passphrase"),
                           r::Field(&Self::HostKey, "HostKey", "host-key"),
                           r::Field(&Self::HostKeyAlgorithms, "HostKeyAlgorithms", "host-key-algorithms"));
  }
  KORVEL_RECORD_FIELDS(SshOption, "proxy")
};

class Ssh final : public Base {
 public:
  Ssh(BaseOption base, SshOption option);
  ~Ssh() override;

  // constant::ProxyAdapter
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override;
  constant::ProxyInfo ProxyInfo() const override;
  Error Close() override;

  // The version text this outbound sends ("SSH-2.0-OpenSSH_7.0" to "SSH-2.0-OpenSSH_8.8").
  const std::string& ClientVersion() const { return config_.ClientVersion; }

 private:
  friend Result<std::shared_ptr<Ssh>> NewSsh(SshOption option, const BuildContext& ctx);
  // The cached client connection, or a new one (under cMutex_).
  Task<Result<ssh::ClientPtr>> connect(ContextPtr ctx);
  Task<Result<ssh::ClientPtr>> connectEntry(ContextPtr ctx);
  Error checkHostKey(const ssh::PublicKey& key);

  // What the watcher of a client connection shares with the outbound.
  struct cache {
    std::mutex mu;
    ssh::ClientPtr client;
  };

  SshOption option_;
  ssh::ClientConfig config_;
  std::vector<ssh::PublicKey> hostKeys_;
  std::shared_ptr<cache> cache_ = std::make_shared<cache>();
  net::packet::AsyncMutex cMutex_;
  // Without configured host keys: the first key seen, kept for the outbound's life.
  std::mutex pinMu_;
  std::optional<ssh::PublicKey> pinned_;
};

Result<std::shared_ptr<Ssh>> NewSsh(SshOption option, const BuildContext& ctx = {});

}  // namespace korvel::outbound
