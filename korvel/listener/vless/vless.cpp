/*
 * Authenticates VLESS clients and passes their streams to the listener handler. Listener::New
 * builds the handler, user table, optional decryption and front, and starts the front last, so
 * everything HandleConn reads is in place before the first stream. HandleConn sets the handshake
 * deadline, runs the decryption handshake if there is one and calls Service::NewConnection, which
 * parses the request, checks user and flow, lifts the deadline and dispatches by command. An error
 * travels back to HandleConn, which closes the stream. The response header is not sent on its own
 * but is held by serverConn until the first write.
 */
#include "korvel/listener/vless/vless.h"

#include "korvel/transport/xhttp/xhttp.h"

#include "korvel/common/base/format.h"
#include "korvel/common/net/wrappers.h"
#include "korvel/common/utils/uuid.h"
#include "korvel/listener/config/accept.h"
#include "korvel/listener/v2front/front.h"
#include "korvel/transport/vless/encryption/encryption.h"
#include "korvel/transport/vless/vision/vision.h"

namespace korvel::listener::vless {
namespace {

namespace vl = ::korvel::vless;

constexpr std::string_view kDefaultName = "DEFAULT-VLESS";

// The client stream after the request: the 2-byte response header goes out in front of the first write.
class serverConn final : public net::ForwardConn {
 public:
  explicit serverConn(net::ConnPtr c) : ForwardConn(std::move(c)) {}

  // Header and payload leave in one buffer: a 5-byte first write sends 7 bytes but reports 5,
  // because callers count only their own data. An empty first write sends just the header.
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    // Keeps this object alive while the write is suspended, even if the caller lets go of its
    // pointer.
    auto keep = shared_from_this();
    if (written_.load(std::memory_order_acquire)) co_return co_await inner_->Write(b);
    std::vector<std::byte> out(b.size() + 2);
    out[0] = std::byte(vl::Version);
    out[1] = std::byte(0);
    std::copy(b.begin(), b.end(), out.begin() + 2);
    // Set before the await, so a write that follows a failed first one does not send a second
    // header.
    written_.store(true, std::memory_order_release);
    if (auto e = co_await net::WriteFull(*inner_, out)) co_return Fail(e);
    co_return b.size();
  }
  // Before the header is out, handing the buffer to inner_ would skip it, so the base class
  // version is used until then.
  net::Task<Error> WriteBuffer(buf::Buffer b) override {
    if (written_.load(std::memory_order_acquire)) return inner_->WriteBuffer(std::move(b));
    return Conn::WriteBuffer(std::move(b));
  }
  Error CloseWrite() override { return inner_->CloseWrite(); }
  bool ReaderReplaceable() const override { return true; }
  // The writer may be bypassed only after the header has gone out; earlier, the peer would receive
  // payload where it expects the header. Reads are not altered here, so the reader may be bypassed
  // from the start.
  bool WriterReplaceable() const override { return written_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> written_{false};
};

std::span<std::byte> bytesOf(std::vector<uint8_t>& v) { return std::as_writable_bytes(std::span(v)); }

const std::string& protocolName() {
  static const std::string name(constant::String(constant::Type::VLESS));
  return name;
}

}  // namespace

// Builds both tables aside and swaps them in whole. Flows are keyed by name, not by id: two ids
// under one name both work but share the flow of the later entry. Entries beyond the shortest list
// are ignored. No lock guards the tables, so this must not run while NewConnection may be reading
// them.
void Service::UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& uuids,
                          const std::vector<std::string>& flows) {
  std::map<vl::UserID, std::string> users;
  std::map<std::string, std::string> userFlow;
  for (size_t i = 0; i < names.size() && i < uuids.size() && i < flows.size(); ++i) {
    users[utils::UUIDMap(uuids[i]).bytes] = names[i];
    userFlow[names[i]] = flows[i];
  }
  userMap_.swap(users);
  userFlow_.swap(userFlow);
}

