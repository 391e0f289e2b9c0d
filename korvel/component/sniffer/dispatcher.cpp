/*
 * Decides whether a flow is sniffed, gets a host name from its first bytes and writes it to the
 * Metadata. TCPSniff passes the address rules, the port match and the failure cache before
 * sniffDomain peeks at the stream; UDPSniff wraps the sender for sniffers that need several
 * packets and otherwise reads the one packet. Both accept a name only through domainCanReplace and
 * apply it with ReplaceDomainOf. The failure cache serves the TCP path alone.
 */
#include "korvel/component/sniffer/dispatcher.h"

#include "korvel/common/net/bufio.h"
#include "korvel/log/log.h"

namespace korvel::sniffer {
namespace {

uint16_t defaultPort(Type t) { return t == Type::HTTP ? 80 : 443; }

// A deadline that passed or a failing socket; the end of the stream is not one.
bool isNetOpError(const Error& e) {
  // Ruled out first, so that sniffDomain does not close the connection itself when the stream has
  // merely ended.
  if (e.Is(ErrEOF()) || e.Is(ErrUnexpectedEOF())) return false;
  return e.Timeout() || e.Code() != 0 || e.Is(ErrNetClosing()) || e.Is(ErrClosedPipe());
}

std::span<const uint8_t> asBytes(std::span<const std::byte> b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}

}  // namespace

Result<SnifferPtr> NewSniffer(Type t, bool, utils::IntRanges<uint16_t> ports) {
  // A sniffer configured without ports still gets one: 80 for HTTP, 443 for the other kinds.
  if (ports.empty()) ports.push_back(utils::Range<uint16_t>(defaultPort(t), defaultPort(t)));
  switch (t) {
    case Type::TLS: return std::make_shared<TLSSniffer>(std::move(ports));
    case Type::HTTP: return std::make_shared<HTTPSniffer>(std::move(ports));
    case Type::QUIC: return std::make_shared<QuicSniffer>(std::move(ports));
  }
  return Fail(ErrUnsupportedSniffer());
}

std::pair<DispatcherPtr, Error> NewDispatcher(const Config& cfg) {
  auto d = std::make_shared<Dispatcher>();
  using Cache = lru::LruCache<std::string, uint8_t>;
  // TCPSniff and Failures use the cache without a null check, so it has to exist before the
  // dispatcher is handed out.
  d->skipList_ = std::make_unique<Cache>(std::initializer_list<Cache::Option>{Cache::WithSize(kSkipListSize),
                                                                             Cache::WithAge(kSkipListAge)});
  d->enable_ = cfg.Enable;
  d->forceDomain_ = cfg.ForceDomain;
  d->skipSrcAddress_ = cfg.SkipSrcAddress;
  d->skipDstAddress_ = cfg.SkipDstAddress;
  d->skipDomain_ = cfg.SkipDomain;
  d->forceDnsMapping_ = cfg.ForceDnsMapping;
  d->parsePureIp_ = cfg.ParsePureIp;
  // The map is sorted by Type, which gives sniffers_ its kind order; both sniffing paths walk the
  // list from the front.
  for (const auto& [t, sc] : cfg.Sniffers) {
    auto s = NewSniffer(t, sc.OverrideDest, sc.Ports);
    if (!s) {
      log::Errorln("Sniffer name[%s] is error", std::string(String(t)));
      // The half-filled dispatcher is dropped. Its replacement has no sniffers and stays disabled,
      // but still needs a cache so that its methods can be called.
      auto empty = std::make_shared<Dispatcher>();
      empty->skipList_ = std::make_unique<Cache>();
      return {empty, s.error()};
    }
    d->sniffers_.emplace_back(*s, sc);
  }
  return {d, Error()};
}

bool IsValidDomain(std::string_view s) {
  // 254 characters pass only when the last is the root dot, which leaves 253 for the name itself.
  if (s.empty() || s.size() > 254 || (s.size() == 254 && s.back() != '.')) return false;
  bool nonNumeric = false;
  size_t label = 0;
  // Starting as if after a dot makes a leading '.' or '-' fail by the same tests that guard later
  // labels.
  char last = '.';
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      nonNumeric = true;
      ++label;
    } else if (c >= '0' && c <= '9') {
      ++label;
    } else if (c == '-') {
      if (last == '.') return false;
      nonNumeric = true;
      ++label;
    } else if (c == '.') {
      // Refuses an empty label, as in "a..b", and a label that ends in a hyphen, as in "a-.b".
      if (last == '.' || last == '-') return false;
      if (label > 63 || label == 0) return false;
      label = 0;
    } else {
      return false;
    }
    last = c;
  }
  // The last label has no dot behind it to trigger the checks above. With a trailing dot, as in
  // "a.com.", label is 0 here and the name passes.
  if (last == '-' || label > 63) return false;
  return nonNumeric;
}

