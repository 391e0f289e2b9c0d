// The MessagePack forms of the cache file's records. Kept apart from the store so that the fuzz target can
// take them alone.
#include <msgpack.hpp>

#include "korvel/component/profile/cachefile/cachefile.h"

namespace korvel::cachefile {
namespace {

// The extension type MessagePack reserves for timestamps; unpackTime refuses any other, so the two
// functions must stay on the same value.
constexpr int8_t kTimestampExt = -1;

// Splits t into whole seconds and nanoseconds since the epoch and writes the shortest of three
// big-endian bodies that holds them: 4, 8 or 12 bytes. unpackTime tells them apart by length
// alone.
void packTime(msgpack::packer<msgpack::sbuffer>& pk, TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t nsec = ns % 1000000000;
  // Integer division truncates towards zero, so a time before the epoch leaves a negative
  // remainder. Half a second before it gives sec 0 and nsec -500000000, which becomes sec -1 and
  // nsec 500000000; the forms below store nsec unsigned.
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  char b[12];
  auto be32 = [](char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (24 - 8 * i));
  };
  // The 8-byte form has 34 bits for the seconds and none for a sign. nsec is below 2^30 here, so
  // shifting it by 34 loses no bits.
  if (sec >= 0 && (sec >> 34) == 0) {
    uint64_t v = static_cast<uint64_t>(nsec) << 34 | static_cast<uint64_t>(sec);
    // An empty upper half means nsec is 0 and sec fits 32 bits. Exactly 1 s gives v = 1 and takes
    // 4 bytes; 1 s and 1 ns gives v = 2^34 + 1 and takes 8.
    if ((v >> 32) == 0) {
      be32(b, static_cast<uint32_t>(v));
      pk.pack_ext(4, kTimestampExt);
      pk.pack_ext_body(b, 4);
    } else {
      be32(b, static_cast<uint32_t>(v >> 32));
      be32(b + 4, static_cast<uint32_t>(v));
      pk.pack_ext(8, kTimestampExt);
      pk.pack_ext_body(b, 8);
    }
    return;
  }
  // Times before the epoch or from 2^34 seconds on: nanoseconds first, then the seconds as 64-bit
  // two's complement, which unpackTime casts back to a signed value.
  be32(b, static_cast<uint32_t>(nsec));
  be32(b + 4, static_cast<uint32_t>(static_cast<uint64_t>(sec) >> 32));
  be32(b + 8, static_cast<uint32_t>(static_cast<uint64_t>(sec)));
  pk.pack_ext(12, kTimestampExt);
  pk.pack_ext_body(b, 12);
}

// Reads the three bodies packTime writes. Nil counts as the epoch, the same value a default
// TimePoint has.
Result<TimePoint> unpackTime(const msgpack::object& o) {
  if (o.type == msgpack::type::NIL) return TimePoint{};
  if (o.type != msgpack::type::EXT || o.via.ext.type() != kTimestampExt) return Fail("msgpack: Time is not a timestamp");
  auto* p = reinterpret_cast<const uint8_t*>(o.via.ext.data());
  auto be = [&](size_t off, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[off + static_cast<size_t>(i)];
    return v;
  };
  int64_t sec = 0, nsec = 0;
  switch (o.via.ext.size) {
    case 4:
      sec = static_cast<int64_t>(be(0, 4));
      break;
    case 8: {
      uint64_t v = be(0, 8);
      // The upper 30 bits can hold up to 1073741823, more than a second has, so the range check
      // after the switch matters for this form too.
      nsec = static_cast<int64_t>(v >> 34);
      sec = static_cast<int64_t>(v & ((uint64_t{1} << 34) - 1));
      break;
    }
    case 12:
      nsec = static_cast<int64_t>(be(0, 4));
      sec = static_cast<int64_t>(be(4, 8));
      break;
    default:
      return Fail("msgpack: bad timestamp length");
  }
  if (nsec >= 1000000000) return Fail("msgpack: bad timestamp nanoseconds");
  // Far times are clamped to what the clock can hold.
  constexpr int64_t kMaxSec = INT64_MAX / 1000000000 - 1;
  // kMaxSec is 9223372035, one second less than an int64_t of nanoseconds can hold. That spare
  // second leaves room for nsec, so the sum below cannot overflow.
  sec = std::clamp<int64_t>(sec, -kMaxSec, kMaxSec);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)));
}

bool keyIs(const msgpack::object& k, std::string_view name) {
  return k.type == msgpack::type::STR && std::string_view(k.via.str.ptr, k.via.str.size) == name;
}

// Takes a string as bytes too. The span points into memory the object refers to and is valid only
// as long as that is; other types give an empty span, which callers can't tell from empty data.
std::span<const uint8_t> binOf(const msgpack::object& o) {
  if (o.type == msgpack::type::BIN) return {reinterpret_cast<const uint8_t*>(o.via.bin.ptr), o.via.bin.size};
  if (o.type == msgpack::type::STR) return {reinterpret_cast<const uint8_t*>(o.via.str.ptr), o.via.str.size};
  return {};
}

