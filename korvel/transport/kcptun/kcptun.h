// The kcptun plugin: Shadowsocks streams as smux streams over (optionally Snappy-framed) KCP sessions on UDP, as
// the kcptun tools carry them. The client spreads streams over `conn` sessions; the server serves every session
// that reaches its socket.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/context.h"
#include "korvel/common/net/conn.h"
#include "korvel/common/structure/record.h"
#include "korvel/transport/kcptun/crypt.h"
#include "korvel/transport/mux/session.h"

namespace korvel::kcptun {

// The key the tools share when none is set.
inline constexpr std::string_view kDefaultKey = "my own passkey";

struct Config {
  std::string Key;
  std::string Crypt;
  std::string Mode;
  int64_t Conn = 0;
  int64_t AutoExpire = 0;
  int64_t ScavengeTTL = 0;
  int64_t MTU = 0;
  int64_t RateLimit = 0;
  int64_t SndWnd = 0;
  int64_t RcvWnd = 0;
  int64_t DataShard = 0;
  int64_t ParityShard = 0;
  int64_t DSCP = 0;
  bool NoComp = false;
  bool AckNodelay = false;
  int64_t NoDelay = 0;
  int64_t Interval = 0;
  int64_t Resend = 0;
  int64_t NoCongestion = 0;
  int64_t SockBuf = 0;
  int64_t SmuxVer = 0;
  int64_t SmuxBuf = 0;
  int64_t FrameSize = 0;
  int64_t StreamBuf = 0;
  int64_t KeepAlive = 0;

  // Fills zero values with the defaults, applies the mode's preset and clamps the multiplexer version, with the
  // warnings the settings call for.
  void FillDefaults();
  // The cipher of `crypt` keyed from `key`; "aes" for (and written over) a name not listed; none for "null".
  BlockCryptPtr NewBlock();

  using Self = Config;
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(
        r::Field(&Self::Key, "Key", "key"), r::Field(&Self::Crypt, "Crypt", "crypt"),
        r::Field(&Self::Mode, "Mode", "mode"), r::Field(&Self::Conn, "Conn", "conn"),
        r::Field(&Self::AutoExpire, "AutoExpire", "autoexpire"),
        r::Field(&Self::ScavengeTTL, "ScavengeTTL", "scavengettl"), r::Field(&Self::MTU, "MTU", "mtu"),
        r::Field(&Self::RateLimit, "RateLimit", "ratelimit"), r::Field(&Self::SndWnd, "SndWnd", "sndwnd"),
        r::Field(&Self::RcvWnd, "RcvWnd", "rcvwnd"), r::Field(&Self::DataShard, "DataShard", "datashard"),
        r::Field(&Self::ParityShard, "ParityShard", "parityshard"), r::Field(&Self::DSCP, "DSCP", "dscp"),
        r::Field(&Self::NoComp, "NoComp", "nocomp"), r::Field(&Self::AckNodelay, "AckNodelay", "acknodelay"),
        r::Field(&Self::NoDelay, "NoDelay", "nodelay"), r::Field(&Self::Interval, "Interval", "interval"),
        r::Field(&Self::Resend, "Resend", "resend"), r::Field(&Self::NoCongestion, "NoCongestion", "nc"),
        r::Field(&Self::SockBuf, "SockBuf", "sockbuf"), r::Field(&Self::SmuxVer, "SmuxVer", "smuxver"),
        r::Field(&Self::SmuxBuf, "SmuxBuf", "smuxbuf"), r::Field(&Self::FrameSize, "FrameSize", "framesize"),
        r::Field(&Self::StreamBuf, "StreamBuf", "streambuf"), r::Field(&Self::KeepAlive, "KeepAlive", "keepalive"));
  }
  KORVEL_RECORD_FIELDS(Config, "obfs inbound")
};

// The multiplexer settings of a filled configuration: keep-alive every `keepalive` seconds, a time-out of 30 s or
// three intervals once the interval reaches 30 s.
mux::SmuxConfig SmuxConfigOf(const Config& c);

// A packet connection to the server and the server's address.
using DialFunc = std::function<net::Task<Result<std::pair<net::PacketConnPtr, HostPort>>>(ContextPtr)>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // "kcptun: conn %d out of range 1-65535".
  static Result<std::shared_ptr<Client>> New(Config config);
  ~Client();

  // A new stream on the next session in turn, made (or remade) when that slot has none alive.
  net::Task<Result<net::ConnPtr>> OpenStream(ContextPtr ctx, DialFunc dial);
  // Stops the scavenger, closes idle sessions at once and the others when their last stream ends.
  void Close();

  const Config& Settings() const { return config_; }
  // Sessions alive now (test hook).
  size_t NumSessions() const;

  struct tracked;

 private:
  struct timedSession {
    std::shared_ptr<tracked> session;
    std::chrono::steady_clock::time_point expiryDate;
  };
  explicit Client(Config c) : config_(std::move(c)) { connMu_.TrySend(1); }
  net::Task<Result<std::shared_ptr<tracked>>> createConn(ContextPtr ctx, DialFunc dial);
  static net::Task<void> scavenger(std::shared_ptr<Client> self);

  Config config_;
  BlockCryptPtr block_;
  uint16_t numconn_ = 1;
  uint16_t rr_ = 0;
  std::vector<timedSession> muxes_;
  // One token: slot selection and session creation are one step.
  Chan<int> connMu_{1};
  Chan<timedSession> chScavenger_{128};
  Chan<int> stop_{1};
  mutable std::mutex mu_;
  std::vector<std::weak_ptr<tracked>> all_;
  bool closed_ = false;
};
using ClientPtr = std::shared_ptr<Client>;

class Server {
 public:
  static std::shared_ptr<Server> New(Config config);
  using Handler = std::function<net::Task<void>(net::ConnPtr)>;
  // Serves KCP sessions on pc (which stays the caller's) until the socket fails; every stream goes to handler in
  // a task of its own.
  net::Task<Error> Serve(net::PacketConnPtr pc, Handler handler);
  const Config& Settings() const { return config_; }

 private:
  Config config_;
  BlockCryptPtr block_;
};
using ServerPtr = std::shared_ptr<Server>;

}  // namespace korvel::kcptun