void ReplaceDomainOf(constant::Metadata& m, const std::string& host, bool overrideDest) {
  m.SniffHost = host;
  if (overrideDest) {
    // Logged before the assignments because the line shows the old host and address.
    log::Debugln("[Sniffer] Sniff %s [%s]-->[%s] success, replace domain [%s]-->[%s]",
                 std::string(constant::String(m.NetWork)), m.SourceDetail(), m.RemoteAddress(), m.Host, host);
    m.Host = host;
    // Clearing the address leaves the new host as the destination.
    m.DstIP = IP();
  }
  // Done without overrideDest too, so an accepted name also ends Mapping mode for this Metadata.
  m.DNSMode = constant::DNSMode::Normal;
}

bool Dispatcher::forced(const std::string& host) const {
  for (const auto& f : forceDomain_)
    if (f && f->MatchDomain(host)) return true;
  return false;
}

// The order of the tests is the precedence: a skipped destination or source address wins even over
// a host on the force list. After that a bare address with parsePureIp_, a mapped address with
// forceDnsMapping_, or a forced host is enough.
bool Dispatcher::shouldOverride(const constant::Metadata& m) const {
  for (const auto& s : skipDstAddress_)
    if (s && s->MatchIp(m.DstIP)) return false;
  for (const auto& s : skipSrcAddress_)
    if (s && s->MatchIp(m.SrcIP)) return false;
  if (m.Host.empty() && parsePureIp_) return true;
  if (m.DNSMode == constant::DNSMode::Mapping && forceDnsMapping_) return true;
  return forced(m.Host);
}

bool Dispatcher::domainCanReplace(const std::string& host) const {
  if (host == "." || !IsValidDomain(host)) return false;
  for (const auto& s : skipDomain_)
    if (s && s->MatchDomain(host)) return false;
  return true;
}

void Dispatcher::cacheSniffFailed(const std::string& key) {
  skipList_->Compute(key, [](const uint8_t& old, bool) {
    // The count stops at 6: 5 becomes 6 and 6 stays. That is enough for the "count > 5" test in
    // TCPSniff and keeps the uint8_t from wrapping.
    return std::pair<uint8_t, bool>(old <= 5 ? static_cast<uint8_t>(old + 1) : old, false);
  });
}

// Tries the TCP sniffers of the port in turn and returns the first name that is not an IP address.
// closed is set only when the connection was closed here, which tells the caller that it cannot go
// on.
net::Task<Result<std::string>> Dispatcher::sniffDomain(net::BufferedConn& conn, const constant::Metadata& m,
                                                       const std::string& key, bool& closed) {
  for (const auto& [s, cfg] : sniffers_) {
    if (s->SupportNetwork() != constant::NetWork::TCP || !s->SupportPort(m.DstPort)) continue;
    // The deadline covers this one peek and is cleared right after it; left in place, it would cut
    // off later reads of the connection.
    conn.SetReadDeadline(net::Clock::now() + kPeekTimeout);
    auto first = co_await conn.Peek(1);
    conn.SetReadDeadline({});
    if (first.err) {
      if (isNetOpError(first.err)) {
        cacheSniffFailed(key);
        log::Errorln("[Sniffer] [%s] [%s] may not have any sent data, Consider adding skip", m.DstIP.String(),
                     std::string(s->Protocol()));
        conn.Close();
        closed = true;
      }
      co_return Fail(first.err);
    }
    // One byte has arrived, so this takes whatever is buffered with it and asks for no more.
    auto all = co_await conn.Peek(conn.Buffered());
    if (all.err) {
      log::Debugln("[Sniffer] [%s] [%s] the data length not enough, error: %v", m.DstIP.String(),
                   std::string(s->Protocol()), all.err);
      continue;
    }
    auto r = s->SniffData(asBytes(all.data));
    if (!r) {
      // A sniffer that saw too little can name the length it needs. It gets one longer peek under
      // a fresh deadline and one more try; a failed peek passes the turn to the next sniffer.
      if (auto need = NeededLength(r.error())) {
        conn.SetReadDeadline(net::Clock::now() + kPeekTimeout);
        auto more = co_await conn.Peek(*need);
        conn.SetReadDeadline({});
        if (more.err) {
          log::Debugln("[Sniffer] [%s] [%s] the data length not enough, error: %v", m.DstIP.String(),
                       std::string(s->Protocol()), more.err);
          continue;
        }
        r = s->SniffData(asBytes(more.data));
      }
    }
    // An address literal is no host name, so the search goes on.
    if (r && !IP::Parse(*r)) co_return *r;
  }
  co_return Fail("all sniffer failed");
}

