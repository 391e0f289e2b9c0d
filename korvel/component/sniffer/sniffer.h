// The sniffers: each reads the host name a client asks for from its first bytes (a TLS ClientHello, an HTTP
// request) or, for QUIC, watches a flow's first datagrams. Parsers are pure functions over bytes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvel/common/base/context.h"
#include "korvel/common/base/error.h"
#include "korvel/component/sniffer/config.h"
#include "korvel/constant/iface/tunnel.h"
#include "korvel/constant/network.h"

namespace korvel::sniffer {

using Bytes = std::span<const uint8_t>;

// The package's errors; on any of them the dispatcher moves on to the next sniffer.
const Error& ErrNoClue();             // "not enough information for making a decision"
const Error& ErrNotHTTPMethod();      // "not an HTTP method"
const Error& ErrHostIsIP();           // "host is ip"
const Error& ErrNotTLSHeader();       // "not TLS header"
const Error& ErrNotClientHello();     // "not client hello"
const Error& ErrUnsupportedSniffer(); // "unsupported sniffer"

// The need-more error: the parser needs `length` bytes from the start of the data. It wraps ErrNoClue.
Error NeedAtLeast(size_t length);
// The length of a need-more error; none for any other error.
std::optional<size_t> NeededLength(const Error& e);

Result<std::string> SniffHTTP(Bytes b);
Result<std::string> SniffTLS(Bytes b);
// One handshake message (with its 4-byte header): the server name.
Result<std::string> ReadClientHello(Bytes m);

class Sniffer {
 public:
  virtual ~Sniffer() = default;
  virtual std::string_view Protocol() const = 0;
  virtual Result<std::string> SniffData(Bytes b) const = 0;
  virtual constant::NetWork SupportNetwork() const = 0;
  virtual bool SupportPort(uint16_t port) const = 0;
};
using SnifferPtr = std::shared_ptr<const Sniffer>;

using ReplaceDomain = std::function<void(const constant::MetadataPtr&, const std::string& host)>;

class MultiPacketSniffer {
 public:
  virtual ~MultiPacketSniffer() = default;
  virtual constant::PacketSenderPtr WrapperSender(constant::PacketSenderPtr sender, ReplaceDomain replace) const = 0;
};

// Ports and network, shared by every sniffer.
class BaseSniffer : public Sniffer {
 public:
  BaseSniffer(utils::IntRanges<uint16_t> ports, constant::NetWork n) : ports_(std::move(ports)), network_(n) {}
  constant::NetWork SupportNetwork() const override { return network_; }
  bool SupportPort(uint16_t port) const override { return ports_.Check(port); }

 private:
  utils::IntRanges<uint16_t> ports_;
  constant::NetWork network_;
};

class TLSSniffer final : public BaseSniffer {
 public:
  explicit TLSSniffer(utils::IntRanges<uint16_t> ports) : BaseSniffer(std::move(ports), constant::NetWork::TCP) {}
  std::string_view Protocol() const override { return "tls"; }
  Result<std::string> SniffData(Bytes b) const override { return SniffTLS(b); }
};

class HTTPSniffer final : public BaseSniffer {
 public:
  explicit HTTPSniffer(utils::IntRanges<uint16_t> ports) : BaseSniffer(std::move(ports), constant::NetWork::TCP) {}
  std::string_view Protocol() const override { return "http1"; }
  Result<std::string> SniffData(Bytes b) const override { return SniffHTTP(b); }
};

// How long a QUIC flow's set-up waits for the ClientHello; tests hand in a virtual one.
using WaitFunc = std::function<net::Task<bool>(ContextPtr ctx, std::chrono::nanoseconds d)>;
inline constexpr std::chrono::seconds kQuicWait{3};

class QuicSniffer final : public BaseSniffer, public MultiPacketSniffer {
 public:
  explicit QuicSniffer(utils::IntRanges<uint16_t> ports, WaitFunc wait = {})
      : BaseSniffer(std::move(ports), constant::NetWork::UDP), wait_(std::move(wait)) {}
  std::string_view Protocol() const override { return "quic"; }
  Result<std::string> SniffData(Bytes) const override { return Fail(ErrUnsupportedSniffer()); }
  constant::PacketSenderPtr WrapperSender(constant::PacketSenderPtr sender, ReplaceDomain replace) const override;

 private:
  WaitFunc wait_;
};

// The sniffer of a kind; an empty port list means the kind's default port.
Result<SnifferPtr> NewSniffer(Type t, bool overrideDest, utils::IntRanges<uint16_t> ports);

}  // namespace korvel::sniffer
