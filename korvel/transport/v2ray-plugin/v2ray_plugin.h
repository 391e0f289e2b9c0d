// The v2ray-plugin client transport: a Shadowsocks stream inside a WebSocket (or the HTTP-upgrade variant),
// optionally over TLS, and optionally inside the one-session frame layer that servers in mux mode expect.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvel/common/base/context.h"
#include "korvel/common/net/conn.h"
#include "korvel/component/ech/config.h"

namespace korvel::v2rayplugin {

struct Option {
  std::string Host;
  std::string Port;
  std::string Path;
  std::map<std::string, std::string> Headers;
  bool TLS = false;
  std::optional<ech::Config> ECHConfig;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool Mux = false;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};

// The transport over a dialled stream; on failure the caller closes it.
net::Task<Result<net::ConnPtr>> NewV2rayObfs(ContextPtr ctx, net::ConnPtr c, const Option& option);

const Error& ErrInvalidMetalen();  // "invalid metalen"

// The largest metadata a frame may announce.
inline constexpr size_t kMaxMetaLen = 512;

// The frame layer of one session. Writes must not overlap (the copier is the only writer); a read may run
// beside a write, and Close beside a blocked write.
class Mux final : public net::Conn {
 public:
  // network "tcp" or "udp"; host an IP literal.
  Mux(net::ConnPtr c, uint16_t id, std::string_view network, uint16_t port, std::string_view host);

  net::Task<Result<size_t>> Read(std::span<std::byte> b) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  // Sends the end frame and closes the stream; a write that blocks keeps it open at most 1 s.
  Error Close() override;
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  net::Wrapper* Upstream() const override { return c_.get(); }

 private:
  net::ConnPtr c_;
  std::vector<uint8_t> buf_;  // the opening frame's metadata until the first write
  uint16_t id_;
  size_t remain_ = 0;
  bool ended_ = false;  // the peer's end frame came
  std::atomic<bool> closed_{false};
};

std::shared_ptr<Mux> NewMux(net::ConnPtr c, uint16_t id, std::string_view network, uint16_t port,
                            std::string_view host);

}  // namespace korvel::v2rayplugin