net::Task<TCPSniffResult> Dispatcher::TCPSniff(net::BufferedConnPtr conn, constant::MetadataPtr m) {
  if (!shouldOverride(*m)) co_return TCPSniffResult{};
  const entry* chosen = nullptr;
  // Finds the first sniffer for this port, whose OverrideDest then holds for the whole attempt.
  // Without one the stream is not touched.
  for (const auto& e : sniffers_) {
    auto n = e.first->SupportNetwork();
    if ((n == constant::NetWork::TCP || n == constant::NetWork::ALLNet) && e.first->SupportPort(m->DstPort)) {
      chosen = &e;
      break;
    }
  }
  if (!chosen) co_return TCPSniffResult{};
  const bool overrideDest = chosen->second.OverrideDest;
  const bool isForced = forced(m->Host);
  // Unmap gives an IPv4 address and its IPv6-mapped form the same key, so their failures add up
  // together.
  const auto key = AddrPort(m->DstIP.Unmap(), m->DstPort).String();
  // Forced hosts are sniffed whatever their failure count.
  if (!isForced) {
    auto [count, ok] = skipList_->Get(key);
    if (ok && count > 5) {
      log::Debugln("[Sniffer] Skip sniffing[%s] due to multiple failures", key);
      co_return TCPSniffResult{};
    }
  }
  bool closed = false;
  auto host = co_await sniffDomain(*conn, *m, key, closed);
  if (!host) {
    if (!isForced) cacheSniffFailed(key);
    std::string dst = !m->Host.empty() ? m->Host : m->DstIP.IsValid() ? m->DstIP.String() : "<nil>";
    log::Debugln("[Sniffer] All sniffing sniff failed with from [%s:%d] to [%s:%d]", m->SrcIP.String(), m->SrcPort,
                 dst, m->DstPort);
    co_return TCPSniffResult{false, closed};
  }
  if (domainCanReplace(*host)) {
    // A usable name wipes the earlier failures of this destination. A name refused below leaves
    // the count as it was.
    skipList_->Delete(key);
    ReplaceDomainOf(*m, *host, overrideDest);
    co_return TCPSniffResult{true, false};
  }
  log::Debugln("[Sniffer] Skip sni[%s]", *host);
  co_return TCPSniffResult{};
}

constant::PacketSenderPtr Dispatcher::UDPSniff(const constant::PacketAdapter& packet,
                                               constant::PacketSenderPtr sender) {
  auto m = packet.Metadata();
  if (!shouldOverride(*m)) return sender;
  for (const auto& [s, cfg] : sniffers_) {
    auto n = s->SupportNetwork();
    if ((n != constant::NetWork::UDP && n != constant::NetWork::ALLNet) || !s->SupportPort(m->DstPort)) continue;
    const bool overrideDest = cfg.OverrideDest;
    // The flow keeps the dispatcher it started with, even after a reload.
    auto self = shared_from_this();
    // Holds the dispatcher by shared pointer because the wrapped sender may call it after UDPSniff
    // has returned.
    auto apply = [self, overrideDest](const constant::MetadataPtr& target, const std::string& host) {
      if (self->domainCanReplace(host)) {
        ReplaceDomainOf(*target, host, overrideDest);
      } else {
        log::Debugln("[Sniffer] Skip sni[%s]", host);
      }
    };
    // A multi-packet sniffer takes over the flow at once, and no later sniffer in the list is
    // asked.
    if (auto mp = std::dynamic_pointer_cast<const MultiPacketSniffer>(s)) return mp->WrapperSender(sender, apply);
    auto data = packet.Data();
    // Other sniffers get this single packet; on failure the next one is tried, and the sender is
    // returned unwrapped either way.
    if (auto r = s->SniffData(asBytes(data))) {
      apply(m, *r);
      return sender;
    }
  }
  return sender;
}

}  // namespace korvel::sniffer
