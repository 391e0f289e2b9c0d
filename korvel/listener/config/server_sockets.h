// The listening sockets of one protocol server (Trojan, AnyTLS): one per listen address, each served by an accept
// task of its own, all closed together.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvel/common/net/conn.h"

namespace korvel::listener {

// Each item of a listen text (addresses joined with ","), in order.
std::vector<std::string> SplitAddresses(const std::string& raw);
// The addresses joined with ",".
std::string JoinAddresses(const std::vector<HostPort>& addrs);

class ServerSockets {
 public:
  // Takes one accepted connection; it runs in the accept task, so it starts the connection's own task.
  using Serve = std::function<void(net::ConnPtr)>;

  ServerSockets() = default;
  ServerSockets(const ServerSockets&) = delete;
  ServerSockets& operator=(const ServerSockets&) = delete;

  void Add(net::ListenerPtr l) { listeners_.push_back(std::move(l)); }
  // One accept task per socket added so far. An accept error ends a task once Close was called; before, the task
  // accepts again.
  void Start(const Serve& serve);
  // Sets the closed flag, then closes every socket in order; the error of the last one that failed to close.
  Error Close();
  std::vector<HostPort> AddrList() const;

 private:
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<net::ListenerPtr> listeners_;
};

}  // namespace korvel::listener
