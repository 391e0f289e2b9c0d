// The connection statistics: the table of live connections (each a tracker wrapping its outbound connection),
// traffic totals and per-second rates for all traffic and for proxied traffic, and the process's memory figure.
#pragma once

#include <atomic>
#include <boost/json/fwd.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/common/utils/uuid.h"
#include "korvel/constant/iface/adapters.h"
#include "korvel/constant/iface/rule.h"

namespace korvel::statistic {

// What a tracker reports; its JSON form is the tracker's.
struct TrackerInfo {
  utils::UUID UUID;
  constant::MetadataPtr Metadata;
  std::atomic<int64_t> UploadTotal{0};
  std::atomic<int64_t> DownloadTotal{0};
  std::chrono::system_clock::time_point Start;
  constant::Chain Chain;          // null in JSON when empty
  constant::Chain ProviderChain;  // likewise
  std::string Rule;         // the matched rule's type text, "" when none
  std::string RulePayload;  // "" when none

  // {"id", "metadata", "upload", "download", "start", "chains", "providerChains", "rule", "rulePayload"}
  boost::json::object MarshalJSON() const;
};
using TrackerInfoPtr = std::shared_ptr<TrackerInfo>;

class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual void AppendToChains(const constant::ProxyAdapter& a) = 0;
  virtual constant::Chain Chains() const = 0;
  // Leaves the manager, then closes the wrapped connection.
  virtual Error Close() = 0;
  // The UUID's canonical text.
  virtual std::string ID() const = 0;
  virtual TrackerInfoPtr Info() const = 0;
  virtual constant::Chain ProviderChains() const = 0;
};
using TrackerPtr = std::shared_ptr<Tracker>;

struct Snapshot {
  int64_t DownloadTotal = 0;
  int64_t UploadTotal = 0;
  std::vector<TrackerInfoPtr> Connections;  // "connections": null when empty
  uint64_t Memory = 0;

  // {"downloadTotal", "uploadTotal", "connections", "memory"}
  boost::json::object MarshalJSON() const;
};

class Manager {
 public:
  Manager();
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Calls the join hook (when set) in the caller's task, then lists the tracker under its ID.
  void Join(const TrackerPtr& t);
  void Leave(const Tracker& t);
  TrackerPtr Get(std::string_view id) const;
  // Visits every tracker until the visitor returns false; order unspecified.
  void Range(const std::function<bool(const TrackerPtr&)>& visit) const;
  // Every tracker's info, the all-traffic totals and the stored memory figure (not refreshed).
  statistic::Snapshot Snapshot() const;
  // Reads the process's resident memory; keeps the previous figure when the read fails.
  uint64_t Memory();
  // The last full second's bytes (upload, download), all traffic.
  std::pair<int64_t, int64_t> Now() const;
  std::pair<int64_t, int64_t> Total() const;
  std::pair<int64_t, int64_t> NowTraffic(bool onlyProxy) const;
  std::pair<int64_t, int64_t> TotalTraffic(bool onlyProxy) const;
  // Counts bytes of a connection whose chain begins with firstChain (proxied unless it is "DIRECT").
  void PushUploaded(std::string_view firstChain, int64_t n) { pushUploaded(firstChain != "DIRECT", n); }
  void PushDownloaded(std::string_view firstChain, int64_t n) { pushDownloaded(firstChain != "DIRECT", n); }
  void pushUploaded(bool proxied, int64_t n);
  void pushDownloaded(bool proxied, int64_t n);
  // All twelve counters to 0; the table and the memory figure stay.
  void ResetStatistic();
  // One step of the once-a-second ticker: the temp counters move into the blips.
  void tick();

  struct table;

 private:
  std::unique_ptr<table> connections_;
  std::atomic<int64_t> uploadTemp_{0}, downloadTemp_{0};
  std::atomic<int64_t> uploadBlip_{0}, downloadBlip_{0};
  std::atomic<int64_t> uploadTotal_{0}, downloadTotal_{0};
  std::atomic<int64_t> proxyUploadTemp_{0}, proxyDownloadTemp_{0};
  std::atomic<int64_t> proxyUploadBlip_{0}, proxyDownloadBlip_{0};
  std::atomic<int64_t> proxyUploadTotal_{0}, proxyDownloadTotal_{0};
  int32_t pid_;
  std::atomic<uint64_t> memory_{0};
};

// The process-wide manager; its one-second ticker starts with it.
Manager& DefaultManager();

// Receives every new tracker before it is listed (the core pushes it to the application). Set once at start.
using JoinHook = std::function<void(const TrackerPtr&)>;
void SetConnectionJoinHook(JoinHook hook);

// The tracker of an outbound stream: counts reads as download and writes as upload, into its own totals and,
// when pushToManager is set, into the manager's. Joins the manager before it returns.
class tcpTracker;
std::shared_ptr<constant::Conn> NewTCPTracker(constant::ConnPtr conn, Manager& manager, constant::MetadataPtr metadata,
                                              const constant::RulePtr& rule, int64_t uploadTotal,
                                              int64_t downloadTotal, bool pushToManager);
std::shared_ptr<constant::PacketConn> NewUDPTracker(constant::PacketConnPtr conn, Manager& manager,
                                                    constant::MetadataPtr metadata, const constant::RulePtr& rule,
                                                    int64_t uploadTotal, int64_t downloadTotal, bool pushToManager);
// The tracker behind a connection made by NewTCPTracker or NewUDPTracker, or null.
TrackerPtr AsTracker(const std::shared_ptr<net::Wrapper>& c);

}  // namespace korvel::statistic
