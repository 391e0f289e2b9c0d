/*
 * Splits a UDP payload over several datagrams and joins such pieces again. writeNative picks
 * between one datagram and fragWriteNative, and falls back to smaller fragments when the
 * connection finds a datagram too large. On the receiving side deFragger collects pieces by PKT_ID
 * until the set is complete.
 */
#include "korvel/transport/quic/connection.h"
#include "korvel/transport/tuic/v5/protocol.h"

namespace korvel::tuic::v5 {

const Error& ErrTooManyFragments() {
  static const Error e("tuic: payload needs more than 255 fragments");
  return e;
}

Error fragWriteNative(const DatagramSender& send, Bytes& scratch, size_t fragSize, const Packet& p) {
  if (fragSize == 0) return Error("tuic: no room for a fragment in a datagram");
  // Rounds up: 2500 bytes at fragSize 1170 give 3 fragments of 1170, 1170 and 160 bytes.
  size_t total = (p.DATA.size() + fragSize - 1) / fragSize;
  // Checked before the first send: a payload cut short would be dropped whole by the peer anyway.
  if (total > 255) return ErrTooManyFragments();
  // An empty payload still goes out as one datagram with SIZE 0.
  if (total == 0) total = 1;
  size_t off = 0;
  for (size_t i = 0; i < total; ++i) {
    size_t n = std::min(fragSize, p.DATA.size() - off);
    scratch.clear();
    p.head.WriteTo(scratch);
    scratch.push_back(uint8_t(p.ASSOC_ID >> 8));
    scratch.push_back(uint8_t(p.ASSOC_ID));
    scratch.push_back(uint8_t(p.PKT_ID >> 8));
    scratch.push_back(uint8_t(p.PKT_ID));
    scratch.push_back(uint8_t(total));
    scratch.push_back(uint8_t(i));
    scratch.push_back(uint8_t(n >> 8));
    scratch.push_back(uint8_t(n));
    if (i == 0) {
      p.ADDR.WriteTo(scratch);
    } else {
      scratch.push_back(AtypNone);
    }
    scratch.insert(scratch.end(), p.DATA.begin() + off, p.DATA.begin() + off + n);
    off += n;
    if (auto e = send(scratch)) return e;
  }
  return {};
}

Error writeNative(const DatagramSender& send, const std::function<size_t()>& maxDatagram, Bytes& scratch,
                  size_t maxPacketSize, const Packet& p) {
  Error err;
  if (maxPacketSize < p.DATA.size()) {
    err = fragWriteNative(send, scratch, maxPacketSize, p);
  } else {
    scratch.clear();
    p.WriteTo(scratch);
    err = send(scratch);
  }
  if (err && err.Is(quic::ErrDatagramTooLarge())) {
    size_t m = maxDatagram();
    // With a reported limit of 1200 the fragments carry up to 1171 bytes. If the limit leaves no
    // room beyond the header, the first error stands.
    err = m > MaxPacketHeaderSize ? fragWriteNative(send, scratch, m - MaxPacketHeaderSize, p) : err;
  }
  return err;
}

deFragger::deFragger(lru::Clock clock) : clock_(std::move(clock)) {}

std::optional<Packet> deFragger::Feed(Packet p) {
  if (p.FRAG_TOTAL < 2) return p;
  if (p.FRAG_ID >= p.FRAG_TOTAL) return std::nullopt;
  // Built on the first real fragment, so an association without fragments never creates a cache.
  std::call_once(once_, [this] {
    using Cache = lru::LruCache<uint16_t, std::shared_ptr<packetBag>>;
    if (clock_) {
      cache_ = std::make_unique<Cache>(
          std::initializer_list<Cache::Option>{Cache::WithAge(10), Cache::WithUpdateAgeOnGet(), Cache::WithClock(clock_)});
    } else {
      cache_ = std::make_unique<Cache>(std::initializer_list<Cache::Option>{Cache::WithAge(10), Cache::WithUpdateAgeOnGet()});
    }
  });
  auto [bag, _] = cache_->GetOrStore(p.PKT_ID, [] { return std::make_shared<packetBag>(); });
  std::lock_guard lk(bag->mu);
  // A new bag has size 0. A differing total means another split under the same PKT_ID, as after
  // writeNative's retry, so the old pieces are discarded.
  if (bag->frags.size() != p.FRAG_TOTAL) {
    bag->frags.assign(p.FRAG_TOTAL, std::nullopt);
    uint8_t id = p.FRAG_ID;
    bag->frags[id] = std::move(p);
    bag->count = 1;
    return std::nullopt;
  }
  // A duplicate must not raise count, or the set would look complete with a slot still empty.
  if (bag->frags[p.FRAG_ID]) return std::nullopt;
  uint8_t id = p.FRAG_ID;
  bag->frags[id] = std::move(p);
  if (++bag->count < bag->frags.size()) return std::nullopt;

  size_t total = 0;
  for (auto& f : bag->frags) total += f->DATA.size();
  // Fragment 0 is the base because it alone carries the address.
  Packet whole = std::move(*bag->frags[0]);
  whole.DATA.reserve(total);
  for (size_t i = 1; i < bag->frags.size(); ++i) {
    whole.DATA.insert(whole.DATA.end(), bag->frags[i]->DATA.begin(), bag->frags[i]->DATA.end());
  }
  whole.SIZE = uint16_t(whole.DATA.size());
  whole.FRAG_TOTAL = 1;
  whole.FRAG_ID = 0;
  // A concurrent Feed may already hold this bag and be waiting for its lock; it then finds size 0
  // and starts over instead of touching moved-out fragments.
  bag->frags.clear();
  bag->count = 0;
  cache_->Delete(whole.PKT_ID);
  return whole;
}

}  // namespace korvel::tuic::v5
