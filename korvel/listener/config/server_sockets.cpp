/*
 * Runs the accept loops of a group of listening sockets that share one closed flag, and converts
 * between address lists and comma-joined text. Close raises the flag before it closes the sockets,
 * so a loop woken by a failed accept sees it and ends instead of accepting again.
 */
#include "korvel/listener/config/server_sockets.h"

#include "korvel/common/base/runtime.h"

namespace korvel::listener {
namespace {

net::Task<void> acceptLoop(net::ListenerPtr l, std::shared_ptr<std::atomic<bool>> closed, ServerSockets::Serve serve) {
  for (;;) {
    auto c = co_await l->Accept();
    // Checked before the result, so a connection that came in while Close ran is closed here and
    // not served.
    if (closed->load()) {
      if (c) (*c)->Close();
      co_return;
    }
    if (!c) continue;
    serve(*c);
  }
}

}  // namespace

std::vector<std::string> SplitAddresses(const std::string& raw) {
  std::vector<std::string> out;
  for (size_t pos = 0;;) {
    auto at = raw.find(',', pos);
    out.push_back(raw.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
    // "a,,b" gives "a", "" and "b", and an empty text gives one empty item, not an empty list.
    if (at == std::string::npos) return out;
    pos = at + 1;
  }
}

std::string JoinAddresses(const std::vector<HostPort>& addrs) {
  std::string out;
  for (const auto& a : addrs) {
    if (!out.empty()) out += ',';
    out += a.String();
  }
  return out;
}

void ServerSockets::Start(const Serve& serve) {
  for (const auto& l : listeners_) runtime::Spawn(acceptLoop(l, closed_, serve));
}

Error ServerSockets::Close() {
  closed_->store(true);
  Error last;
  for (auto& l : listeners_) {
    if (auto e = l->Close()) last = e;
  }
  return last;
}

std::vector<HostPort> ServerSockets::AddrList() const {
  std::vector<HostPort> out;
  for (const auto& l : listeners_) out.push_back(l->Addr());
  return out;
}

}  // namespace korvel::listener
