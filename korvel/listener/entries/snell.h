// The `snell` entry: a Snell server (version 4 or 5) on the entry's listen addresses.
#pragma once

#include <memory>
#include <string>

#include "korvel/listener/entries/local.h"
#include "korvel/listener/snell/snell.h"

namespace korvel::listener::entries {

// Neither key is required; New copies both strings to the record unchecked.
struct SnellObfsOption {
  std::string Mode;
  std::string Host;
  using Self = SnellObfsOption;
  static constexpr auto Members() {
    return std::make_tuple(record::Field(&Self::Mode, "Mode", "mode"), record::Field(&Self::Host, "Host", "host"));
  }
  KORVEL_RECORD_FIELDS(SnellObfsOption, "inbound")
};

struct SnellOption : Option<SnellOption> {
  BaseOption Base;
  std::string Psk;
  // Zero means that New picks version 4. The choice goes into record_, so config_ still shows 0.
  int64_t Version = 0;
  // False for a plain SnellOption; buildSnell switches it on before it decodes an entry.
  bool UDP = false;
  SnellObfsOption ObfsOpts;

  using Self = SnellOption;
  static constexpr auto Members() {
    return std::make_tuple(record::Embed(&Self::Base, "Base"), record::Field(&Self::Psk, "Psk", "psk").Required(),
                           record::Field(&Self::Version, "Version", "version"), record::Field(&Self::UDP, "UDP", "udp"),
                           record::Field(&Self::ObfsOpts, "ObfsOpts", "obfs-opts"));
  }
  KORVEL_RECORD_FIELDS(SnellOption, "inbound")
};

// Keeps the options beside the record made of them, and is ready for Listen once New has returned
// it.
class Snell final : public Entry {
 public:
  static Result<std::shared_ptr<Snell>> New(SnellOption option);
  std::string Address() const override;
  Error Close() override { return l_ ? l_->Close() : Error(); }
  constant::InboundConfigPtr Config() const override { return config_; }
  Error Listen(constant::TunnelPtr tunnel) override;
  const snell::Config& Server() const { return record_; }

 private:
  std::shared_ptr<SnellOption> config_;
  snell::Config record_;
  // Null until Listen succeeds; until then Address is empty and Close reports no error.
  snell::ListenerPtr l_;
};

}  // namespace korvel::listener::entries
