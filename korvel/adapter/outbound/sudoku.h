// The "sudoku" outbound: every TCP connection reaches the Sudoku server on a plain TCP connection with the client
// handshake, through the HTTP mask tunnel, or as a stream of one shared multiplex session; UDP travels framed on
// a connection of its own.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvel/adapter/outbound/base.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/common/structure/record.h"
#include "korvel/transport/sudoku/protocol.h"

namespace korvel::sudoku {
// Forward declarations are enough for the shared_ptr members and keep the transport headers out of
// this one.
class MultiplexClient;
namespace httpmask {
class TunnelClient;
}
}  // namespace korvel::sudoku

namespace korvel::outbound {

// The nested form of the mask options. Its plain bool fields cannot tell "left out" from false, so
// once the block is present, Disable and TLS replace the flat settings either way.
struct SudokuHTTPMaskOptions {
  bool Disable = false;
  std::string Mode;
  bool TLS = false;
  std::string Host;
  std::string PathRoot;
  std::string Multiplex;

  using Self = SudokuHTTPMaskOptions;
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(r::Field(&Self::Disable, "Disable", "disable"), r::Field(&Self::Mode, "Mode", "mode"),
                           r::Field(&Self::TLS, "TLS", "tls"), r::Field(&Self::Host, "Host", "host"),
                           r::Field(&Self::PathRoot, "PathRoot", "path-root"),
                           r::Field(&Self::Multiplex, "Multiplex", "multiplex"));
  }
  KORVEL_RECORD_FIELDS(SudokuHTTPMaskOptions, "proxy")
};

// No field is marked required here; NewSudoku itself rejects an empty server, an empty key and a
// port outside 1 to 65535. The name has no such check.
struct SudokuOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Key;
  std::string AEADMethod;
  // Optional, so that a configured 0 stays distinct from an absent value when NewSudoku resolves
  // the padding.
  std::optional<int64_t> PaddingMin;
  std::optional<int64_t> PaddingMax;
  std::string TableType;
  std::optional<bool> EnablePureDownlink;
  // Three states matter: absent and true keep the mask on, false turns it off.
  std::optional<bool> HTTPMask;
  std::string HTTPMaskMode;
  bool HTTPMaskTLS = false;
  std::string HTTPMaskHost;
  std::string PathRoot;
  // Blank means "off"; "on" shares one session, and "auto" shares the tunnel client in tunnel
  // modes other than "ws".
  std::string HTTPMaskMultiplex;
  std::optional<SudokuHTTPMaskOptions> HTTPMaskOptions;
  std::string CustomTable;
  std::vector<std::string> CustomTables;

  using Self = SudokuOption;
  static constexpr auto Members() {
    namespace r = structure::record;
    // Two keys differ by one hyphen: "http-mask" is the on/off switch, while "httpmask" is the
    // nested block that overrides the flat values.
    return std::make_tuple(
        r::Embed(&Self::Basic, "Basic"), r::Field(&Self::Name, "Name", "name"),
        r::Field(&Self::Server, "Server", "server"), r::Field(&Self::Port, "Port", "port"),
        r::Field(&Self::Key, "Key", "key"), r::Field(&Self::AEADMethod, "AEADMethod", "aead-method"),
        r::Field(&Self::PaddingMin, "PaddingMin", "padding-min"),
        r::Field(&Self::PaddingMax, "PaddingMax", "padding-max"),
        r::Field(&Self::TableType, "TableType", "table-type"),
        r::Field(&Self::EnablePureDownlink, "EnablePureDownlink", "enable-pure-downlink"),
        r::Field(&Self::HTTPMask, "HTTPMask", "http-mask"),
        r::Field(&Self::HTTPMaskMode, "HTTPMaskMode", "http-mask-mode"),
        r::Field(&Self::HTTPMaskTLS, "HTTPMaskTLS", "http-mask-tls"),
        r::Field(&Self::HTTPMaskHost, "HTTPMaskHost", "http-mask-host"),
        r::Field(&Self::PathRoot, "PathRoot", "path-root"),
        r::Field(&Self::HTTPMaskMultiplex, "HTTPMaskMultiplex", "http-mask-multiplex"),
        r::Field(&Self::HTTPMaskOptions, "HTTPMaskOptions", "httpmask"),
        r::Field(&Self::CustomTable, "CustomTable", "custom-table"),
        r::Field(&Self::CustomTables, "CustomTables", "custom-tables"));
  }
  KORVEL_RECORD_FIELDS(SudokuOption, "proxy")
};

