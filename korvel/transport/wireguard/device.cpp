/*
 * Runs a protocol engine as coroutine tasks between an inner stack device and an outer bind.
 * Uplink tasks read packets from the stack device and feed Engine::Send, one downlink task feeds
 * received datagrams to Engine::Receive, and a timer task calls Engine::Tick. The engine does no
 * I/O itself: it fills an Output, which flush then writes to both sides. Up starts the tasks, and
 * Close sets a shared flag and closes both ends so that the loops finish.
 */
#include "korvel/transport/wireguard/device.h"

#include <atomic>
#include <vector>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"

namespace korvel::wireguard {
namespace {

using namespace std::chrono_literals;

// Each task holds this through its own shared_ptr, so the engine and both ends outlive the device
// object while a loop is still running.
struct shared {
  netstack::DevicePtr tun;
  BindPtr bind;
  Logger log;
  Engine engine;
  ContextPtr ctx;
  CancelFunc cancel;
  std::atomic<bool> closed{false};
  shared(netstack::DevicePtr t, BindPtr b, Logger l, Options o)
      : tun(std::move(t)), bind(std::move(b)), log(std::move(l)), engine(std::move(o)) {
    auto [c, f] = Context::WithCancel(Context::Background());
    ctx = c, cancel = f;
  }
  void verbose(const std::string& s) {
    if (log.Verbosef) log.Verbosef(s);
  }
};

// Errors are logged and skipped, so one failed packet does not stop the rest. Once closed is set
// they are not logged at all.
Task<void> flush(const std::shared_ptr<shared>& s, Output& out) {
  for (auto& p : out.packets) {
    if (auto e = s->tun->Write(p); e && !s->closed) s->verbose("stack device write: " + e.Text());
  }
  for (auto& d : out.send) {
    if (auto e = co_await s->bind->Send(d.data, d.to); e && !s->closed)
      s->verbose("send to " + d.to.String() + ": " + e.Text());
  }
}

Task<void> uplink(std::shared_ptr<shared> s) {
  std::vector<uint8_t> buf(65536);
  while (!s->closed) {
    auto n = co_await s->tun->Read(buf);
    if (!n) {
      if (!s->closed) s->verbose("stack device read ended: " + n.error().Text());
      break;
    }
    Output out;
    s->engine.Send(std::span<const uint8_t>(buf.data(), *n), out);
    co_await flush(s, out);
  }
}

Task<void> downlink(std::shared_ptr<shared> s) {
  std::vector<uint8_t> buf(65536);
  while (!s->closed) {
    auto r = co_await s->bind->Receive(buf);
    if (!r) break;
    Output out;
    s->engine.Receive(std::span<const uint8_t>(buf.data(), r->first), r->second, out);
    co_await flush(s, out);
  }
}

Task<void> timers(std::shared_ptr<shared> s) {
  while (!s->closed) {
    // Index 0 means the sleep ran out. Waiting on the context as well lets Close end the task
    // without sitting out the interval.
    auto r = co_await FirstOf(Sleep(100ms), s->ctx->Wait());
    if (r.index() != 0 || s->closed) break;
    Output out;
    s->engine.Tick(out);
    co_await flush(s, out);
  }
}

class device final : public Device {
 public:
  device(netstack::DevicePtr tun, BindPtr bind, Logger log, int workers, Options o)
      : s_(std::make_shared<shared>(std::move(tun), std::move(bind), std::move(log), std::move(o))),
        // One reader of the stack device unless asked for more: several readers of one device contended and
        // reordered, and measured slower through the mixed port.
        workers_(workers > 0 ? workers : 1) {}
  ~device() override { Close(); }

  Error IpcSet(std::string_view text) override { return s_->engine.IpcSet(text); }
  Error Up() override {
    // The exchange makes a repeated Up return at once, so the tasks are spawned a single time.
    if (up_.exchange(true)) return {};
    if (s_->closed) return ErrNetClosing();
    s_->verbose(Errorf("device up with %d workers", workers_).Text());
    for (int i = 0; i < workers_; ++i) runtime::Spawn(uplink(s_));
    runtime::Spawn(downlink(s_));
    runtime::Spawn(timers(s_));
    return {};
  }
  Error Close() override {
    // The flag is set before the ends are closed, so the read and send errors this causes are
    // taken as shutdown and stay out of the log.
    if (s_->closed.exchange(true)) return {};
    s_->cancel();
    s_->bind->Close();
    s_->tun->Close();
    return {};
  }
  Engine* engine() override { return &s_->engine; }

 private:
  std::shared_ptr<shared> s_;
  int workers_;
  std::atomic<bool> up_{false};
};

}  // namespace

DevicePtr NewDevice(netstack::DevicePtr tun, BindPtr bind, Logger log, int workers, Options o) {
  return std::make_shared<device>(std::move(tun), std::move(bind), std::move(log), workers, std::move(o));
}

DevicePtr NewAmneziaDevice(netstack::DevicePtr tun, BindPtr bind, Logger log, int workers) {
  return NewDevice(std::move(tun), std::move(bind), std::move(log), workers);
}

}  // namespace korvel::wireguard
