/*
 * Wraps an outbound connection in an object that forwards calls to it and counts the bytes that
 * pass. The two factories fill a TrackerInfo from the connection, build the wrapper, push any
 * initial counts to the manager and join it last. From then on each counted read or write goes
 * through counter, which adds to the tracker's own info and, if asked, to the manager. Close takes
 * the tracker off the manager's table before it closes the connection, and the manager must
 * outlive the trackers, which hold it by reference.
 */
#include "korvel/constant/rule_type.h"
#include "korvel/tunnel/statistic/manager.h"

namespace korvel::statistic {
namespace {

using constant::Chain;
using net::Deadline;
template <class T>
using Task = net::Task<T>;

// Only the first element decides: a chain of "DIRECT" alone is direct, "A" followed by "DIRECT" is
// proxied. An empty chain counts as proxied, as it does in Manager::PushUploaded.
bool proxiedChain(const Chain& c) { return c.empty() || c.front() != "DIRECT"; }

// The part both trackers share: the info, where the counts go, and whether the chain is a proxied one.
class counter {
 public:
  counter(Manager& m, TrackerInfoPtr info, bool push) : manager_(m), info_(std::move(info)), push_(push) {
    proxied_.store(proxiedChain(info_->Chain));
  }
  void upload(int64_t n) {
    info_->UploadTotal.fetch_add(n, std::memory_order_relaxed);
    if (push_) manager_.pushUploaded(proxied_.load(std::memory_order_relaxed), n);
  }
  void download(int64_t n) {
    info_->DownloadTotal.fetch_add(n, std::memory_order_relaxed);
    if (push_) manager_.pushDownloaded(proxied_.load(std::memory_order_relaxed), n);
  }
  // The first element names the outbound that opened the connection; it changes only while the chain is empty.
  void chainChanged(const Chain& c) { proxied_.store(proxiedChain(c)); }

  Manager& manager_;
  TrackerInfoPtr info_;
  bool push_;
  std::atomic<bool> proxied_{true};
};

TrackerInfoPtr newInfo(const constant::Connection& c, constant::MetadataPtr m, const constant::RulePtr& rule,
                       int64_t up, int64_t down) {
  auto info = std::make_shared<TrackerInfo>();
  info->UUID = utils::NewUUIDV4();
  info->Start = std::chrono::system_clock::now();
  info->Metadata = std::move(m);
  // The chains are read once, at creation; a later AppendToChains reaches the connection and the
  // proxied flag, not this record.
  info->Chain = c.Chains();
  info->ProviderChain = c.ProviderChains();
  info->UploadTotal.store(up);
  info->DownloadTotal.store(down);
  if (rule) {
    info->Rule = std::string(constant::String(rule->RuleType()));
    info->RulePayload = rule->Payload();
  }
  return info;
}

class tcpTrackerImpl final : public constant::Conn, public Tracker, public net::ByteCounter {
 public:
  tcpTrackerImpl(constant::ConnPtr c, Manager& m, TrackerInfoPtr info, bool push)
      : conn_(std::move(c)), count_(m, std::move(info), push) {}

  // net::Conn
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    // The local pointer keeps the connection alive while the read is suspended. The count
    // afterwards still uses a member, so the caller must keep the tracker itself alive until the
    // task ends.
    auto conn = conn_;
    auto r = co_await conn->Read(b);
    if (r) count_.download(static_cast<int64_t>(*r));
    co_return r;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    auto conn = conn_;
    auto r = co_await conn->Write(b);
    if (r) count_.upload(static_cast<int64_t>(*r));
    co_return r;
  }
  Task<Error> ReadBuffer(buf::Buffer& b) override {
    auto conn = conn_;
    size_t before = b.Len();
    auto e = co_await conn->ReadBuffer(b);
    // ReadBuffer reports no size, so the growth of the buffer is counted: 100 bytes before and
    // 1500 after give 1400. Bytes that came in along with an error count too.
    count_.download(static_cast<int64_t>(b.Len() - before));
    co_return e;
  }
  Task<Error> WriteBuffer(buf::Buffer b) override {
    auto conn = conn_;
    // Taken before the call because the buffer is moved away. The call gives back no partial
    // amount, so the full length is counted whatever it returns.
    auto n = static_cast<int64_t>(b.Len());
    auto e = co_await conn->WriteBuffer(std::move(b));
    count_.upload(n);
    co_return e;
  }
  Error CloseWrite() override { return conn_->CloseWrite(); }
  HostPort LocalAddr() const override { return conn_->LocalAddr(); }
  HostPort RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetReadDeadline(Deadline t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }
  Error SetDeadline(Deadline t) override { return conn_->SetDeadline(t); }
  // Reads and writes are counted here, so copiers must not step past the tracker unless they count for it.
  net::Wrapper* Upstream() const override { return conn_.get(); }
  // For a copier that moves bytes on the upstream directly. Bytes that went through Read are
  // counted already and would count twice if reported here.
  void CountRead(int64_t n) override { count_.download(n); }
  void CountWritten(int64_t n) override { count_.upload(n); }

