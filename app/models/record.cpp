/*
 * Supplies the non-template half of the record machinery: read failures, comparison and hashing of
 * JSON payloads, text of reals, protected strings and integer reading. The templates in record.h
 * call in here; a failure thrown here gains its path on the way out through the readers and
 * becomes a ReadError in fromJson. Values that jsonEqual accepts must get one hash from jsonHash,
 * so a change to number comparison has to be matched in realHash and jsonHash.
 */
#include "app/models/record.h"

#include <charconv>
#include <limits>

#include "platform/secret/secret.h"

namespace tarvolen::models {
namespace detail {

// The path starts empty; the enclosing readers put their key or index in front as the exception
// passes through them.
void failRead(ReadError::Kind kind, std::string message) { throw ReadFailure{ReadError{kind, std::move(message), {}}}; }

std::string unsupportedValueMessage(std::string_view text, std::span<const std::string_view> texts) {
  std::string out = "`" + std::string(text) + "` is not one of the supported values: ";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += texts[i];
  }
  return out;
}

namespace {

std::string_view kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "a number";
    case json::kind::string: return "a string";
    case json::kind::array: return "a list";
    case json::kind::object: return "an object";
  }
  return "a value";
}

// The largest int64, 2^63 - 1, has no exact double and would round up to this value, so range
// tests exclude kTwo63 itself, while -kTwo63 is exact and allowed.
constexpr double kTwo63 = 9223372036854775808.0;

// The integer of an integral real inside the int64 range.
std::optional<std::int64_t> integral(double d) {
  // Casting a real outside the int64 range is undefined, so the tests come first. 3.0 gives 3;
  // 3.5, NaN and 2^63 give none.
  if (!std::isfinite(d) || std::trunc(d) != d || d < -kTwo63 || d >= kTwo63) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

bool numberEqual(const json::value& a, const json::value& b) {
  if (a.is_double() || b.is_double()) {
    if (a.is_double() && b.is_double()) return ValueOps<double>::equal(a.get_double(), b.get_double());
    const json::value& d = a.is_double() ? a : b;
    const json::value& i = a.is_double() ? b : a;
    if (i.is_int64()) return integral(d.get_double()) == i.get_int64();
    // uint64 above the int64 range: exact when the real is integral and equals it.
    double r = d.get_double();
    return std::isfinite(r) && std::trunc(r) == r && r >= kTwo63 && r < 2 * kTwo63 &&
           static_cast<std::uint64_t>(r) == i.get_uint64();
  }
  if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
  if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
  const json::value& s = a.is_int64() ? a : b;
  const json::value& u = a.is_int64() ? b : a;
  // Without the sign test, -1 cast to uint64 would become 2^64 - 1 and match that number.
  return s.get_int64() >= 0 && static_cast<std::uint64_t>(s.get_int64()) == u.get_uint64();
}

}  // namespace

// Names only the kind of the value, not its content, so a misplaced password stays out of the
// message.
void wrongType(std::string_view expected, const json::value& got) {
  failRead(ReadError::Kind::wrongType, "expected " + std::string(expected) + ", got " + std::string(kindName(got)));
}

std::string realText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string out(buf, end);
  // to_chars writes the shortest text that reads back as the same real, so 3.0 comes out as 3 and
  // needs the suffix to look like a real; 0.5 and 1e+22 stay as they are.
  if (out.find_first_of(".en") == std::string::npos) out += ".0";
  return out;
}

std::size_t realHash(double d) {
  if (auto i = integral(d)) return std::hash<std::int64_t>{}(*i);  // 1.0 hashes like 1, -0.0 like 0
  // Bits are enough here: a NaN equals only a bit-identical NaN, and the two zeros were taken by
  // the branch above.
  return std::hash<std::uint64_t>{}(std::bit_cast<std::uint64_t>(d));
}

bool jsonEqual(const json::value& a, const json::value& b) {
  if (a.is_number() && b.is_number()) return numberEqual(a, b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::kind::null: return true;
    case json::kind::bool_: return a.get_bool() == b.get_bool();
    case json::kind::string: return a.get_string() == b.get_string();
    case json::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!jsonEqual(x[i], y[i])) return false;
      return true;
    }
    case json::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      if (x.size() != y.size()) return false;
      for (const auto& kv : x) {
        // Sizes match and keys are unique within an object, so finding each key of x in y is
        // enough, whatever the order.
        const json::value* other = y.if_contains(kv.key());
        if (!other || !jsonEqual(kv.value(), *other)) return false;
      }
      return true;
    }
    default: return false;
  }
}

std::size_t jsonHash(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return 0x6e756c6c;
    case json::kind::bool_: return ValueOps<bool>::hash(v.get_bool());
    case json::kind::int64: return std::hash<std::int64_t>{}(v.get_int64());
    case json::kind::uint64: {
      std::uint64_t u = v.get_uint64();
      // Inside the int64 range this must hash like the equal int64; above it, like the equal real,
      // as 2^63 may be held either way.
      return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::hash<std::int64_t>{}(static_cast<std::int64_t>(u))
                 : realHash(static_cast<double>(u));
    }
    case json::kind::double_: return realHash(v.get_double());
    case json::kind::string: return std::hash<std::string_view>{}(v.get_string());
    case json::kind::array: {
      std::size_t seed = 0x6c697374;
      for (const auto& e : v.get_array()) combine(seed, jsonHash(e));
      return seed;
    }
    case json::kind::object: {
      std::size_t sum = 0;
      for (const auto& kv : v.get_object()) {
        std::size_t h = std::hash<std::string_view>{}(kv.key());
        combine(h, jsonHash(kv.value()));
        // A sum does not depend on key order, just as equality does not; lists use combine, where
        // order counts.
        sum += mix(h);
      }
      return mix(sum ^ 0x6d6170);
    }
  }
  return 0;
}

std::string protectText(const JsonContext& ctx, const std::string& plain) {
  if (!ctx.protector || plain.empty()) return plain;
  // A stored box that did not open was kept as the value: it goes back as it was, not boxed twice, so that the
  // password comes back once the right key is there again.
  if (secret::IsProtected(plain) && !ctx.protector->Unprotect(plain)) return plain;
  return ctx.protector->Protect(plain);
}

// Text that does not open raises no read failure, since that would fail the whole record and not
// just this field.
std::string unprotectText(const JsonContext& ctx, const std::string& stored) {
  // Text written before protection existed is the password itself; it is protected at the next save.
  if (!ctx.protector || !secret::IsProtected(stored)) return stored;
  auto plain = ctx.protector->Unprotect(stored);
  if (plain) return *std::move(plain);
  // Made under another key (the key file was replaced): keep the stored text rather than save an empty password
  // over it.
  if (ctx.log) ctx.log("A stored password does not decrypt and is kept as stored: " + plain.error());
  return stored;
}

}  // namespace detail

std::int64_t ValueOps<std::int64_t>::fromJson(const json::value& v, const JsonContext&) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      detail::failRead(ReadError::Kind::invalidArgument, "number out of the integer range");
    return static_cast<std::int64_t>(v.get_uint64());
  }
  if (v.is_double()) {
    // The fraction goes before the range test: -1.9 gives -1. NaN and infinities pass through
    // trunc unchanged and are refused below.
    double t = std::trunc(v.get_double());
    if (!std::isfinite(t) || t < -detail::kTwo63 || t >= detail::kTwo63)
      detail::failRead(ReadError::Kind::invalidArgument, "number out of the integer range");
    return static_cast<std::int64_t>(t);
  }
  detail::wrongType("a number", v);
}

}  // namespace tarvolen::models
