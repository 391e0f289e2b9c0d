// Our connect-ip double for the "masque" tests: an HTTP/3 server (and an HTTP/2 one) on loopback that checks what
// the client sends (headers, SETTINGS, route advertisement, its certificate's key and validity) and moves the
// tunnel's packets to and from a TUN of a network namespace the test makes, where nginx and dnsmasq listen.
#pragma once

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvel/common/base/base64.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/http/server.h"
#include "korvel/component/tls/server_conn.h"
#include "korvel/transport/http3/http3.h"
#include "korvel/transport/masque/masque.h"
#include "korvel/transport/quic/quic.h"
#include "tests/support/shell.h"

namespace masquetest {

using namespace korvel;

inline std::string b64(const std::string& der) { return EncodeBase64(der, Base64::Std); }

// A P-256 key: SEC 1 DER of the private key and DER SubjectPublicKeyInfo, in base64.
struct EcKey {
  std::string privateB64, publicB64, publicDER;
  // With a null pointer OpenSSL allocates the output buffer, which is why it is released with
  // OPENSSL_free. The pointer must be null again before the second call, or the encoder would
  // write to the freed buffer.
  static EcKey Make() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    EcKey out;
    unsigned char* p = nullptr;
    int n = i2d_PrivateKey(k, &p);
    out.privateB64 = b64(std::string(reinterpret_cast<char*>(p), size_t(n)));
    OPENSSL_free(p);
    p = nullptr;
    n = i2d_PUBKEY(k, &p);
    out.publicDER.assign(reinterpret_cast<char*>(p), size_t(n));
    out.publicB64 = b64(out.publicDER);
    OPENSSL_free(p);
    EVP_PKEY_free(k);
    return out;
  }
};

