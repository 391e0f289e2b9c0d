#include "korvel/component/loopback/detector.h"

#include <cstdlib>
#include <optional>

#include "korvel/common/callback/callback.h"
#include "korvel/common/xsync/map.h"
#include "korvel/component/iface/iface.h"

namespace korvel::loopback {

namespace {

// An unmapped address and port with no padding, so the map hashes its bytes.
struct connKey {
  std::array<uint8_t, 16> ip{};
  uint16_t port = 0;
  uint8_t v4 = 0;
  uint8_t pad = 0;
  friend bool operator==(const connKey&, const connKey&) = default;
};
static_assert(std::has_unique_object_representations_v<connKey>);

connKey keyOf(const IP& unmapped, uint16_t port) {
  return connKey{unmapped.As16(), port, static_cast<uint8_t>(unmapped.Is4() ? 1 : 0), 0};
}

// Both ends of an outbound connection. The local end alone is not enough: Linux gives one local port to
// connections that reach different peers, so a client of the kernel may own the port of an outbound too.
struct connPair {
  connKey local;
  connKey remote;
  friend bool operator==(const connPair&, const connPair&) = default;
};
static_assert(std::has_unique_object_representations_v<connPair>);

std::optional<connKey> unmappedKey(const HostPort& addr) {
  constant::Metadata m;
  if (m.SetRemoteAddr(addr)) return std::nullopt;
  IP ip = m.DstIP.Unmap();
  if (!ip.IsValid()) return std::nullopt;
  return keyOf(ip, m.DstPort);
}

// The address an inbound connection reached: the listener's own for a proxy inbound, the destination for a
// transparent one (its connection was captured on its way there).
std::optional<connKey> reachedKey(const constant::Metadata& m) {
  using constant::Type;
  const bool transparent = m.Type == Type::REDIR || m.Type == Type::TPROXY || m.Type == Type::TUN;
  IP ip = (transparent ? m.DstIP : m.InIP).Unmap();
  if (!ip.IsValid()) return std::nullopt;
  return keyOf(ip, transparent ? m.DstPort : m.InPort);
}

Error reject(const constant::Metadata& m) {
  return Error::Wrap(ErrReject().Text() + " to: " + m.RemoteAddress(), {ErrReject()});
}

}  // namespace

struct Detector::State {
  xsync::Map<connPair, bool> connMap;
  xsync::Map<uint16_t, bool> packetConnMap;
};

const Error& ErrReject() {
  static const Error& e = *new Error("reject loopback connection");
  return e;
}

bool parseEnvBool(std::string_view v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

Detector newDetector(bool disabled) {
  Detector d;
  if (!disabled) d.s_ = std::make_shared<Detector::State>();
  return d;
}

Detector NewDetector() {
  static const bool disabled = [] {
    const char* v = std::getenv("DISABLE_LOOPBACK_DETECTOR");
    return v && parseEnvBool(v);
  }();
  return newDetector(disabled);
}

constant::ConnPtr Detector::NewConn(constant::ConnPtr conn) const {
  if (!s_ || !conn) return conn;
  auto local = unmappedKey(conn->LocalAddr());
  auto remote = unmappedKey(conn->RemoteAddr());
  if (!local || !remote) return conn;
  const connPair key{*local, *remote};
  s_->connMap.Store(key, true);
  // The record goes with the first close; the state outlives the connection only through this step.
  return callback::NewCloseCallbackConn(std::move(conn), [s = s_, key] { s->connMap.Delete(key); });
}

constant::PacketConnPtr Detector::NewPacketConn(constant::PacketConnPtr conn) const {
  if (!s_ || !conn) return conn;
  constant::Metadata m;
  // An outbound's packet connection is named by its id: the socket it wraps has the address.
  HostPort local = conn->LocalAddr();
  if (!local.IsIP()) {
    if (auto* inner = dynamic_cast<const net::PacketConn*>(conn->Upstream())) local = inner->LocalAddr();
  }
  if (m.SetRemoteAddr(local)) return conn;
  if (!m.DstIP.Unmap().IsValid()) return conn;
  uint16_t port = m.DstPort;
  s_->packetConnMap.Store(port, true);
  return callback::NewCloseCallbackPacketConn(std::move(conn), [s = s_, port] { s->packetConnMap.Delete(port); });
}

Error Detector::CheckConn(const constant::Metadata& m) const {
  if (!s_) return {};
  IP src = m.SrcIP.Unmap();
  if (!src.IsValid()) return {};
  // Without the address it reached, the inbound cannot be told from a client that shares a local port.
  auto reached = reachedKey(m);
  if (!reached) return {};
  if (s_->connMap.Load(connPair{keyOf(src, m.SrcPort), *reached}).second) return reject(m);
  return {};
}

Error Detector::CheckPacketConn(const constant::Metadata& m) const {
  if (!s_) return {};
  IP src = m.SrcIP.Unmap();
  if (!src.IsValid()) return {};
  auto local = iface::IsLocalIp(src);
  if (!local) return local.error();
  if ((*local || src.IsLoopback()) && s_->packetConnMap.Load(m.SrcPort).second) return reject(m);
  return {};
}

}  // namespace korvel::loopback
