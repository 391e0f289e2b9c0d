/*
 * Turns a user id, a security name and an alter id count into a VMess client, and opens requests
 * with it over a connection the caller supplies. The three Dial methods go through dial, which
 * draws fresh keys, encodes and seals the header, and builds a BodyConn from a body sealer and a
 * deferred reader of the response head. An empty alter id list selects the AEAD header in both
 * directions. The response keys are derived from the request's, so the peer need not send any.
 */
#include "korvel/transport/vmess/engine/client.h"

#include <openssl/rand.h>

#include "korvel/common/utils/uuid.h"
#include "korvel/transport/vmess/engine/conn.h"

namespace korvel::vmess::engine {

namespace {

uint32_t random32() {
  uint32_t v = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v);
  return v;
}

// What a client reads in front of the response body; the opener of the body.
net::Task<Result<std::unique_ptr<BodyOpener>>> readResponseHead(net::Conn& c, BodyParams p, uint8_t auth,
                                                                bool legacy) {
  Bytes head;
  if (!legacy) {
    // The length comes sealed on its own, 2 bytes and a 16-byte tag, because the size of the
    // sealed header must be known before that header can be read.
    std::array<uint8_t, 18> sealedLen;
    if (auto e = co_await net::ReadFull(c, sealedLen)) co_return Fail(e);
    auto n = OpenAEADResponseLength(p.Key, p.IV, sealedLen);
    if (!n) co_return Fail(Error("vmess: response header length does not authenticate"));
    Bytes sealed(size_t(*n) + AEAD::Overhead);
    if (auto e = co_await net::ReadFull(c, sealed)) co_return Fail(e);
    auto h = OpenAEADResponsePayload(p.Key, p.IV, sealed);
    if (!h) co_return Fail(Error("vmess: response header does not authenticate"));
    head = std::move(*h);
    // Four bytes are the fixed part of the head, and the check keeps the read of head[0] below in
    // range. A command behind them was opened along with the header and is dropped.
    if (head.size() < 4) co_return Fail(Error("vmess: short response header"));
  } else {
    // The header and a legacy body share one CFB stream.
    auto cfb = std::make_shared<CFBStream>(p.Key, p.IV, false);
    // Only the fixed part can be read at first: its fourth byte, once decrypted, tells how many
    // command bytes follow, 0 to 255.
    head.resize(4);
    if (auto e = co_await net::ReadFull(c, head)) co_return Fail(e);
    cfb->Apply(head);
    Bytes command(head[3]);
    // The command is not acted on, but it must be read and decrypted so that both the connection
    // and the CFB state stand at the first body byte.
    if (!command.empty()) {
      if (auto e = co_await net::ReadFull(c, command)) co_return Fail(e);
      cfb->Apply(command);
    }
    // With any other security the body has its own cipher, and this stream ends with the header.
    if (p.Security == SecurityLegacy) p.CFB = cfb;
  }
  if (head[0] != auth) co_return Fail(Error("vmess: unexpected response header"));
  co_return BodyOpener::New(p);
}

}  // namespace

const Error& ErrUnsupportedSecurityType() {
  static const Error e("vmess: unsupported security type");
  return e;
}

Result<std::unique_ptr<Client>> Client::New(std::string_view userID, std::string_view security, int alterID,
                                            ClientOptions options) {
  std::unique_ptr<Client> c(new Client());
  if (security == "auto" || security == "aes-128-gcm") c->security_ = SecurityAES128GCM;
  else if (security == "chacha20-poly1305") c->security_ = SecurityChacha20Poly1305;
  else if (security == "aes-128-cfb") c->security_ = SecurityLegacy;
  else if (security == "none") c->security_ = SecurityNone;
  else if (security == "zero") c->security_ = SecurityNone, c->zero_ = true;
  else
    return Fail(Error::Wrap(ErrUnsupportedSecurityType().Text() + ": " + std::string(security),
                            {ErrUnsupportedSecurityType()}));
  c->id_ = utils::UUIDMap(userID).bytes;
  c->cmdKey_ = CmdKey(c->id_);
  // A count of zero or less leaves the list empty, which makes Legacy() false. A larger one is
  // capped before the cast: 70000 gives 65535 rather than wrapping to 4464.
  if (alterID > 0) c->alterIDs_ = NewAlterIDs(c->id_, uint16_t(std::min(alterID, 65535)));
  c->options_ = std::move(options);
  return c;
}