// Reads in wire order: version, user id, addons length and addons, command, then port, address
// type and address. The user is looked up only after all of this, so a malformed request fails
// with a parsing error whatever its id. Nothing is written to conn on these error paths.
net::Task<Error> Service::NewConnection(ContextPtr ctx, net::ConnPtr conn, HostPort source) {
  std::array<uint8_t, 1> one;
  if (auto e = co_await net::ReadFull(*conn, one)) co_return e;
  if (one[0] != vl::Version) co_return Errorf("unknown version: %d", int64_t(one[0]));
  vl::UserID id;
  if (auto e = co_await net::ReadFull(*conn, id)) co_return e;
  if (auto e = co_await net::ReadFull(*conn, one)) co_return e;
  vl::Addons addons;
  // The length is one byte, so addons take at most 255 bytes. Zero leaves the message at its
  // defaults, with an empty flow.
  if (one[0] != 0) {
    std::vector<uint8_t> raw(one[0]);
    if (auto e = co_await net::ReadFull(*conn, raw)) co_return e;
    if (!addons.ParseFromArray(raw.data(), int(raw.size()))) co_return Error("vless: invalid request addons");
  }
  if (auto e = co_await net::ReadFull(*conn, one)) co_return e;
  const uint8_t command = one[0];
  HostPort destination;
  // A mux request carries no destination; reading one here would consume the first bytes of the
  // multiplexed stream. The destination stays default-constructed.
  if (command != vl::CommandMux) {
    std::array<uint8_t, 3> head;  // port, address type
    if (auto e = co_await net::ReadFull(*conn, head)) co_return e;
    // The port is in network byte order: 0x01 0xBB gives 1 * 256 + 187 = 443.
    const uint16_t port = uint16_t(head[0] << 8 | head[1]);
    switch (head[2]) {
      case vl::AtypIPv4: {
        std::vector<uint8_t> a(4);
        if (auto e = co_await net::ReadFull(*conn, bytesOf(a))) co_return e;
        destination = HostPort(IP::FromBytes(a.data(), 4), port);
        break;
      }
      case vl::AtypIPv6: {
        std::vector<uint8_t> a(16);
        if (auto e = co_await net::ReadFull(*conn, bytesOf(a))) co_return e;
        destination = HostPort(IP::FromBytes(a.data(), 16).Unmap(), port);
        break;
      }
      case vl::AtypDomainName: {
        // Reuses the one-byte buffer for the name length, which is why the command was copied out
        // of it above.
        if (auto e = co_await net::ReadFull(*conn, one)) co_return e;
        std::vector<uint8_t> a(one[0]);
        // A zero length skips the read and yields an empty host with the port.
        if (!a.empty()) {
          if (auto e = co_await net::ReadFull(*conn, bytesOf(a))) co_return e;
        }
        destination = HostPort(std::string(a.begin(), a.end()), port);
        break;
      }
      default:
        co_return Errorf("unknown address type: %d", int64_t(head[2]));
    }
  }

  auto user = userMap_.find(id);
  if (user == userMap_.end()) {
    utils::UUID u;
    u.bytes = id;
    co_return Error("unknown UUID: " + u.String());
  }
  ctx = sing::WithUser(ctx, user->second);
  auto flowIt = userFlow_.find(user->second);
  const std::string expected = flowIt == userFlow_.end() ? std::string() : flowIt->second;
  const std::string& requested = addons.flow();
  // A request without a flow passes whatever the table holds; a named flow must equal the user's
  // entry. A user with no flow who asks for "x" gets "expected none, but got x".
  if (!requested.empty() && requested != expected)
    co_return Error("flow mismatch: expected " + (expected.empty() ? std::string("none") : expected) +
                    ", but got " + requested);

  net::ConnPtr stream = std::make_shared<serverConn>(conn);
  if (!requested.empty()) {
    // Matching the table is not enough: a user configured with some other flow name passes the
    // comparison above and is refused here.
    if (requested != vl::XRV) co_return Error("unknown flow: " + requested);
    auto v = vision::NewConn(stream, conn, id);
    if (!v) co_return Error::Wrap("initialize vision: " + v.error().Text(), {v.error()});
    stream = std::move(*v);
  }
  // The hand-off lasts as long as the proxied connection: the handshake deadline ends here.
  conn->SetReadDeadline(net::Deadline{});
  const std::string& protocol = protocolName();
  switch (command) {
    case vl::CommandTCP: {
      // The local copy holds the handler for the whole await, independently of the service's own
      // member.
      auto h = handler_;
      sing::ConnMetadata md{protocol, source, destination};
      co_return co_await h->NewConnection(ctx, stream, std::move(md));
    }
    case vl::CommandUDP: {
      // The flow applies to TCP and mux requests only; with UDP the request ends before any
      // handler sees it.
      if (!requested.empty()) co_return Error(std::string(vl::XRV) + " flow does not support UDP");
      auto h = handler_;
      auto pc = std::make_shared<vl::PacketConn>(stream, destination);
      sing::ConnMetadata md{protocol, source, destination};
      co_return co_await h->NewPacketConnection(ctx, std::move(pc), std::move(md));
    }
    case vl::CommandMux: {
      auto h = handler_;
      co_return co_await h->ServeMuxCool(ctx, stream, source);
    }
    // An unknown command is noticed only here, after its address has been parsed like that of TCP
    // or UDP.
    default:
      co_return Errorf("unknown command: %d", int64_t(command));
  }
}

