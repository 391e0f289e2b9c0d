/*
 * Turns interface records into text and JSON, and pairs a UDP packet with its metadata. The
 * tag_invoke overloads are the hooks boost::json::value_from looks up: ProxyState converts its
 * history entry by entry through the DelayHistory one, which formats its time with
 * FormatRFC3339Nano. The packet adapter forwards to the packet it holds, but answers Key from a
 * copy made at construction.
 */
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <ctime>

#include "korvel/common/base/format.h"
#include "korvel/constant/iface/records.h"
#include "korvel/constant/iface/tunnel.h"

namespace korvel::constant {

// Hops in between are left out: a chain of "A", "B", "C" gives "C[A]".
std::string Chain::String() const {
  switch (size()) {
    case 0: return "";
    case 1: return front();
    default: return Sprintf("%s[%s]", back(), front());
  }
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Chain& c) {
  boost::json::array a;
  for (const auto& s : c) a.emplace_back(s);
  jv = std::move(a);
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t sec = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so times before 1970 leave a negative remainder. One
  // nanosecond before the epoch gives 0 and -1, which becomes second -1 and fraction 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --sec;
  }
  tm lt{};
  localtime_r(&sec, &lt);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1,
                        lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (frac) {
    std::snprintf(buf, sizeof buf, ".%09ld", frac);
    // As frac is not zero, a nonzero digit stops the trimming before the point: ".500000000"
    // becomes ".5".
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = lt.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // The sign was taken off first, so -12600 seconds prints as "-03:30".
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, off % 3600 / 60);
  return out + buf;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const DelayHistory& h) {
  jv = boost::json::object{{"time", FormatRFC3339Nano(h.Time)}, {"delay", h.Delay}};
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ProxyState& s) {
  boost::json::object o;
  o["alive"] = s.Alive;
  if (s.History) {
    boost::json::array a;
    for (const auto& h : *s.History) a.push_back(boost::json::value_from(h));
    o["history"] = std::move(a);
  } else {
    o["history"] = nullptr;
  }
  jv = std::move(o);
}

namespace {

std::string keyOf(const UDPPacket& p) {
  if (auto* n = dynamic_cast<const UDPPacketSourceName*>(&p)) return n->SourceName();
  return p.LocalAddr().String();
}

class packetAdapter final : public PacketAdapter {
 public:
  // The key is read from packet_, since p has been moved from by then. That relies on packet_
  // being declared before key_, and on p not being null.
  packetAdapter(UDPPacketPtr p, MetadataPtr m) : packet_(std::move(p)), metadata_(std::move(m)), key_(keyOf(*packet_)) {}
  std::span<const std::byte> Data() const override { return packet_->Data(); }
  void Drop() override { packet_->Drop(); }
  HostPort LocalAddr() const override { return packet_->LocalAddr(); }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, HostPort addr) override {
    return packet_->WriteBack(b, std::move(addr));
  }
  std::string Key() const override { return key_; }
  MetadataPtr Metadata() const override { return metadata_; }

 private:
  UDPPacketPtr packet_;
  MetadataPtr metadata_;
  std::string key_;
};

}  // namespace

PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata) {
  return std::make_shared<packetAdapter>(std::move(packet), std::move(metadata));
}

}  // namespace korvel::constant
