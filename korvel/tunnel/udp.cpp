// The UDP path: packets of one client address form a flow (a NAT entry). The first packet creates the entry,
// whose sender queues the flow's packets while a task picks the outbound and opens its packet connection;
// then the sender forwards every packet and a reply task carries the answers back through the inbound.
#include <boost/asio/co_spawn.hpp>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/maphash/maphash.h"
#include "korvel/component/nat/nat.h"
#include "korvel/component/sniffer/dispatcher.h"
#include "korvel/tunnel/internal.h"
#include "korvel/tunnel/statistic/manager.h"

namespace korvel::tunnel {
namespace {

using constant::PacketAdapterPtr;

// The client's latest packet as the flow's reply target.
class packetWriteBack final : public constant::WriteBacker {
 public:
  // Holds the adapter itself, since a reply can arrive after processPacket has called Drop on it.
  // WriteBack therefore has to work on a dropped packet.
  explicit packetWriteBack(PacketAdapterPtr p) : p_(std::move(p)) {}
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, HostPort addr) override {
    return p_->WriteBack(b, std::move(addr));
  }

 private:
  PacketAdapterPtr p_;
};

// One flow's packet queue and address maps. Workers call Send, the dialing task runs Process and
// the reply task calls RestoreReadFrom and Close, hence the atomic flag and the lock around the
// maps.
class packetSender final : public constant::PacketSender {
 public:
  packetSender() {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }

  // constant::PacketSender
  void Send(PacketAdapterPtr p) override {
    // A packet either enters the queue or is dropped here, so a full queue costs packets but does
    // not stall the worker that serves other flows too.
    if (closed_.load() || !ch_.TrySend(p)) p->Drop();
  }

  Task<void> Process(constant::PacketConnPtr pc, constant::WriteBackProxyPtr proxy) override {
    auto ch = ch_;
    while (auto p = co_await ch.Recv()) {
      // Packets still received after Close are dropped instead of being written to a connection
      // that is going away.
      if (closed_.load()) {
        (*p)->Drop();
        continue;
      }
      // Done before the packet is forwarded, so that its answer already goes back through the
      // newest packet.
      proxy->UpdateWriteBack(std::make_shared<packetWriteBack>(*p));
      co_await processPacket(*p, pc);
    }
  }

  void AddMapping(const MetadataPtr& original, const MetadataPtr& rewritten) override {
    std::unique_lock lk(mu_);
    auto key = original->String();
    if (!originToTarget_.contains(key)) originToTarget_.emplace(key, rewritten->DstIP);
    if (!targetToOrigin_.contains(rewritten->DstIP)) targetToOrigin_.emplace(rewritten->DstIP, original->DstIP);
  }

  IP RestoreReadFrom(const IP& from) override {
    std::shared_lock lk(mu_);
    auto it = targetToOrigin_.find(from);
    // An origin without a valid IP, as when the client named only a host, cannot stand as a source
    // address, so the real one is kept.
    if (it != targetToOrigin_.end() && it->second.IsValid()) return it->second;
    return from;
  }

  void Close() override {
    // Set first, so Send and Process drop packets while the rest shuts down. Cancelling ctx_ then
    // reaches a ResolveUDP in progress, and closing the channel ends the Recv loop in Process.
    closed_.store(true);
    cancel_();
    ch_.Close();
    while (auto p = ch_.TryRecv()) (*p)->Drop();
  }

  // Nothing to sniff here; dialUDP calls this on whichever sender the flow has, which may be the
  // one UDPSniff returned.
  Task<Error> DoSniff(const MetadataPtr&) override { co_return Error(); }

  size_t Queued() const { return ch_.Len(); }

 private:
  // Forwards one packet; it is dropped at the end whatever happens.
  Task<void> processPacket(PacketAdapterPtr p, constant::PacketConnPtr pc) {
    // A destructor does the drop, so each early co_return below is covered.
    struct dropAtEnd {
      PacketAdapterPtr p;
      ~dropAtEnd() { p->Drop(); }
    } drop{p};
    auto m = p->Metadata();
    std::optional<AddrPort> target;
    {
      // The lock ends with this block, before any co_await, since a coroutine may resume on
      // another thread and a mutex must be unlocked by the thread that locked it. Only the IP
      // comes from the map; the port is the packet's own.
      std::shared_lock lk(mu_);
      auto it = originToTarget_.find(m->String());
      if (it != originToTarget_.end()) target = AddrPort(it->second, m->DstPort);
    }
    if (!target) {
      // Works on a clone, because changing m could change the String() under which AddMapping
      // stores the result.
      auto copy = m->Clone();
      (void)preHandleMetadata(*copy);
      copy = constant::Metadata::Pure(copy);
      if (!copy->Host.empty()) {
        if (copy == m) copy = m->Clone();
        // A failure costs this packet only: the flow stays open and the next packet to that
        // destination tries again.
        if (auto e = co_await pc->ResolveUDP(ctx_, copy)) {
          log::Warnln("[UDP] Resolve Ip error: %s", e);
          co_return;
        }
      }
      if (!copy->DstIP.IsValid()) {
        log::Warnln("[UDP] Destination ip not valid: %s", describeMetadata(*copy));
        co_return;
      }
      AddMapping(m, copy);
      target = AddrPort(copy->DstIP, copy->DstPort);
    }
    (void)co_await handleUDPToRemote(*p, *pc, *target);
  }