Listener::~Listener() { Close(); }

Result<ListenerPtr> Listener::New(const config::VlessServer& cfg, constant::TunnelPtr tunnel,
                                  inbound::Additions additions) {
  // The defaults apply only when the caller passes nothing; a single addition of its own
  // suppresses both the name and the rules entry.
  if (additions.empty()) {
    additions.push_back(inbound::WithInName(std::string(kDefaultName)));
    additions.push_back(inbound::WithSpecialRules(""));
  }
  sing::ListenerConfig hc;
  hc.Tunnel = tunnel;
  hc.Type = constant::Type::VLESS;
  hc.Additions = additions;
  hc.MuxOption = cfg.MuxOption;
  auto handler = sing::NewListenerHandler(std::move(hc));

  // A user with an empty id would be let in by the id every client of the empty text sends.
  std::vector<std::string> names, uuids, flows;
  for (size_t i = 0; i < cfg.Users.size(); ++i) {
    // The reported index counts from zero, so the second user is "user 1". No socket is open yet,
    // so returning is enough.
    if (cfg.Users[i].UUID.empty()) return Fail(Errorf("vless: user %d has an empty uuid", int64_t(i)));
    names.push_back(cfg.Users[i].Username);
    uuids.push_back(cfg.Users[i].UUID);
    flows.push_back(cfg.Users[i].Flow);
  }
  auto l = std::make_shared<Listener>(Private{});
  l->service_ = std::make_unique<Service>(std::move(handler));
  l->service_->UpdateUsers(names, uuids, flows);
  l->config_ = cfg;
  l->additions_ = additions;
  // The result may be null without being an error. HandleConn then skips the handshake, and the
  // plain TCP rule below does not count it as protection.
  auto dec = vl::encryption::NewServer(cfg.Decryption);
  if (!dec) return Fail(dec.error());
  l->decryption_ = std::move(*dec);

  const auto& x = cfg.XHTTPConfig;
  if (!x.Mode.empty() && x.Mode != "auto" && x.Mode != "packet-up" && x.Mode != "stream-up" && x.Mode != "stream-one") {
    // front_ is still unset here, so this closes only the decryption instance.
    l->Close();
    return Fail(Error("unsupported xhttp mode"));
  }

  auto fc = v2front::ConfigOf(cfg);
  // Any one of path, host or mode turns XHTTP on; the remaining options, such as padding, do not
  // enable it by themselves.
  if (!x.Path.empty() || !x.Host.empty() || !x.Mode.empty()) {
    xhttp::Config xc;
    xc.Path = x.Path;
    xc.Host = x.Host;
    xc.Mode = x.Mode;
    xc.XPaddingBytes = x.XPaddingBytes;
    xc.XPaddingObfsMode = x.XPaddingObfsMode;
    xc.XPaddingKey = x.XPaddingKey;
    xc.XPaddingHeader = x.XPaddingHeader;
    xc.XPaddingPlacement = x.XPaddingPlacement;
    xc.XPaddingMethod = x.XPaddingMethod;
    xc.UplinkHTTPMethod = x.UplinkHTTPMethod;
    xc.SessionPlacement = x.SessionPlacement;
    xc.SessionKey = x.SessionKey;
    xc.SeqPlacement = x.SeqPlacement;
    xc.SeqKey = x.SeqKey;
    xc.UplinkDataPlacement = x.UplinkDataPlacement;
    xc.UplinkDataKey = x.UplinkDataKey;
    xc.UplinkChunkSize = x.UplinkChunkSize;
    xc.NoSSEHeader = x.NoSSEHeader;
    xc.ScStreamUpServerSecs = x.ScStreamUpServerSecs;
    xc.ScMaxBufferedPosts = x.ScMaxBufferedPosts;
    xc.ScMaxEachPostBytes = x.ScMaxEachPostBytes;
    // The additions passed per stream are empty; the listener's own were already given to the
    // handler through hc.
    auto handle = v2front::HandOverTo(l, inbound::Additions());
    fc.XHTTP = [xc, handle](::korvel::http::Handler fallback) { return xhttp::NewServerHandler(xc, handle, std::move(fallback)); };
  }
  // Plain TCP is accepted when the protocol is encrypted underneath or the settings allow it
  // explicitly; otherwise the front refuses to open without a certificate and key or REALITY.
  fc.PlainAllowed = l->decryption_ != nullptr || cfg.AllowInsecure;
  fc.PlainRefused = "disallow using Vless without any certificates/reality/decryption/allow-insecure config";
  // The callback holds the listener weakly. A strong pointer would form a cycle, since the
  // listener owns the front and the front owns the callback, and neither would ever be destroyed.
  auto front = v2front::Front::New(fc, v2front::HandOverTo(l, inbound::Additions()));
  if (!front) {
    l->Close();
    return Fail(front.error());
  }
  // Stored before Start, so that Close and AddrList already reach the front when the first stream
  // arrives.
  l->front_ = std::move(*front);
  l->front_->Start();
  return l;
}

