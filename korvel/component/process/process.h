// Which program owns a local socket (for rules that match the process), and the setting that says when the
// tunnel asks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/error.h"
#include "korvel/common/net/conn.h"
#include "korvel/constant/metadata.h"

namespace korvel::process {

// When the tunnel looks a connection's process up: before matching, only for rules that need it, or never.
class FindProcessMode {
 public:
  static constexpr int32_t Strict = 0;
  static constexpr int32_t Always = 1;
  static constexpr int32_t Off = 2;

  FindProcessMode() = default;
  constexpr explicit FindProcessMode(int32_t v) : v_(v) {}
  int32_t Value() const { return v_; }

  // "strict", "always" or "off" in any case; anything else fails and changes nothing.
  Error Set(std::string_view text);
  Error UnmarshalText(std::string_view text) { return Set(text); }
  // 1 "always", 2 "off", every other value "strict".
  std::string String() const;
  std::string MarshalText() const { return String(); }

  friend bool operator==(FindProcessMode, FindProcessMode) = default;

 private:
  int32_t v_ = Strict;
};

const Error& ErrInvalidNetwork();      // "invalid network"
const Error& ErrNotFound();            // "process not found"
const Error& ErrPlatformNotSupport();  // "not support on this platform"

struct Owner {
  uint32_t uid = 0;
  std::string path;
};

// The owner of the local socket at (address, port) for "tcp" or "udp". The tables are read on a worker
// thread; the result comes back on the caller's executor, and cancelling the wait gives ErrCanceled.
net::Task<Result<Owner>> FindProcessName(std::string network, IP srcIP, uint16_t srcPort);
// The same, blocking the calling thread: never on an io thread.
Result<Owner> findProcessName(std::string_view network, const IP& srcIP, uint16_t srcPort);

// No package-name lookup exists here: always ErrPlatformNotSupport.
Result<std::string> FindPackageName(const constant::Metadata& m);

// The owner-table scan over Windows IP Helper tables (MIB_{TCP,UDP}{,6}TABLE_OWNER_PID): a row count, then rows.
struct searcher {
  bool isTCP = false;
  size_t ipSize = 4;
  size_t rowSize = 0;
  size_t ip = 0;
  size_t port = 0;
  size_t pid = 0;
  int state = -1;  // offset of the state field; -1 in UDP tables

  // The owning process id of the first matching row, or ErrNotFound.
  Result<uint32_t> Search(std::span<const uint8_t> table, const IP& srcIP, uint16_t srcPort) const;
};
searcher newSearcher(bool isV4, bool isTCP);

// Process ids 0 and 4 are the system's own and have fixed names; others are looked up.
Result<std::string> getExecPathFromPID(uint32_t pid);

}  // namespace korvel::process
