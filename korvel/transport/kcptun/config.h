// The settings of the kcptun plugin, shared by the client, the server and the option records that carry them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "korvel/common/structure/record.h"

namespace korvel::kcptun {

class BlockCrypt;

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
  std::shared_ptr<BlockCrypt> NewBlock();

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

}  // namespace korvel::kcptun
