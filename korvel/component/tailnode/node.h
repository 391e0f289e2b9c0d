// What the "tailscale" outbound needs of an embedded tailnet node: its settings, start and close, its local
// client (a watch of its notifications, preference changes, its status, DNS through it), and TCP dials and UDP
// sockets in its own network stack from its tailnet addresses. The node shipped here refuses to start: its
// coordination, key exchange, relays and data plane are not built.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/context.h"
#include "korvel/common/net/conn.h"
#include "korvel/component/ca/config.h"

namespace korvel::tailnode {

template <class T>
using Task = net::Task<T>;

enum class State { NoState, InUseOtherUser, NeedsLogin, NeedsMachineAuth, Stopped, Starting, Running };

// One notification of the node's bus; a notification need not carry a state.
struct Notify {
  std::optional<State> state;
};

class Watcher {
 public:
  virtual ~Watcher() = default;
  // The next notification; fails when the watch or its context ends.
  virtual Task<Result<Notify>> Next() = 0;
  virtual void Close() = 0;
};
using WatcherPtr = std::shared_ptr<Watcher>;

struct PeerStatus {
  std::string hostName, dnsName;
  std::vector<IP> addresses;
  bool exitNodeOption = false;
};
struct Status {
  std::vector<PeerStatus> peers;
};

// Preference changes: only the fields set are changed.
struct MaskedPrefs {
  std::optional<bool> routeAll;
  std::optional<std::string> autoExitNode;
  std::optional<bool> exitNodeAllowLANAccess;
  std::optional<IP> exitNodeIP;

  // The exit node by IP, or by a peer's host name or DNS name in status; it must offer itself as an exit node.
  Error SetExitNodeIP(std::string_view text, const Status& st);
  bool Empty() const { return !routeAll && !autoExitNode && !exitNodeAllowLANAccess && !exitNodeIP; }
};

class LocalClient {
 public:
  virtual ~LocalClient() = default;
  // Begins with the node's current state; ends with ctx.
  virtual Task<Result<WatcherPtr>> WatchIPNBus(ContextPtr ctx) = 0;
  virtual Task<Error> EditPrefs(ContextPtr ctx, MaskedPrefs prefs) = 0;
  virtual Task<Result<Status>> GetStatus(ContextPtr ctx) = 0;
  // The node's raw DNS response for name and a record type's mnemonic ("A", "AAAA", ...).
  virtual Task<Result<std::vector<uint8_t>>> QueryDNS(ContextPtr ctx, std::string name, std::string type) = 0;
};
using LocalClientPtr = std::shared_ptr<LocalClient>;

using DialFunc = std::function<Task<Result<net::ConnPtr>>(ContextPtr, std::string network, std::string address)>;
using ListenPacketFunc =
    std::function<Task<Result<net::PacketConnPtr>>(ContextPtr, std::string network, std::string address)>;
using LookupFunc = std::function<Task<Result<std::vector<IP>>>(ContextPtr, std::string host)>;
using LogFunc = std::function<void(const std::string&)>;

struct Settings {
  std::string dir, hostname, authKey, controlURL;
  bool ephemeral = false;
  // The node's own outside connections.
  DialFunc dial;
  ListenPacketFunc listenPacket;
  ca::CertPoolPtr extraRoots;
  LookupFunc lookup;
  LogFunc userLog, detailLog;
  // Given to the node itself rather than through the process environment, which other threads read.
  bool uploadLogs = false;
  std::string version;  // what the node reports of itself to its coordination server
};

class EmbeddedNode {
 public:
  virtual ~EmbeddedNode() = default;
  virtual Error Start() = 0;
  virtual Error Close() = 0;
  virtual Result<LocalClientPtr> LocalClient() = 0;
  // Waits while the node logs in or starts; fails in any other state than running.
  virtual Task<Error> WaitRunning(ContextPtr ctx) = 0;
  // The node's tailnet addresses (either may be invalid).
  virtual IP TailnetIPv4() = 0;
  virtual IP TailnetIPv6() = 0;
  virtual Task<Result<net::ConnPtr>> DialTCP(ContextPtr ctx, AddrPort local, AddrPort remote) = 0;
  virtual Result<net::PacketConnPtr> ListenUDP(AddrPort local) = 0;
};
using EmbeddedNodePtr = std::shared_ptr<EmbeddedNode>;

// "tailscale: embedded node is not supported yet"
const Error& ErrNotSupported();

// The node this build ships: Start fails with ErrNotSupported, and so does every operation after it.
EmbeddedNodePtr NewNode(Settings s);

}  // namespace korvel::tailnode