// Dials may run concurrently: the base configuration stays fixed after NewSudoku, and the two
// cached clients have locks of their own.
class Sudoku final : public Base {
 public:
  Sudoku(BaseOption base, SudokuOption option);
  ~Sudoku() override;

  // constant::ProxyAdapter
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr m) override;
  constant::ProxyInfo ProxyInfo() const override;
  bool SupportUOT() const override { return true; }
  // Drops the cached multiplex session and tunnel client.
  Error Close() override;

  const sudoku::ProtocolConfig& baseConfig() const { return baseConf_; }
  const SudokuOption& Option() const { return *option_; }
  // A copy of the base configuration aimed at the metadata's destination, validated.
  Result<sudoku::ProtocolConfig> buildConfig(const MetadataPtr& m) const;

 private:
  // A friend because it fills baseConf_ and sets the dialer after construction; an object built
  // with the constructor alone has neither.
  friend Result<std::shared_ptr<Sudoku>> NewSudoku(SudokuOption option, const BuildContext& ctx);
  Task<Result<net::ConnPtr>> dialAndHandshake(ContextPtr ctx, sudoku::ProtocolConfig cfg);
  // The task reads cfg through the pointer across its suspensions, so the caller must keep it
  // alive until the task ends. dialAndHandshake does so with a shared copy.
  Task<Result<net::ConnPtr>> dialEntryAndHandshake(ContextPtr ctx, const sudoku::ProtocolConfig* cfg);
  Task<Result<std::shared_ptr<sudoku::MultiplexClient>>> getOrCreateMuxClient(ContextPtr ctx);
  Task<Result<net::ConnPtr>> dialMultiplex(ContextPtr ctx, std::string target);
  Task<void> resetMuxClient();
  Result<std::shared_ptr<sudoku::httpmask::TunnelClient>> getOrCreateHTTPMaskClient(const sudoku::ProtocolConfig& cfg);
  void resetHTTPMaskClient();
  // Reads the pointer under muxPtrMu_ and leaves the session in place; takeMux also empties the
  // cache, which makes its caller responsible for closing.
  std::shared_ptr<sudoku::MultiplexClient> currentMux();
  std::shared_ptr<sudoku::MultiplexClient> takeMux();

  std::shared_ptr<SudokuOption> option_;
  // Written once by NewSudoku before the object is shared, then just read and copied, so it needs
  // no lock. Its target address is empty.
  sudoku::ProtocolConfig baseConf_;
  // May be held across co_await, which a std::mutex must not be. Where both locks are needed, this
  // one is taken before muxPtrMu_.
  net::packet::AsyncMutex muxMu_;  // serialises making the session
  std::mutex muxPtrMu_;            // guards muxClient_ itself
  // May hold a session that has already closed, so it is checked with IsClosed before reuse.
  std::shared_ptr<sudoku::MultiplexClient> muxClient_;
  // Guards the tunnel client and its key as a pair; the client is built outside it.
  std::mutex httpMaskMu_;
  std::shared_ptr<sudoku::httpmask::TunnelClient> httpMaskClient_;
  // Describes the server, TLS flag and host that httpMaskClient_ was made for; empty when there is
  // no client.
  std::string httpMaskKey_;
};

Result<std::shared_ptr<Sudoku>> NewSudoku(SudokuOption option, const BuildContext& ctx = {});

}  // namespace korvel::outbound