// The SubjectPublicKeyInfo of a PEM certificate.
inline std::string spkiOf(const std::string& certPEM) {
  BIO* b = BIO_new_mem_buf(certPEM.data(), int(certPEM.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  unsigned char* p = nullptr;
  // The key is borrowed from the certificate, so it is not freed on its own and the certificate
  // has to live until the encoding is done.
  int n = i2d_PUBKEY(X509_get0_pubkey(x), &p);
  std::string out(reinterpret_cast<char*>(p), size_t(n));
  OPENSSL_free(p);
  X509_free(x);
  return out;
}

// A namespace with loopback up and a TUN whose packets this process reads and writes.
class TunNamespace {
 public:
  // Builds the namespace, then the TUN inside it, then the addresses. If a step fails the object
  // still exists with Ready() false and no reader thread, so a test has to ask Ready() first.
  TunNamespace(const std::string& tag, std::string address, std::string client)
      : address_(std::move(address)), client_(std::move(client)) {
    ns_ = "tvmq" + tag + std::to_string(::getpid());
    // An interface name holds at most 15 characters besides the NUL: "tvmqbench14194304" would
    // become "tvmqbench141943". The name only has to be unique within its own namespace, so the
    // cut does no harm.
    iface_ = ns_.substr(0, 15);
    dir_ = std::filesystem::temp_directory_path() / ns_;
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ok_ = std::system(("ip netns add " + ns_ + " && ip -n " + ns_ + " link set lo up").c_str()) == 0;
    if (!ok_) return;
    // setns moves only the calling thread. A short-lived thread enters the namespace and ends
    // there, while the rest of the process stays where it was. The TUN descriptor it opened
    // remains usable from other threads.
    std::thread t([&] {
      int ns = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0) return;
      if (::setns(ns, CLONE_NEWNET) == 0) {
        fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        ifreq ifr{};
        // Without the packet information header, a read or write on the descriptor is exactly one
        // bare IP packet.
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", iface_.c_str());
        if (fd_ >= 0 && ::ioctl(fd_, TUNSETIFF, &ifr) != 0) {
          ::close(fd_);
          fd_ = -1;
        }
      }
      ::close(ns);
    });
    // The thread writes fd_, so it must have ended before fd_ is looked at.
    t.join();
    // The route sends traffic for the client's address into the TUN, so answers from servers in
    // the namespace reach readLoop.
    ok_ = fd_ >= 0 && testsupport::sh("ip -n " + ns_ + " addr add " + address_ + "/32 dev " + iface_ + " && ip -n " +
                                      ns_ + " link set " + iface_ + " mtu 1280 up && ip -n " + ns_ + " route add " +
                                      client_ + "/32 dev " + iface_)
                                   .code == 0;
    if (ok_) reader_ = std::thread([this] { readLoop(); });
  }
  ~TunNamespace() {
    // The reader is stopped and joined before the descriptor is closed, as it would otherwise poll
    // a closed or reused number. It notices the flag within its 100 ms poll timeout.
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    std::system(("ip netns del " + ns_ + " 2>/dev/null").c_str());
    std::filesystem::remove_all(dir_);
  }
  bool Ready() const { return ok_; }
  std::string Dir() const { return dir_.string(); }
  const std::string& Namespace() const { return ns_; }
  std::vector<std::string> InNamespace(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns_});
    return argv;
  }
  // Where the namespace's outgoing packets go; none drops them. The number given back clears only this sink.
  int SetSink(std::function<void(std::vector<uint8_t>)> sink) {
    std::lock_guard lk(mu_);
    sink_ = std::move(sink);
    return ++sinkID_;
  }
  void ClearSink(int id) {
    std::lock_guard lk(mu_);
    if (id == sinkID_) sink_ = nullptr;
  }
  void Inject(std::span<const uint8_t> packet) {
    std::lock_guard lk(mu_);
    // Recorded before the write and whether or not it succeeds; a failed write is ignored, as a
    // lost packet would be.
    if (record_) received_.emplace_back(packet.begin(), packet.end());
    (void)!::write(fd_, packet.data(), packet.size());
  }
  // Whether Inject keeps what it writes (a benchmark's packets would pile up).
  void Record(bool on) {
    std::lock_guard lk(mu_);
    record_ = on;
  }
  // Packets the tunnel brought in, in order.
  std::vector<std::vector<uint8_t>> Received() {
    std::lock_guard lk(mu_);
    return received_;
  }

 private:
  void readLoop() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout bounds how long the loop can go without looking at stop_.
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n <= 0) continue;
      // The sink is copied under the lock and called outside it, so a slow sink does not hold up
      // Inject. A call may thus still be running after ClearSink has returned, and a sink needs
      // its own check that its target is alive.
      std::function<void(std::vector<uint8_t>)> sink;
      {
        std::lock_guard lk(mu_);
        sink = sink_;
      }
      if (sink) sink(std::vector<uint8_t>(buf.begin(), buf.begin() + n));
    }
  }

  std::string ns_, iface_, address_, client_;
  std::filesystem::path dir_;
  bool ok_ = false;
  // Stays -1 until the TUN is open; the destructor relies on that to know whether there is
  // something to close.
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  // Guards the sink and its number, the recorded packets and the record flag.
  std::mutex mu_;
  std::function<void(std::vector<uint8_t>)> sink_;
  int sinkID_ = 0;
  std::vector<std::vector<uint8_t>> received_;
  bool record_ = true;
};

// What the double saw of one request.
struct Seen {
  std::string method, protocol, host, path, capsuleProtocol, userAgent, connectProto, pqEnabled;
  bool hasUserAgent = false;
  // Filled in by the capsule reader after the request was recorded, so it can still be empty when
  // the other fields are there.
  std::vector<masque::IPRange> routes;
};

// Accepts tunnels over HTTP/3 or, with the h2 option, HTTP/2, and joins each to the TUN. Handlers
// run as spawned tasks that use this object and the namespace, so the namespace must outlive it
// and the destructor waits for the tasks.
class Double {
 public:
  struct Options {
    bool datagrams = true;  // H3_DATAGRAM in our SETTINGS
    // Outside 200 to 299 the request is recorded and answered, but no tunnel starts.
    int status = 200;
    std::string clientKeyDER;  // the client key we know; empty: any
    std::function<std::chrono::system_clock::time_point()> clock;  // our clock for the client's certificate
    bool h2 = false;
  };