  static Task<Error> handleUDPToRemote(const constant::PacketAdapter& p, constant::PacketConn& pc, const AddrPort& to) {
    if (!to.IsValid()) co_return Error("udp addr invalid");
    auto w = co_await pc.WriteTo(p.Data(), HostPort(to));
    if (!w) co_return w.error();
    // Each successful write moves the read deadline, so a client that sends without getting
    // answers keeps its flow alive.
    pc.SetReadDeadline(net::Clock::now() + kUDPTimeout);
    co_return Error();
  }

  Chan<PacketAdapterPtr> ch_{kSenderQueue};
  std::atomic<bool> closed_{false};
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::shared_mutex mu_;
  std::unordered_map<std::string, IP> originToTarget_;
  std::map<IP, IP> targetToOrigin_;
};

// Never destroyed: flows still open at exit keep their entries (and io threads may still use them) rather than
// being torn down under a running flow by static destruction.
std::shared_ptr<nat::Table> natTable() {
  static auto* t = new std::shared_ptr<nat::Table>(nat::New());
  return *t;
}

// The worker pool: a flow's packets all meet one worker, in order.
struct workers {
  // Drawn once for the pool, so a key hashes to the same queue for as long as the process runs.
  uint64_t seed = maphash::MakeSeed();
  std::vector<Chan<PacketAdapterPtr>> queues;
};
workers& pool() {
  static workers* w = [] {
    auto* p = new workers();
    // At least four workers: 2 CPUs give 4, 16 give 16. The first call to pool() starts them, even
    // when it comes from the backlog or count functions.
    unsigned n = std::max(4u, runtime::NumCPU());
    for (unsigned i = 0; i < n; ++i) p->queues.emplace_back(kWorkerQueue);
    for (auto& q : p->queues) runtime::Spawn(processUDP(q));
    return p;
  }();
  return *w;
}

// Carries replies to the client until a read fails, by deadline or closing, or a write back fails;
// then it tears the whole flow down.
Task<void> handleUDPToLocal(constant::WriteBackProxyPtr wb, constant::PacketConnPtr pc,
                            constant::PacketSenderPtr sender, std::string key, AddrPort fallback) {
  for (;;) {
    pc->SetReadDeadline(net::Clock::now() + kUDPTimeout);
    auto r = co_await pc->WaitReadFrom();
    if (r.err) break;
    AddrPort from;
    if (!r.addr.IsValid() && r.addr.Fqdn().empty()) {
      log::Warnln("[UDP] the server returned no address, using %s instead; the server may be wrongly implemented",
                  fallback.String());
      from = fallback;
    } else if (!r.addr.IsIP()) {
      log::Warnln("[UDP] the server returned an address of another kind (domain %s), using %s instead; the server "
                  "may be wrongly implemented",
                  r.addr.String(), fallback.String());
      from = fallback;
    } else {
      from = r.addr.ToAddrPort();
    }
    IP ip = sender->RestoreReadFrom(from.Addr().Unmap()).Unmap();
    auto w = co_await wb->WriteBack(r.data, HostPort(ip, from.Port()));
    // Called only once WriteBack has finished with r.data, and before the break so that a failed
    // write does not skip it.
    if (r.put) r.put();
    if (!w) break;
  }
  // The entry is deleted last: until then packets for this key meet the closed sender and are
  // dropped, afterwards the next one creates a new flow.
  sender->Close();
  pc->Close();
  auto t = natTable();
  t->RangeForLocalConn(key, [&key](const std::string&, const net::PacketConnPtr& c) {
    log::Debugln("Closing TProxy local conn... lAddr=%s rAddr=%s", key, c->LocalAddr().String());
    c->Close();
    return true;
  });
  t->Delete(key);
}

Task<void> dialUDP(constant::PacketSenderPtr sender, PacketAdapterPtr first, std::string key) {
  // Undoes what handleUDPConn set up: closing drops the queued packets, and removing the entry
  // lets the client's next packet start over.
  auto fail = [&] {
    sender->Close();
    natTable()->Delete(key);
  };
  auto client = first->Metadata();
  // Sniffing and routing change m, while client keeps the metadata as received for the AddMapping
  // key below.
  auto m = client->Clone();
  if (auto e = co_await sender->DoSniff(m)) {
    log::Warnln("[UDP] DoSniff error: %s", e);
    fail();
    co_return;
  }
  (void)preHandleMetadata(*m);
  auto route = co_await resolveMetadata(m);
  if (!route) {
    log::Warnln("[UDP] Parse metadata failed: %s", route.error());
    fail();
    co_return;
  }
  auto proxy = route->proxy;
  auto rule = route->rule;
  auto dialMetadata = constant::Metadata::Pure(m);

  // One deadline covers all attempts together. The lambdas capture locals by reference, which is
  // sound because retry is awaited inside this coroutine's frame.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDialTimeout);
  std::function<Task<Result<constant::PacketConnPtr>>(ContextPtr)> attempt =
      [&proxy, &dialMetadata](ContextPtr c) { return proxy->ListenPacketContext(std::move(c), dialMetadata); };
  std::function<void(const Error&)> onError = [&m, &rule, &proxy](const Error& e) { logMetadataErr(*m, rule, *proxy, e); };
  auto pc = co_await retry<constant::PacketConnPtr>(ctx, attempt, onError);
  cancel();
  if (!pc) {
    fail();
    co_return;
  }
  logMetadata(*m, rule, **pc);
  auto tracker = statistic::NewUDPTracker(*pc, statistic::DefaultManager(), m, rule, 0, 0, true);
  // Recorded before Process starts, so the first packet finds its target in the map and is not
  // resolved again.
  sender->AddMapping(client, dialMetadata);
  AddrPort fallback(dialMetadata->DstIP.Unmap(), dialMetadata->DstPort);
  // Seeded with the first packet, so the reply task has a target before Process handles anything.
  auto wb = nat::NewWriteBackProxy(std::make_shared<packetWriteBack>(first));
  runtime::Spawn(handleUDPToLocal(wb, tracker, sender, key, fallback));
  // Returns once the channel is closed, which the reply task does when it ends.
  co_await sender->Process(tracker, wb);
}

void handleUDPConn(PacketAdapterPtr p) {
  auto m = p->Metadata();
  if (!isHandle(m->Type)) {
    p->Drop();
    return;
  }
  if (!m->Valid()) {
    p->Drop();
    log::Warnln("[Metadata] not valid: %s", describeMetadata(*m));
    return;
  }
  fixMetadata(*m);
  {
    // A trial on a clone: an error rejects the packet before a flow exists, and the result is
    // discarded because dialUDP and processPacket repeat the step on their own copies.
    auto copy = m->Clone();
    if (auto e = preHandleMetadata(*copy)) {
      p->Drop();
      log::Debugln("[Metadata PreHandle] error: %s", e);
      return;
    }
  }
  auto key = p->Key();
  constant::PacketSenderPtr created;
  // The lambda runs only when the key has no entry, so created stays null for an existing flow and
  // just the creating call spawns the dial.
  auto [sender, loaded] = natTable()->GetOrCreate(key, [&created, &p] {
    created = std::make_shared<packetSender>();
    if (auto d = activeSniffer()) created = d->UDPSniff(*p, created);
    return created;
  });
  if (!loaded && created) runtime::Spawn(dialUDP(created, p, key));
  // The first packet is queued like the others and waits there until the dial has reached Process.
  sender->Send(p);
}

}  // namespace

Task<void> processUDP(Chan<PacketAdapterPtr> queue) {
  while (auto p = co_await queue.Recv()) handleUDPConn(std::move(*p));
}

void tunnelValue::HandleUDPPacket(constant::UDPPacketPtr packet, MetadataPtr m) {
  auto p = constant::NewPacketAdapter(std::move(packet), std::move(m));
  auto& w = pool();
  auto key = p->Key();
  // The same key picks the same queue, which keeps a flow's order: with 4 queues, a hash of 10
  // goes to queue 2.
  auto& q = w.queues[maphash::Bytes(w.seed, key.data(), key.size()) % w.queues.size()];
  if (!q.TrySend(p)) p->Drop();
}

constant::NatTablePtr tunnelValue::NatTable() const { return natTable(); }

// The queues are read one after another while workers run, so the sum is approximate.
size_t udpWorkerBacklog() {
  size_t n = 0;
  for (auto& q : pool().queues) n += q.Len();
  return n;
}

size_t udpWorkerCount() { return pool().queues.size(); }

}  // namespace korvel::tunnel