  // net::Conn and Tracker
  Error Close() override {
    // Leave drops the manager's reference, which may be the last one besides the caller's, so the
    // caller must hold its own or the tracker could be gone before the next line.
    count_.manager_.Leave(*this);
    return conn_->Close();
  }
  void AppendToChains(const constant::ProxyAdapter& a) override {
    conn_->AppendToChains(a);
    // Runs after the append so that it sees the new chain: an empty one counted as proxied turns
    // direct once its first element is "DIRECT".
    count_.chainChanged(conn_->Chains());
  }
  Chain Chains() const override { return conn_->Chains(); }
  Chain ProviderChains() const override { return conn_->ProviderChains(); }

  // Tracker
  std::string ID() const override { return count_.info_->UUID.String(); }
  TrackerInfoPtr Info() const override { return count_.info_; }

 private:
  constant::ConnPtr conn_;
  counter count_;
};

// Unlike the stream tracker this is no ByteCounter, so packets must pass through its own methods
// to be counted.
class udpTrackerImpl final : public constant::PacketConn, public Tracker {
 public:
  udpTrackerImpl(constant::PacketConnPtr c, Manager& m, TrackerInfoPtr info, bool push)
      : conn_(std::move(c)), count_(m, std::move(info), push) {}

  // net::PacketConn
  Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> b) override {
    auto conn = conn_;
    auto r = co_await conn->ReadFrom(b);
    if (r) count_.download(static_cast<int64_t>(r->first));
    co_return r;
  }
  Task<net::PacketRead> WaitReadFrom() override {
    auto conn = conn_;
    auto r = co_await conn->WaitReadFrom();
    count_.download(static_cast<int64_t>(r.data.size()));
    co_return r;
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const HostPort& to) override {
    auto conn = conn_;
    auto r = co_await conn->WriteTo(b, to);
    if (r) count_.upload(static_cast<int64_t>(*r));
    co_return r;
  }
  HostPort LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetReadDeadline(Deadline t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }
  Error SetDeadline(Deadline t) override { return conn_->SetDeadline(t); }
  net::Wrapper* Upstream() const override { return conn_.get(); }

  // constant::PacketConn
  Task<Error> ResolveUDP(ContextPtr ctx, constant::MetadataPtr m) override {
    return conn_->ResolveUDP(std::move(ctx), std::move(m));
  }

  // net::PacketConn and Tracker
  Error Close() override {
    count_.manager_.Leave(*this);
    return conn_->Close();
  }
  void AppendToChains(const constant::ProxyAdapter& a) override {
    conn_->AppendToChains(a);
    count_.chainChanged(conn_->Chains());
  }
  Chain Chains() const override { return conn_->Chains(); }
  Chain ProviderChains() const override { return conn_->ProviderChains(); }

  // Tracker
  std::string ID() const override { return count_.info_->UUID.String(); }
  TrackerInfoPtr Info() const override { return count_.info_; }

 private:
  constant::PacketConnPtr conn_;
  counter count_;
};

// Initial counts enter the manager as reads and writes would.
template <class T>
void joinWithInitial(const std::shared_ptr<T>& t, Manager& m, bool push, int64_t up, int64_t down) {
  if (push) {
    bool proxied = proxiedChain(t->Info()->Chain);
    // newInfo has already put these counts in the tracker's info, so only the manager gets them
    // here; going through counter would double them. With 300 bytes sent during the handshake,
    // both the info and the manager's upload total gain 300.
    if (up > 0) m.pushUploaded(proxied, up);
    if (down > 0) m.pushDownloaded(proxied, down);
  }
  // Joined last, so the hook sees a tracker whose starting counts are in place.
  m.Join(t);
}

}  // namespace

std::shared_ptr<constant::Conn> NewTCPTracker(constant::ConnPtr conn, Manager& manager, constant::MetadataPtr metadata,
                                              const constant::RulePtr& rule, int64_t uploadTotal,
                                              int64_t downloadTotal, bool pushToManager) {
  // Reads the connection before the next line moves it away, so conn must not be null.
  auto info = newInfo(*conn, std::move(metadata), rule, uploadTotal, downloadTotal);
  auto t = std::make_shared<tcpTrackerImpl>(std::move(conn), manager, std::move(info), pushToManager);
  joinWithInitial(t, manager, pushToManager, uploadTotal, downloadTotal);
  // The manager's table holds a reference too, so dropping the returned pointer does not unlist
  // the tracker; it has to be closed.
  return t;
}

std::shared_ptr<constant::PacketConn> NewUDPTracker(constant::PacketConnPtr conn, Manager& manager,
                                                    constant::MetadataPtr metadata, const constant::RulePtr& rule,
                                                    int64_t uploadTotal, int64_t downloadTotal, bool pushToManager) {
  auto info = newInfo(*conn, std::move(metadata), rule, uploadTotal, downloadTotal);
  auto t = std::make_shared<udpTrackerImpl>(std::move(conn), manager, std::move(info), pushToManager);
  joinWithInitial(t, manager, pushToManager, uploadTotal, downloadTotal);
  return t;
}

// Casts across to an unrelated base and shares ownership. It tests only the object given and does
// not follow Upstream, so a plain wrapper around a tracker yields null.
TrackerPtr AsTracker(const std::shared_ptr<net::Wrapper>& c) { return std::dynamic_pointer_cast<Tracker>(c); }

}  // namespace korvel::statistic