  Double(TunNamespace& tun, Options o) : tun_(tun), o_(std::move(o)) {
    auto pair = ca::NewRandomTLSKeyPair("p256");
    certPEM_ = pair->Certificate;
    publicKeyB64_ = b64(spkiOf(certPEM_));
    auto kp = ca::X509KeyPair(pair->Certificate, pair->PrivateKey);
    tls::ServerOptions so;
    so.certificate = *kp;
    so.alpn = {o_.h2 ? "h2" : "h3"};
    // TLS only insists that there is a certificate; checkClient decides whether it is the right
    // one.
    so.clientAuth = tls::ClientAuthType::RequireAnyClientCert;
    so.checkClientChain = [this](const std::vector<std::string>& chain) { return checkClient(chain); };
    if (o_.h2) {
      startH2(so);
      return;
    }
    auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
    quic::Config cfg;
    // QUIC datagrams stay on even when the datagrams option is off. That option only leaves the
    // entry out of SETTINGS, so a test can vary the announcement alone.
    cfg.enableDatagrams = true;
    l_ = *quic::Listener::Listen(*pc, so, cfg);
    http3::Options ho;
    if (o_.datagrams) ho.settings = {{http3::SettingH3Datagram, 1}};
    ho.onPeerSettings = [this](const std::vector<http3::Setting>& s) {
      std::lock_guard lk(mu_);
      clientSettings_ = s;
    };
    runtime::Spawn(http3::ServeListener(l_, handler(), [ho](const quic::QuicConnPtr&) { return ho; }));
  }
  ~Double() {
    // Set first, so that the tunnel loops leave by themselves. The wait below is bounded at 1000
    // steps of 10 ms, about 10 s.
    stop_ = true;
    if (l_) l_->Close();
    if (h2l_) h2l_->Close();
    // Our tasks hold this object: they end with their streams, which end with the listeners.
    for (int i = 0; i < 1000 && active_ > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  uint16_t Port() const { return o_.h2 ? h2l_->Addr().Port() : l_->Addr().Port(); }
  const std::string& PublicKey() const { return publicKeyB64_; }
  std::vector<Seen> Requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::vector<http3::Setting> ClientSettings() {
    std::lock_guard lk(mu_);
    return clientSettings_;
  }
  int Refusals() const { return refusals_; }
  // Ends the current tunnel's stream from our side.
  void EndStream() { endStream_ = true; }
  // Raw bytes for the current tunnel's stream (capsules), sent as they are.
  void SendOnStream(std::vector<uint8_t> bytes) {
    std::lock_guard lk(mu_);
    outbox_.push_back(std::move(bytes));
  }
  int Tunnels() const { return tunnels_; }

 private:
  // Runs during the handshake on the first certificate of the chain, and a returned error refuses
  // the client. The public key is compared byte for byte in its DER form.
  Error checkClient(const std::vector<std::string>& chain) {
    const auto* p = reinterpret_cast<const unsigned char*>(chain[0].data());
    X509* x = d2i_X509(nullptr, &p, long(chain[0].size()));
    if (!x) return Error("bad certificate");
    unsigned char* k = nullptr;
    int n = i2d_PUBKEY(X509_get0_pubkey(x), &k);
    std::string key(reinterpret_cast<char*>(k), size_t(n));
    OPENSSL_free(k);
    const time_t now = std::chrono::system_clock::to_time_t(o_.clock ? o_.clock() : std::chrono::system_clock::now());
    // Valid now: notBefore <= now <= notAfter, as a gateway checks it.
    const bool valid = X509_cmp_time(X509_get0_notBefore(x), const_cast<time_t*>(&now)) <= 0 &&
                       X509_cmp_time(X509_get0_notAfter(x), const_cast<time_t*>(&now)) >= 0;
    X509_free(x);
    // With no known key, any key passes but the dates still count. Certificates that do not parse
    // were turned away above and are not in this counter.
    if ((!o_.clientKeyDER.empty() && key != o_.clientKeyDER) || !valid) {
      ++refusals_;
      return Error("tls: access denied");
    }
    return {};
  }

  http::Handler handler() {
    return [this](http::ResponseWriter& w, http::ServerRequest& r) -> net::Task<void> {
      // Counts the handler as active until it returns, which the destructor waits for.
      hold h(active_);
      Seen s;
      s.method = r.Method, s.protocol = r.Protocol, s.host = r.Host, s.path = r.Path;
      s.capsuleProtocol = r.Headers.Get("Capsule-Protocol");
      s.hasUserAgent = r.Headers.Has("User-Agent");
      s.userAgent = r.Headers.Get("User-Agent");
      s.connectProto = r.Headers.Get("cf-connect-proto");
      s.pqEnabled = r.Headers.Get("pq-enabled");
      size_t index;
      {
        // Recorded before the answer goes out, so a client that has its response can rely on the
        // entry. The index is kept and not a reference, because a later request may move the
        // vector's elements.
        std::lock_guard lk(mu_);
        seen_.push_back(s);
        index = seen_.size() - 1;
      }
      w.WriteHeader(o_.status);
      // Sends the status at once; the tunnel may have nothing to write for a long time, and the
      // client needs the answer first.
      co_await w.Flush();
      if (o_.status < 200 || o_.status > 299) co_return;
      co_await serveTunnel(w, r, index);
    };
  }

  // Runs one tunnel with a TUN sink, a capsule reader and, under HTTP/3, a datagram pump beside
  // its own write loop. They share the flags below. At the end the sink and the pump are detached
  // from the writer before it goes away with the handler.
  net::Task<void> serveTunnel(http::ResponseWriter& w, http::ServerRequest& r, size_t index) {
    ++tunnels_;
    // Clears a request to end that was meant for an earlier tunnel, which would stop this one at
    // once.
    endStream_ = false;
    // Null under HTTP/2; the code below uses this to choose between datagrams and capsules.
    auto* sw = dynamic_cast<http3::StreamWriter*>(&w);
    // Upstream: datagrams (H3) or DATAGRAM capsules (H2) into the TUN; the route advertisement is noted.
    auto alive = std::make_shared<std::atomic<bool>>(true);
    // Already true under HTTP/2, where no pump runs and the wait at the end must not block.
    auto pumped = std::make_shared<std::atomic<bool>>(sw == nullptr);
    // Held around every use of the writer from the TUN's thread, and while the tunnel is marked gone.
    auto wmu = std::make_shared<std::mutex>();
    int sink = 0;
    if (sw) {
      sink = tun_.SetSink([sw, alive, wmu](std::vector<uint8_t> p) {
        std::lock_guard lk(*wmu);
        if (!*alive) return;
        // One zero byte, the context ID that marks a whole IP packet, goes in front of each
        // packet.
        std::vector<uint8_t> d{0};
        d.insert(d.end(), p.begin(), p.end());
        (void)sw->SendDatagram(d);
      });
      // The lambda captures nothing and takes parameters, since a coroutine copies those into its
      // frame. Captures would die with the temporary lambda while the task is still running.
      runtime::Spawn([](http3::StreamWriter* sw, TunNamespace* tun, std::shared_ptr<std::atomic<bool>> alive,
                        std::shared_ptr<std::atomic<bool>> pumped) -> net::Task<void> {
        while (*alive) {
          // The 50 ms sleep makes the pump look at alive again when no datagram comes; index 1
          // means that the sleep won.
          auto r = co_await FirstOf(sw->ReceiveDatagram(), Sleep(std::chrono::milliseconds(50)));
          if (!*alive) break;
          if (r.index() == 1) continue;
          auto& d = std::get<0>(r);
          if (!d) break;
          // Other context IDs and empty datagrams are dropped; from the rest the zero byte is cut
          // before the packet goes to the TUN.
          if (d->empty() || (*d)[0] != 0) continue;
          tun->Inject(std::span(*d).subspan(1));
        }
        *pumped = true;
      }(sw, &tun_, alive, pumped));
    } else {
      // Downstream capsules are queued for the response writer below.
      sink = tun_.SetSink([this, alive](std::vector<uint8_t> p) {
        if (!*alive) return;
        std::lock_guard lk(mu_);
        outbox_.push_back(masque::composeDatagramCapsule(p));
      });
    }
    auto reader = std::make_shared<masque::CapsuleReader>(r.Body);
    auto reading = std::make_shared<std::atomic<bool>>(true);
    runtime::Spawn([](std::shared_ptr<masque::CapsuleReader> reader, Double* self, size_t index, TunNamespace* tun,
                      std::shared_ptr<std::atomic<bool>> reading, bool h2) -> net::Task<void> {
      // The reader may still be waiting for the client after the handler has returned, so it
      // counts itself as active.
      hold h(self->active_);
      for (;;) {
        auto c = co_await reader->Next(false);
        if (!c) break;
        if (c->type == masque::CapsuleRouteAdvertisement) {
          auto routes = masque::parseRouteAdvertisement(c->value);
          std::lock_guard lk(self->mu_);
          // Only an advertisement that parses is stored, and a later one replaces an earlier one.
          if (routes) self->seen_[index].routes = *routes;
        } else if (c->type == 0 && h2) {
          tun->Inject(c->value);
        }
      }
      *reading = false;
    }(reader, this, index, &tun_, reading, sw == nullptr));
    // Our side: whatever the test queued, until the client goes or the test ends the stream.
    while (*reading && !endStream_ && !stop_) {
      std::vector<std::vector<uint8_t>> out;
      {
        std::lock_guard lk(mu_);
        // Takes the whole queue in one swap, so that the lock is released before the writes, which
        // may suspend.
        out.swap(outbox_);
      }
      for (auto& b : out)
        if (!co_await w.Write(std::as_bytes(std::span(b)))) *reading = false;
      // Nothing signals new entries, so an idle loop looks again every 2 ms.
      if (out.empty()) co_await Sleep(std::chrono::milliseconds(2));
      else co_await w.Flush();
    }
    {
      // Taking the lock waits for a datagram being sent from the TUN's thread. Any sink call after
      // this sees the flag and leaves the writer alone.
      std::lock_guard lk(*wmu);
      *alive = false;
    }
    tun_.ClearSink(sink);
    // The writer goes with this handler: the pump lets go of it first.
    while (!*pumped) co_await Sleep(std::chrono::milliseconds(10));
    if (endStream_ || stop_) co_return;
    while (*reading && !stop_) co_await Sleep(std::chrono::milliseconds(20));
  }

  void startH2(tls::ServerOptions so);

  TunNamespace& tun_;
  Options o_;
  std::string certPEM_, publicKeyB64_;
  std::shared_ptr<quic::Listener> l_;
  std::shared_ptr<net::Listener> h2l_;
  // Guards the recorded requests, the client's settings and the queue; the counters and flags
  // below are atomic and need no lock.
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<http3::Setting> clientSettings_;
  std::vector<std::vector<uint8_t>> outbox_;
  std::atomic<int> refusals_{0}, tunnels_{0};
  std::atomic<bool> endStream_{false}, stop_{false};
  std::atomic<int> active_{0};
  // Counts up when made and down when destroyed, so each way out of a coroutine, early returns
  // included, is covered.
  struct hold {
    std::atomic<int>& n;
    explicit hold(std::atomic<int>& c) : n(c) { ++n; }
    ~hold() { --n; }
  };
};

inline void Double::startH2(tls::ServerOptions so) {
  auto l = net::ListenTCP(HostPort(*IP::Parse("127.0.0.1"), 0));
  h2l_ = *l;
  // Ends when the listener is closed and Accept fails. Each connection gets a task of its own, so
  // a slow handshake does not hold up the next client.
  runtime::Spawn([](std::shared_ptr<net::Listener> l, tls::ServerOptions so, http::Handler h) -> net::Task<void> {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      runtime::Spawn([](net::ConnPtr raw, tls::ServerOptions so, http::Handler h) -> net::Task<void> {
        auto t = tls::Server(raw, so);
        // checkClient has its say within this call, so a refused client ends here and does not
        // reach the handler.
        if (auto e = co_await t->Handshake()) {
          raw->Close();
          co_return;
        }
        co_await http::ServeH2(t, h);
      }(*c, so, h));
    }
  }(h2l_, so, handler()));
}

}  // namespace masquetest