net::Task<void> Listener::HandleConn(net::ConnPtr conn, inbound::Additions additions) {
  auto self = shared_from_this();
  // The TLS handshake (run by the first read), the encryption handshake and the request share one deadline.
  conn->SetReadDeadline(net::Clock::now() + HandshakeTimeout());
  auto ctx = sing::WithAdditions(Context::Background(), std::move(additions));
  net::ConnPtr c = conn;
  if (decryption_) {
    auto d = decryption_;
    // conn is passed as a copy of the pointer, so it can still be closed if the handshake fails
    // and asked for the remote address below.
    auto e = co_await d->Handshake(conn);
    if (!e) {
      conn->Close();
      co_return;
    }
    c = std::move(*e);
  }
  const HostPort source = conn->RemoteAddr();
  // Closes only on an error, whose text is dropped. After a hand-off that ends without one,
  // closing the stream is left to the handler.
  if (co_await service_->NewConnection(ctx, c, source)) c->Close();
}

// Both members are checked because a failed New calls this on a half-built listener. Only the
// front's error is returned. The destructor runs it again after an explicit call.
Error Listener::Close() {
  closed_.store(true);
  Error last;
  if (front_) last = front_->Close();
  if (decryption_) decryption_->Close();
  return last;
}

// Empty until New has stored the front.
std::vector<HostPort> Listener::AddrList() const { return front_ ? front_->AddrList() : std::vector<HostPort>{}; }

std::vector<std::string> Listener::ALPN() const { return front_ ? front_->ALPN() : std::vector<std::string>{}; }

}  // namespace korvel::listener::vless