// The result goes into the header and into both body directions, so the two ends frame alike.
// AES-128-GCM with both client options on gets all four bits; aes-128-cfb gets the chunk stream
// alone.
uint8_t Client::Option(bool packet) const {
  // Without the chunk stream a body has no datagram boundaries: UDP keeps it.
  if (zero_) return packet ? OptionChunkStream : 0;
  uint8_t o = OptionChunkStream;
  const bool aead = security_ == SecurityAES128GCM || security_ == SecurityChacha20Poly1305;
  if (aead || security_ == SecurityNone) o |= OptionChunkMasking;
  // Padding lengths are drawn from the mask stream, so the bit is set only together with masking;
  // checkParams refuses it otherwise.
  if (options_.GlobalPadding && (o & OptionChunkMasking)) o |= OptionGlobalPadding;
  if (options_.AuthenticatedLength && aead) o |= OptionAuthenticatedLength;
  return o;
}

Bytes Client::sealHeader(const Bytes& plain, std::chrono::system_clock::time_point now) {
  if (alterIDs_.empty()) return SealAEADHeader(cmdKey_, plain, UnixSeconds(now));
  // A legacy request: a time up to 30 s either side, one of the alter ids, the header under the primary key.
  const int64_t ts = UnixSeconds(now) + int64_t(random32() % 61) - 30;
  const Key16& id = alterIDs_[random32() % alterIDs_.size()];
  const Key16 auth = LegacyAuth(id, ts);
  Bytes out(auth.begin(), auth.end());
  const size_t at = out.size();
  out.insert(out.end(), plain.begin(), plain.end());
  // The IV comes from the same shifted time as the authentication bytes. Those stay outside the
  // encryption, which starts at the header behind them.
  CFBStream cfb(cmdKey_, LegacyHeaderIV(ts), true);
  cfb.Apply(std::span(out.data() + at, plain.size()));
  return out;
}

net::Task<Result<net::ConnPtr>> Client::dial(net::ConnPtr c, uint8_t command, HostPort destination, bool early) {
  RequestHeader h;
  RAND_bytes(h.BodyKey.data(), 16);
  RAND_bytes(h.BodyIV.data(), 16);
  RAND_bytes(&h.ResponseAuth, 1);
  const bool packet = command == CommandUDP;
  h.Option = Option(packet);
  h.Security = security_;
  h.Command = command;
  h.Destination = std::move(destination);
  auto plain = EncodeRequestHeader(h, uint8_t(random32() % 16));
  if (!plain) co_return Fail(plain.error());
  const auto now = options_.Clock ? options_.Clock() : std::chrono::system_clock::now();
  Bytes head = sealHeader(*plain, now);

  // The sealer is built before the header is written, so parameters it refuses fail the call with
  // nothing sent.
  BodyParams req{h.Security, h.Option, h.BodyKey, h.BodyIV, packet, nullptr};
  auto sealer = BodySealer::New(req);
  if (!sealer) co_return Fail(sealer.error());
  const bool legacy = Legacy();
  auto [rk, rv] = ResponseKeys(h.BodyKey, h.BodyIV, !legacy);
  BodyParams resp{h.Security, h.Option, rk, rv, packet, nullptr};
  const uint8_t auth = h.ResponseAuth;
  BodyConn::Setup s;
  s.Sealer = std::move(*sealer);
  // Everything is captured by value: the response is read after dial has returned and its locals
  // are gone.
  s.ReadHead = [resp, auth, legacy](net::Conn& inner) { return readResponseHead(inner, resp, auth, legacy); };
  s.HeadBeforeRead = true;
  s.Packet = packet;
  if (early) {
    s.Head = std::move(head);
  } else if (auto e = co_await net::WriteFull(*c, std::span<const uint8_t>(head))) {
    co_return Fail(e);
  }
  co_return std::make_shared<BodyConn>(std::move(c), std::move(s));
}

net::Task<Result<net::ConnPtr>> Client::DialConn(net::ConnPtr c, HostPort destination, bool early) {
  return dial(std::move(c), CommandTCP, std::move(destination), early);
}

net::Task<Result<net::ConnPtr>> Client::DialPacketConn(net::ConnPtr c, HostPort destination, bool early) {
  return dial(std::move(c), CommandUDP, std::move(destination), early);
}

net::Task<Result<net::PacketConnPtr>> Client::DialXUDPPacketConn(net::ConnPtr c, HostPort destination,
                                                                  muxcool::GlobalID id, bool early) {
  // A mux header carries no address, so dial gets an empty destination and the real one goes to
  // the XUDP layer. The body is framed as a stream, since only CommandUDP sets the packet flag.
  auto s = co_await dial(std::move(c), CommandMux, HostPort(), early);
  if (!s) co_return Fail(s.error());
  co_return std::make_shared<muxcool::XUDPConn>(std::move(*s), std::move(destination), id);
}

}  // namespace korvel::vmess::engine
