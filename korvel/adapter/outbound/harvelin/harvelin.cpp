/*
 * Turns a configuration entry into an adapter that sends TCP and UDP through a single client kept
 * for the adapter's lifetime. Decoding fills a HarvelinOption, validation derives the server key
 * and padding limits from it, and NewHarvelin passes these to the client together with a dialer
 * made from the adapter's options. Validation runs during decoding and again in NewHarvelin, so
 * options that were not decoded here meet the same checks. The dial methods rely on the client,
 * which is set after construction.
 */
#include "korvel/adapter/outbound/harvelin/harvelin.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "korvel/adapter/outbound/harvelin/keytable.h"
#include "korvel/adapter/outbound/registry.h"
#include "korvel/common/base/format.h"
#include "korvel/common/convert/base64.h"
#include "korvel/common/structure/record.h"
#include "korvel/common/structure/structure.h"
#include "korvel/constant/path/path.h"
#include "korvel/log/log.h"
#include "korvel/transport/harvelin/client.h"

namespace korvel::outbound {
namespace {

using namespace std::chrono_literals;

// The largest whole number of seconds whose nanoseconds fit a signed 64-bit duration.
constexpr uint64_t kMaxTimeoutSeconds = 9223372036;

// Function-local statics are built once, on first use, and are then shared by the entry and its
// nested smux map.
const structure::Decoder& decoder() {
  static const structure::DecoderSettings settings{"proxy", true, &structure::DefaultKeyRewriter()};
  static const structure::Decoder d(settings);
  return d;
}

// Reads the one setting that matters in a smux map: whether it is switched on, which this outbound
// refuses.
struct smuxOption {
  bool Enabled = false;
  using Self = smuxOption;
  static constexpr auto Members() {
    return std::make_tuple(structure::record::Field(&Self::Enabled, "Enabled", "enabled"));
  }
  KORVEL_RECORD_FIELDS(smuxOption, "proxy")
};

// Also true for an empty string, so one test covers both a missing server and one made of
// whitespace.
bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  return true;
}

// Tries the URL-safe and standard alphabets, without and with padding, and takes the first that
// yields exactly 32 bytes. Such a key is 43 characters long unpadded, or 44 with its trailing
// equals sign.
Result<harvelin::secure::Key32> decodeKey(std::string_view text) {
  using convert::Base64;
  for (Base64 v : {Base64::RawURL, Base64::URL, Base64::RawStd, Base64::Std}) {
    auto d = convert::DecodeBase64(text, v);
    if (d.ok && d.bytes.size() == 32) {
      harvelin::secure::Key32 k;
      std::copy(d.bytes.begin(), d.bytes.end(), reinterpret_cast<char*>(k.data()));
      return k;
    }
  }
  return Fail("naive: server-public-key must encode 32 bytes");
}

// Finds an unusable key while the configuration is read instead of at the first dial. The trial
// exchange counts just as pass or fail, and its secret is wiped.
Error checkKey(const harvelin::secure::Key32& key) {
  // A low-order point gives the all-zero secret with any scalar.
  static constexpr harvelin::secure::Key32 kTrialScalar = {
      0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1, 0x72, 0x51, 0xb2, 0x66, 0x45,
      0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0, 0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
  auto parsed = harvelin::secure::ParseX25519PublicKey(key);
  if (!parsed) return Error("naive: invalid server-public-key");
  auto secret = harvelin::secure::X25519(kTrialScalar, *parsed);
  if (!secret) return Error("naive: invalid server-public-key");
  harvelin::secure::ClearBytes(*secret);
  return {};
}

// Packet connections may outlive the adapter, so their callback holds it weakly. Once locked, self
// keeps the adapter alive across the await; if it is already gone, the lookup fails as closed.
Task<Error> resolveVia(std::weak_ptr<Harvelin> w, ContextPtr ctx, MetadataPtr m) {
  auto self = w.lock();
  if (!self) co_return ErrNetClosing();
  co_return co_await self->ResolveUDP(std::move(ctx), std::move(m));
}

}  // namespace

// A key in the entry wins and no file is touched. Otherwise the key is looked up by server and
// port in the local key table.
Result<std::string> resolveNaivePublicKey(const HarvelinOption& o) {
  if (!o.ServerPublicKey.empty()) return o.ServerPublicKey;
  auto& paths = constant::Path();
  std::string file = paths.Resolve(NaiveKeyTableName);
  // Checked before the file is opened, so a path outside the permitted directories is never read.
  if (!paths.IsSafePath(file))
    return Fail("naive: local public key table is outside the core configuration directory");
  struct stat st {};
  // Just a missing file gets the hint to configure one; other failures fall through to the read
  // error. Because st starts zeroed, the directory test below is false after a failed stat.
  if (::stat(file.c_str(), &st) != 0 && errno == ENOENT)
    return Fail(Errorf("naive: missing server-public-key; configure %s", NaiveKeyTableName));
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  if (in) ss << in.rdbuf();
  // The directory test is needed because opening a directory for reading can succeed. An empty
  // file passes: inserting nothing sets the fail bit on ss, not on in, so the lookup receives an
  // empty string.
  if (!in || in.bad() || S_ISDIR(st.st_mode)) return Fail(Errorf("naive: cannot read %s", NaiveKeyTableName));
  return lookupNaiveKeyTable(ss.str(), o.Server, o.Port);
}

// The plain field checks come first, so the key table is consulted only for an entry that is
// otherwise well formed.
Result<validatedHarvelin> validateHarvelinOption(const HarvelinOption& o) {
  if (blank(o.Server) || o.Port < 1 || o.Port > 65535) return Fail("naive: invalid server or port");
  if (o.Password.empty()) return Fail("naive: password is required");
  if (o.SkipCertVerify || o.Basic.TFO) return Fail("naive: skip-cert-verify and tfo must be false");
  // The cast lets one comparison catch both ends: -1 becomes 18446744073709551615, far above the
  // limit, and is refused like any oversized value. This keeps the later conversion to nanoseconds
  // from overflowing.
  for (int64_t t : {o.HandshakeTimeout, o.IdleSessionCheckInterval, o.IdleSessionTimeout})
    if (static_cast<uint64_t>(t) > kMaxTimeoutSeconds) return Fail("naive: invalid timeout");
  if (o.MinIdleSession < 0) return Fail("naive: min-idle-session must not be negative");
  auto text = resolveNaivePublicKey(o);
  if (!text) return Fail(text.error());
  auto key = decodeKey(*text);
  if (!key) return Fail(key.error());
  if (auto e = checkKey(*key)) return Fail(e);
  validatedHarvelin v;
  v.PublicKey = *key;
  // Without a padding section the defaults apply, and they go through the same Validate call as
  // configured values.
  if (o.Padding)
    v.Padding = {o.Padding->MaxPadding, o.Padding->MaxPercent, o.Padding->MaxTotal};
  else
    v.Padding = {256, 5, 65536};
  if (auto e = v.Padding.Validate()) return Fail(e);
  return v;
}

Error DecodeHarvelinOption(const structure::Value& entry, HarvelinOption* out) {
  *out = HarvelinOption{};
  if (decoder().Decode(entry, out)) return Error("naive: invalid option format");
  // Read from the raw entry because it may be a bool or a map. Absent, null, false and a map
  // without enabled are accepted; true and an enabled map are refused.
  if (const structure::Value* smux = entry.Find("smux"); smux && !smux->IsNull()) {
    using K = structure::Value::Kind;
    if (smux->kind() == K::Bool) {
      if (smux->AsBool()) return Error("naive: generic smux is not supported");
    } else if (smux->kind() == K::Map) {
      smuxOption so;
      if (decoder().Decode(*smux, &so)) return Error("naive: invalid smux options");
      if (so.Enabled) return Error("naive: generic smux is not supported");
    } else {
      return Error("naive: invalid smux options");
    }
  }
  // Only the error is kept; NewHarvelin validates again to obtain the key and padding.
  auto v = validateHarvelinOption(*out);
  return v ? Error() : v.error();
}

Harvelin::Harvelin(Private, HarvelinOption o, BaseOption base) : Base(std::move(base)), option_(std::move(o)) {}

// client_ is still null if the adapter is destroyed before NewHarvelin has set it.
Harvelin::~Harvelin() {
  if (client_) client_->Close();
}

Result<ProxyAdapterPtr> NewHarvelin(const HarvelinOption& o, const BuildContext& ctx) {
  auto v = validateHarvelinOption(o);
  if (!v) return Fail(v.error());
  BaseOption b;
  b.Name = o.Name;
  b.Addr = JoinHostPort(o.Server, std::to_string(o.Port));
  b.Type = constant::AdapterType::Naive;
  b.ProviderName = ctx.ProviderName;
  b.UDP = o.UDP;
  b.MPTCP = o.Basic.MPTCP;
  b.Interface = o.Basic.Interface;
  b.RoutingMark = o.Basic.RoutingMark;
  b.Prefer = ParseIPVersion(o.Basic.IPVersion);
  auto h = std::make_shared<Harvelin>(Harvelin::Private{}, o, std::move(b));
  h->setDialer(o.Basic.NewDialer(h->DialOptions(), ctx));

  harvelin::ClientConfig cfg;
  cfg.Password = o.Password;
  // A literal IP is stored as an address and anything else as a host name. The port casts lose
  // nothing, since validation limited it to 1 to 65535.
  if (auto ip = IP::Parse(o.Server))
    cfg.Server = HostPort(*ip, static_cast<uint16_t>(o.Port));
  else
    cfg.Server = HostPort(o.Server, static_cast<uint16_t>(o.Port));
  // The callback captures the dialer, not the adapter. The adapter owns the client, so a shared
  // pointer back to it would keep both alive for good and the destructor would never run.
  constant::DialerPtr d = h->dialer();
  cfg.Dialer = [d](ContextPtr ctx, HostPort addr) -> Task<Result<net::ConnPtr>> {
    return d->DialContext(std::move(ctx), "tcp", addr.String());
  };
  cfg.ServerPublicKey = v->PublicKey;
  cfg.Padding = v->Padding;
  cfg.HandshakeTimeout = std::chrono::seconds(o.HandshakeTimeout);
  if (o.TLS) {
    tls::TLSConfig t;
    // Without an explicit SNI the server's own name, or its literal IP, is used.
    t.Host = o.SNI.empty() ? o.Server : o.SNI;
    cfg.TLSConfig = std::move(t);
  }
  // Bound to the background context because the client serves many dials; it ends through Close,
  // not with a single request.
  h->client_ = harvelin::NewClient(Context::Background(), std::move(cfg));
  // These options have no effect here, yet validation still refuses bad values in them.
  if (o.IdleSessionCheckInterval != 0 || o.IdleSessionTimeout != 0 || o.MinIdleSession != 0)
    log::Warnln("[Naive] %s: legacy idle-session options are ignored by Direct v2", o.Name);
  log::Debugln("[Naive] configured %s (direct-v2, tls=%t, udp=%t)", o.Name, o.TLS, o.UDP);
  return h;
}

Task<Result<constant::ConnPtr>> Harvelin::DialContext(ContextPtr ctx, MetadataPtr m) {
  auto dest = HostPort::Parse(JoinHostPort(m->String(), std::to_string(m->DstPort)));
  if (!dest) co_return Fail(dest.error());
  // Holds the adapter across the await, since *this is used again afterwards.
  auto self = shared_from_this();
  auto c = co_await client_->DialTCP(std::move(ctx), std::move(*dest));
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Harvelin::ListenPacketContext(ContextPtr ctx, MetadataPtr m) {
  // Refused up front, before a lookup or a connection to the server is spent on it.
  if (!option_.UDP) co_return Fail(ErrNotSupport());
  if (auto e = co_await ResolveUDP(ctx, m)) co_return Fail(e);
  auto self = shared_from_this();
  auto c = co_await client_->DialUOT(std::move(ctx));
  if (!c) co_return Fail(c.error());
  HostPort initial;
  // The metadata's own UDP address is preferred; the fallback uses the IP that ResolveUDP has just
  // settled.
  if (auto u = m->UDPAddr()) initial = HostPort(*u);
  else initial = HostPort(m->DstIP.Unmap(), m->DstPort);
  auto pc = std::make_shared<harvelin::PacketConn>(std::move(*c), std::move(initial));
  std::weak_ptr<Harvelin> weak = self;
  co_return newPacketConn(std::move(pc), *this, [weak](ContextPtr c2, MetadataPtr md) {
    return resolveVia(weak, std::move(c2), std::move(md));
  });
}

constant::ProxyInfo Harvelin::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  // Fixed to false because decoding refuses an enabled generic smux.
  i.SMUX = false;
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

// The destructor closes the client again after this, so the client's Close has to tolerate a
// repeated call.
Error Harvelin::Close() {
  log::Debugln("[Naive] closing direct connections for %s", Name());
  if (client_) client_->Close();
  return {};
}

namespace {
// Shared with IsHarvelinType. The registrar below picks the names by index, so a fourth one must
// be added there too, or IsHarvelinType would accept a type that this registrar does not cover.
constexpr std::string_view kTypes[] = {"harvelin", "naive", "anytls-native"};

Result<ProxyAdapterPtr> buildHarvelin(const structure::Value& entry, const BuildContext& ctx) {
  HarvelinOption o;
  if (auto e = DecodeHarvelinOption(entry, &o)) return Fail(e);
  return NewHarvelin(o, ctx);
}

const Registrar<Builder> kHarvelin{{kTypes[0], kTypes[1], kTypes[2]}, &buildHarvelin};
}  // namespace

bool IsHarvelinType(std::string_view type) {
  return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

}  // namespace korvel::outbound
