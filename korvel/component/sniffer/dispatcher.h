// The sniffer dispatcher: decides which connections are sniffed, peeks a TCP client's first bytes without
// consuming them, hands new UDP flows to the QUIC sniffer, and applies an accepted name to the Metadata. A
// failure cache keeps destinations whose clients never speak first from stalling every connection.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "korvel/common/lru/lru.h"
#include "korvel/component/sniffer/sniffer.h"

namespace korvel::sniffer {

inline constexpr int kSkipListSize = 128;
inline constexpr int64_t kSkipListAge = 600;
inline constexpr std::chrono::seconds kPeekTimeout{1};

struct TCPSniffResult {
  // A name was accepted and applied to the Metadata.
  bool Sniffed = false;
  // The client sent nothing in time and was closed: the connection must end here.
  bool Closed = false;
};

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  bool Enable() const { return enable_; }
  net::Task<TCPSniffResult> TCPSniff(net::BufferedConnPtr conn, constant::MetadataPtr m);
  constant::PacketSenderPtr UDPSniff(const constant::PacketAdapter& packet, constant::PacketSenderPtr sender);
  // The failure count recorded for a destination.
  std::pair<uint8_t, bool> Failures(const AddrPort& dst) { return skipList_->Get(dst.String()); }

 private:
  friend std::pair<std::shared_ptr<Dispatcher>, Error> NewDispatcher(const Config& cfg);
  using entry = std::pair<SnifferPtr, SnifferConfig>;

  bool shouldOverride(const constant::Metadata& m) const;
  bool forced(const std::string& host) const;
  bool domainCanReplace(const std::string& host) const;
  void cacheSniffFailed(const std::string& key);
  net::Task<Result<std::string>> sniffDomain(net::BufferedConn& conn, const constant::Metadata& m,
                                             const std::string& key, bool& closed);

  bool enable_ = false;
  std::vector<entry> sniffers_;
  DomainMatchers forceDomain_, skipDomain_;
  IpMatchers skipSrcAddress_, skipDstAddress_;
  std::unique_ptr<lru::LruCache<std::string, uint8_t>> skipList_;
  bool forceDnsMapping_ = false, parsePureIp_ = false;
};
using DispatcherPtr = std::shared_ptr<Dispatcher>;

// Sniffers are tried in kind order (TLS, HTTP, QUIC). On error the dispatcher is an empty, disabled one.
std::pair<DispatcherPtr, Error> NewDispatcher(const Config& cfg);

// A name fit to replace a destination: letters, digits, '-', '_' and '.', within the DNS length limits.
bool IsValidDomain(std::string_view s);

// Sets SniffHost (and, with overrideDest, Host in place of the destination address).
void ReplaceDomainOf(constant::Metadata& m, const std::string& host, bool overrideDest);

}  // namespace korvel::sniffer