// Unpacks one whole object; trailing bytes or a malformed form are errors. No count may claim more elements
// than the bytes could hold: the library reserves room for a count before it reads the elements, so a damaged
// value would otherwise make it allocate gigabytes.
Result<msgpack::object_handle> unpackOne(std::span<const uint8_t> b) {
  try {
    size_t off = 0;
    size_t n = b.size();
    // The limits are, in order, array, map, string, binary and extension sizes, then nesting
    // depth. A map entry takes at least two bytes, hence n / 2 + 1: a 5-byte value whose header
    // claims 4294967295 entries is refused, as its limit is 3.
    msgpack::unpack_limit limit(n, n / 2 + 1, n, n, n, 16);
    auto h = msgpack::unpack(reinterpret_cast<const char*>(b.data()), b.size(), off, nullptr, nullptr, limit);
    if (off != b.size()) return Fail("msgpack: trailing bytes");
    return h;
  } catch (const std::exception& e) {
    // The library throws on truncated, malformed or over-limit input; turning that into an error
    // here lets the decoders return it like their own.
    return Fail(std::string("msgpack: ") + e.what());
  }
}

}  // namespace

std::vector<uint8_t> EncodeEtagWithHash(const EtagWithHash& e) {
  msgpack::sbuffer buf;
  msgpack::packer pk(buf);
  // The header promises three entries, so exactly three key and value pairs must follow; changing
  // one without the other makes the record undecodable.
  pk.pack_map(3);
  pk.pack(std::string_view("Hash"));
  pk.pack_bin(static_cast<uint32_t>(e.Hash.size()));
  pk.pack_bin_body(reinterpret_cast<const char*>(e.Hash.data()), static_cast<uint32_t>(e.Hash.size()));
  pk.pack(std::string_view("ETag"));
  pk.pack(std::string_view(e.ETag));
  pk.pack(std::string_view("Time"));
  packTime(pk, e.Time);
  return std::vector<uint8_t>(buf.data(), buf.data() + buf.size());
}

// Goes through the entries in stored order and writes each straight into out. Unknown keys are
// skipped, a missing key leaves its field as the caller had it, and of duplicate keys the last
// wins.
Error DecodeEtagWithHash(std::span<const uint8_t> b, EtagWithHash& out) {
  auto h = unpackOne(b);
  if (!h) return h.error();
  // o and the spans taken from it borrow from the handle h, which therefore has to live until the
  // loop is done.
  const msgpack::object& o = h->get();
  if (o.type != msgpack::type::MAP) return Error("msgpack: record is not a map");
  for (uint32_t i = 0; i < o.via.map.size; ++i) {
    const auto& kv = o.via.map.ptr[i];
    if (keyIs(kv.key, "Hash")) {
      auto bin = binOf(kv.val);
      // out.Hash has room for exactly 16 bytes, so the length is checked before the copy. A value
      // that is neither binary nor string arrives as an empty span and fails here as well.
      if (bin.size() != 16) return Error("invalid hash length");
      std::copy(bin.begin(), bin.end(), out.Hash.begin());
    } else if (keyIs(kv.key, "ETag")) {
      // Nil is accepted and leaves out.ETag untouched.
      if (kv.val.type == msgpack::type::STR) {
        out.ETag.assign(kv.val.via.str.ptr, kv.val.via.str.size);
      } else if (kv.val.type != msgpack::type::NIL) {
        return Error("msgpack: ETag is not a string");
      }
    } else if (keyIs(kv.key, "Time")) {
      auto t = unpackTime(kv.val);
      if (!t) return t.error();
      out.Time = *t;
    }
  }
  return {};
}

std::vector<uint8_t> EncodeStorageData(const StorageData& d) {
  msgpack::sbuffer buf;
  msgpack::packer pk(buf);
  pk.pack_map(2);
  pk.pack(std::string_view("Data"));
  pk.pack_bin(static_cast<uint32_t>(d.Data.size()));
  pk.pack_bin_body(reinterpret_cast<const char*>(d.Data.data()), static_cast<uint32_t>(d.Data.size()));
  pk.pack(std::string_view("Time"));
  packTime(pk, d.Time);
  return std::vector<uint8_t>(buf.data(), buf.data() + buf.size());
}

// Builds the record in a local, so unlike DecodeEtagWithHash a failure hands back nothing of what
// was read. A missing key leaves its field empty or at the epoch.
Result<StorageData> DecodeStorageData(std::span<const uint8_t> b) {
  auto h = unpackOne(b);
  if (!h) return Fail(h.error());
  const msgpack::object& o = h->get();
  if (o.type != msgpack::type::MAP) return Fail("msgpack: record is not a map");
  StorageData out;
  for (uint32_t i = 0; i < o.via.map.size; ++i) {
    const auto& kv = o.via.map.ptr[i];
    if (keyIs(kv.key, "Data")) {
      // binOf gives an empty span for a wrong type, so without this check a number would pass as
      // empty data. Nil is let through and does mean empty.
      if (kv.val.type != msgpack::type::BIN && kv.val.type != msgpack::type::STR && kv.val.type != msgpack::type::NIL) {
        return Fail("msgpack: Data is not bytes");
      }
      auto bin = binOf(kv.val);
      out.Data.assign(bin.begin(), bin.end());
    } else if (keyIs(kv.key, "Time")) {
      auto t = unpackTime(kv.val);
      if (!t) return Fail(t.error());
      out.Time = *t;
    }
  }
  return out;
}

}  // namespace korvel::cachefile
