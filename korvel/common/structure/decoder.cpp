/*
 * Turns a Value tree into typed C++ objects, driven at run time by TypeInfo descriptors.
 * decodeRoot makes a Run over the decoder's settings, and Run::decode picks a handler by the
 * target's kind; the list, map and record handlers call decode again for their children with a
 * depth one higher. The scalar handlers check integer ranges before they write through the
 * descriptor's setters, and LooseTypes opens further conversions between kinds. Map and record
 * handlers gather errors and carry on, so a failed decode can leave the target partly filled.
 */
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include "korvel/common/base/base64.h"
#include "korvel/common/base/format.h"
#include "korvel/common/structure/structure.h"

namespace korvel::structure {

// Makes one pass from left to right: at each position the first matching pair wins, and replaced
// text is not scanned again, so a->b and b->c turn "ab" into "bc". An empty pattern is passed over
// because it would match without moving i.
std::string Replacer::Replace(std::string_view s) const {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool hit = false;
    for (const auto& [from, to] : pairs_) {
      if (!from.empty() && s.substr(i, from.size()) == from) {
        out += to;
        i += from.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += s[i++];
  }
  return out;
}

const Replacer& DefaultKeyRewriter() {
  static const Replacer r(std::vector<std::pair<std::string, std::string>>{{"_", "-"}});
  return r;
}

namespace detail {

// "const TypeInfo* TypeOf() [with T = korvel::log::LogLevel]" gives "log.LogLevel".
std::string TypeNameFromSignature(std::string_view pretty) {
  auto b = pretty.find("T = ");
  if (b == std::string_view::npos) return std::string(pretty);
  b += 4;
  auto e = pretty.find_first_of(";]", b);
  std::string n(pretty.substr(b, e - b));
  if (n.rfind("korvel::", 0) == 0) n.erase(0, 8);
  std::string out;
  for (size_t i = 0; i < n.size(); ++i) {
    if (n.compare(i, 2, "::") == 0) {
      out += '.';
      ++i;
    } else {
      out += n[i];
    }
  }
  return out;
}

}  // namespace detail

namespace {

struct Place {
  const TypeInfo* t;
  void* p;
};

// Unicode simple case folding, code point by code point.
bool equalFold(std::string_view a, std::string_view b) {
  int32_t i = 0, j = 0;
  auto na = static_cast<int32_t>(a.size()), nb = static_cast<int32_t>(b.size());
  while (i < na && j < nb) {
    UChar32 ca, cb;
    U8_NEXT(a.data(), i, na, ca);
    U8_NEXT(b.data(), j, nb, cb);
    // U8_NEXT yields a negative value for ill-formed bytes. Two ill-formed sequences count as
    // equal, while one against a real character does not.
    if (ca < 0 || cb < 0) {
      if (ca != cb) return false;
      continue;
    }
    if (ca != cb && u_foldCase(ca, U_FOLD_CASE_DEFAULT) != u_foldCase(cb, U_FOLD_CASE_DEFAULT)) return false;
  }
  return i == na && j == nb;
}

// Walks key:"value" pairs and returns the raw value, escapes kept, as a view into tag. A malformed
// pair ends the search with no result even when a good one follows. For a:"x" b:"y,z" and key b
// the result is y,z.
std::optional<std::string_view> lookupTag(std::string_view tag, std::string_view key) {
  size_t i = 0;
  while (i < tag.size()) {
    while (i < tag.size() && tag[i] == ' ') ++i;
    size_t k = i;
    while (i < tag.size() && tag[i] > ' ' && tag[i] != ':' && tag[i] != '"') ++i;
    if (i == k || i + 1 >= tag.size() || tag[i] != ':' || tag[i + 1] != '"') return std::nullopt;
    std::string_view name = tag.substr(k, i - k);
    i += 2;
    size_t v = i;
    while (i < tag.size() && tag[i] != '"') {
      if (tag[i] == '\\') ++i;
      ++i;
    }
    if (i >= tag.size()) return std::nullopt;
    std::string_view value = tag.substr(v, i - v);
    ++i;
    if (name == key) return value;
  }
  return std::nullopt;
}

std::vector<std::string_view> splitComma(std::string_view s) {
  std::vector<std::string_view> out;
  size_t b = 0;
  for (;;) {
    auto e = s.find(',', b);
    out.push_back(s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    if (e == std::string_view::npos) break;
    b = e + 1;
  }
  return out;
}

std::string kindWord(const TypeInfo* t) {
  switch (t->kind) {
    case Kind::Slice: return "slice";
    case Kind::Map: return "map";
    case Kind::Ptr: return "ptr";
    case Kind::Interface: return "interface";
    case Kind::Struct: return "struct";
    default: return t->name;
  }
}

bool underscoreOK(std::string_view s) {
  // "_" only between digits, or right after a base prefix.
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) ++i;
  bool hex = false;
  if (s.size() - i >= 2 && s[i] == '0' &&
      (s[i + 1] == 'x' || s[i + 1] == 'X' || s[i + 1] == 'o' || s[i + 1] == 'O' || s[i + 1] == 'b' ||
       s[i + 1] == 'B')) {
    hex = s[i + 1] == 'x' || s[i + 1] == 'X';
    i += 2;
    if (i < s.size() && s[i] == '_') ++i;  // 0x_1f
  }
  char prev = '0';
  for (; i < s.size(); ++i) {
    char c = s[i];
    bool digit = (c >= '0' && c <= '9') || (hex && std::isxdigit(static_cast<unsigned char>(c)));
    if (c == '_') {
      if (prev != '0') return false;
      prev = '_';
      continue;
    }
    prev = digit ? '0' : '!';
  }
  return prev != '_';
}

// An integer literal with an optional sign and a base prefix; the reason on failure.
struct Parsed {
  bool neg = false;
  // Kept unsigned and apart from the sign, so that 9223372036854775808 behind a minus can still be
  // held. The range of the target is left for the caller to check.
  uint64_t mag = 0;
  std::string err;
};

// The prefix sets the base, and a bare leading zero means octal: "0755" gives 493, "-0x1f" gives
// neg with mag 31, and "08" is a syntax error. Without allowSign a sign fails as an invalid digit.
Parsed parseLiteral(std::string_view s, bool allowSign) {
  Parsed r;
  std::string quoted = "parsing " + Quote(s) + ": ";
  auto syntax = [&] {
    r.err = quoted + "invalid syntax";
    return r;
  };
  std::string_view d = s;
  if (d.empty()) return syntax();
  if (allowSign && (d[0] == '+' || d[0] == '-')) {
    r.neg = d[0] == '-';
    d.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (d.size() >= 2 && d[0] == '0') {
    char p = d[1];
    if (p == 'x' || p == 'X') base = 16, d.remove_prefix(2), prefixed = true;
    else if (p == 'o' || p == 'O') base = 8, d.remove_prefix(2), prefixed = true;
    else if (p == 'b' || p == 'B') base = 2, d.remove_prefix(2), prefixed = true;
    else base = 8, d.remove_prefix(1);
  }
  (void)prefixed;
  bool underscores = false, any = false, overflow = false;
  for (char c : d) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return syntax();
    if (v >= base) return syntax();
    any = true;
    // Tests before multiplying, as the product could wrap. At base 10 with mag
    // 1844674407370955161, a next digit 5 gives exactly the 64-bit maximum and 6 overflows. The
    // loop goes on after an overflow so that a later bad character is still reported as a syntax
    // error.
    if (r.mag > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(v)) / static_cast<uint64_t>(base))
      overflow = true;
    else
      r.mag = r.mag * static_cast<uint64_t>(base) + static_cast<uint64_t>(v);
  }
  // Catches text without digits, such as "+" or "0x". In the bare leading-zero form the zero was
  // itself a digit and has already been taken off.
  if (!any && !(base == 8 && !prefixed)) return syntax();
  if (underscores && !underscoreOK(s)) return syntax();
  if (overflow) r.err = quoted + "value out of range";
  return r;
}

// Gives the shortest scientific form that reads back to the same double, with a capital E: 1500
// becomes "1.5E+03".
std::string floatText(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  for (auto& c : s)
    if (c == 'e') c = 'E';
  return s;
}

std::optional<double> parseFloat(std::string_view s, int bits, std::string& err) {
  std::string quoted = "parsing " + Quote(s) + ": ";
  std::string clean;
  for (char c : s)
    if (c != '_') clean += c;
  if (clean.size() != s.size() && !underscoreOK(s)) {
    err = quoted + "invalid syntax";
    return std::nullopt;
  }
  // strtod itself would skip leading blanks and accept nan(...), so both are refused here.
  if (clean.empty() || std::isspace(static_cast<unsigned char>(clean[0])) || clean.find('(') != std::string::npos) {
    err = quoted + "invalid syntax";
    return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  // A 32-bit target goes through strtof, so it is rounded once and its own range applies: "1e39"
  // is out of range there but fits a double.
  double v = bits == 32 ? static_cast<double>(std::strtof(clean.c_str(), &end)) : std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) {
    err = quoted + "invalid syntax";
    return std::nullopt;
  }
  // ERANGE can also mean underflow, which is let through with its tiny or zero result; a written
  // "inf" is no range error and passes too.
  if (errno == ERANGE && std::isinf(v)) {
    err = quoted + "value out of range";
    return std::nullopt;
  }
  return v;
}

// Expects at least one error. A single one is returned as it is; several become one text parted by
// commas, with each kept as a cause.
Error joined(std::vector<Error>& errs) {
  if (errs.size() == 1) return errs[0];
  std::string text;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) text += ",";
    text += errs[i].Text();
  }
  return Error::Wrap(std::move(text), errs);
}

// Carries one decode. Progress lives in the arguments (path, place, depth), and the settings are
// held by reference, so they must outlive the object.
class Run {
 public:
  explicit Run(const DecoderSettings& s) : s_(s) {}

  Error decode(const std::string& name, const Value& in, Place place, int depth) {
    // Null succeeds and leaves the target as it was; callers that must refuse null test for it
    // before calling.
    if (in.IsNull()) return {};
    if (depth > kMaxDepth) return Errorf("'%s' is nested deeper than %d levels", name, kMaxDepth);
    for (;;) {
      // Runs before the kind is looked at, and again after each pointer step, so a type's own text
      // hook goes before the handler for its kind.
      if (place.t->unmarshalText) {
        auto [handled, err] = decodeTextUnmarshaller(name, in, place);
        if (handled) return err;
      }
      switch (place.t->kind) {
        case Kind::Bool: return decodeBool(name, in, place);
        case Kind::Int: return decodeInt(name, in, place);
        case Kind::Uint: return decodeUint(name, in, place);
        case Kind::Float: return decodeFloat(name, in, place);
        case Kind::String: return decodeString(name, in, place);
        case Kind::Interface: place.t->setAny(place.p, in); return {};
        case Kind::Map: return decodeMap(name, in, place, depth);
        case Kind::Slice: return decodeSlice(name, in, place, depth);
        case Kind::Struct: return decodeStruct(name, in, place, depth);
        // Following a pointer loops instead of recursing, so it costs no depth. The result is used
        // without a null test, so deref must yield an object here.
        case Kind::Ptr: place = Place{place.t->elem(), place.t->deref(place.p, true)}; continue;
        case Kind::Unsupported: return Errorf("type %s not support", place.t->name);
      }
      return Errorf("type %s not support", place.t->name);
    }
  }

 private:
  Error unconvertible(const std::string& name, const Value& in, Place place) {
    return Errorf("'%s' expected type '%s', got unconvertible type '%s'", name, place.t->name, in.KindWord());
  }
  Error outOfRange(const std::string& name, const Value& in, Place place) {
    return Errorf("cannot parse '%s' as %s: value %s out of range", name, place.t->name, in.Text());
  }

  // The first member tells whether the text hook settled the matter. A value with no string form
  // under the current settings gives false and its error is dropped, so decode falls back to the
  // kind; a failure of the hook itself is final.
  std::pair<bool, Error> decodeTextUnmarshaller(const std::string& name, const Value& in, Place place) {
    std::string text;
    // decodeString uses only setString, and name in its error, so this small descriptor over a
    // local string is enough to reuse its conversions.
    TypeInfo scratch;
    scratch.kind = Kind::String;
    scratch.name = "string";
    scratch.setString = [](void* p, std::string&& v) { *static_cast<std::string*>(p) = std::move(v); };
    if (decodeString(name, in, Place{&scratch, &text})) return {false, {}};
    if (auto e = place.t->unmarshalText(place.p, text))
      return {true, Errorf("cannot parse '%s' as %s: %s", name, place.t->name, e.Text())};
    return {true, {}};
  }

  Error decodeBool(const std::string& name, const Value& in, Place place) {
    switch (in.kind()) {
      case Value::Kind::Bool: place.t->setBool(place.p, in.AsBool()); return {};
      case Value::Kind::Int:
        if (!s_.LooseTypes) break;
        place.t->setBool(place.p, in.AsInt() != 0);
        return {};
      case Value::Kind::Uint:
        if (!s_.LooseTypes) break;
        place.t->setBool(place.p, in.AsUint() != 0);
        return {};
      default: break;
    }
    return unconvertible(name, in, place);
  }

  // Stores a signed value when it fits the place; the mend against silent wrap-around.
  Error storeSigned(const std::string& name, const Value& in, Place place, bool neg, uint64_t mag) {
    int bits = place.t->bits;
    // The negative side reaches one further than the positive: for 8 bits maxPos is 127, so mag
    // 128 passes with neg and fails without.
    uint64_t maxPos = bits == 64 ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) : (uint64_t{1} << (bits - 1)) - 1;
    if (neg ? mag > maxPos + 1 : mag > maxPos) return outOfRange(name, in, place);
    // Negates in unsigned arithmetic, where wrap-around is defined, so that even mag 2^63 gives
    // the lowest int64_t.
    int64_t v = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
    place.t->setInt(place.p, v);
    return {};
  }
  Error storeUnsigned(const std::string& name, const Value& in, Place place, uint64_t v) {
    int bits = place.t->bits;
    // 64 bits stand apart because shifting a 64-bit value by 64 is undefined; for 8 bits the limit
    // is 255.
    uint64_t max = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
    if (v > max) return outOfRange(name, in, place);
    place.t->setUint(place.p, v);
    return {};
  }
  // The integer part of a real, or none when it has no 64-bit integer form.
  static std::optional<std::pair<bool, uint64_t>> realParts(double f) {
    if (!std::isfinite(f)) return std::nullopt;
    double t = std::trunc(f);
    // The bounds are 2^64 on either side, from where the cast below would be undefined; the
    // target's own width is checked later by storeSigned or storeUnsigned.
    if (t >= 18446744073709551616.0 || t <= -18446744073709551616.0) return std::nullopt;
    return std::pair<bool, uint64_t>{t < 0, static_cast<uint64_t>(std::fabs(t))};
  }

  Error decodeInt(const std::string& name, const Value& in, Place place) {
    switch (in.kind()) {
      case Value::Kind::Int: {
        int64_t v = in.AsInt();
        return storeSigned(name, in, place, v < 0, v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
      }
      case Value::Kind::Uint:
        if (!s_.LooseTypes) break;
        return storeSigned(name, in, place, false, in.AsUint());
      case Value::Kind::Float: {
        if (!s_.LooseTypes) break;
        auto parts = realParts(in.AsFloat());
        if (!parts) return outOfRange(name, in, place);
        // The fraction is dropped towards zero: 3.9 stores 3 and -3.9 stores -3.
        return storeSigned(name, in, place, parts->first, parts->second);
      }
      case Value::Kind::String: {
        if (!s_.LooseTypes) break;
        auto r = parseLiteral(in.AsString(), true);
        if (r.err.empty()) {
          int bits = place.t->bits;
          uint64_t maxPos = (bits == 64 ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                                        : (uint64_t{1} << (bits - 1)) - 1);
          if (r.neg ? r.mag > maxPos + 1 : r.mag > maxPos) r.err = "parsing " + Quote(in.AsString()) + ": value out of range";
        }
        if (!r.err.empty()) return Errorf("cannot parse '%s' as int: %s", name, r.err);
        place.t->setInt(place.p, r.neg ? static_cast<int64_t>(0 - r.mag) : static_cast<int64_t>(r.mag));
        return {};
      }
      default: break;
    }
    return unconvertible(name, in, place);
  }

  Error decodeUint(const std::string& name, const Value& in, Place place) {
    switch (in.kind()) {
      case Value::Kind::Int:
        if (!s_.LooseTypes) break;
        if (in.AsInt() < 0) return outOfRange(name, in, place);
        return storeUnsigned(name, in, place, static_cast<uint64_t>(in.AsInt()));
      case Value::Kind::Uint: return storeUnsigned(name, in, place, in.AsUint());
      case Value::Kind::Float: {
        if (!s_.LooseTypes) break;
        auto parts = realParts(in.AsFloat());
        if (!parts || (parts->first && parts->second != 0)) return outOfRange(name, in, place);
        return storeUnsigned(name, in, place, parts->second);
      }
      case Value::Kind::String: {
        if (!s_.LooseTypes) break;
        // No sign is allowed here, so even "+5" or "-0" is a syntax error.
        auto r = parseLiteral(in.AsString(), false);
        if (r.err.empty()) {
          int bits = place.t->bits;
          uint64_t max = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
          if (r.mag > max) r.err = "parsing " + Quote(in.AsString()) + ": value out of range";
        }
        if (!r.err.empty()) return Errorf("cannot parse '%s' as int: %s", name, r.err);
        place.t->setUint(place.p, r.mag);
        return {};
      }
      default: break;
    }
    return unconvertible(name, in, place);
  }

  Error decodeFloat(const std::string& name, const Value& in, Place place) {
    switch (in.kind()) {
      case Value::Kind::Int:
        if (!s_.LooseTypes) break;
        place.t->setFloat(place.p, static_cast<double>(in.AsInt()));
        return {};
      case Value::Kind::Uint: place.t->setFloat(place.p, static_cast<double>(in.AsUint())); return {};
      case Value::Kind::Float: place.t->setFloat(place.p, in.AsFloat()); return {};
      case Value::Kind::String: {
        if (!s_.LooseTypes) break;
        std::string err;
        auto v = parseFloat(in.AsString(), place.t->bits, err);
        if (!v) return Errorf("cannot parse '%s' as int: %s", name, err);
        place.t->setFloat(place.p, *v);
        return {};
      }
      default: break;
    }
    return unconvertible(name, in, place);
  }

  Error decodeString(const std::string& name, const Value& in, Place place) {
    switch (in.kind()) {
      case Value::Kind::String: place.t->setString(place.p, std::string(in.AsString())); return {};
      case Value::Kind::Int:
      case Value::Kind::Uint:
        if (!s_.LooseTypes) break;
        place.t->setString(place.p, in.Text());
        return {};
      case Value::Kind::Float:
        if (!s_.LooseTypes) break;
        place.t->setString(place.p, floatText(in.AsFloat()));
        return {};
      default: break;
    }
    return unconvertible(name, in, place);
  }

  Error decodeSlice(const std::string& name, const Value& in, Place place, int depth) {
    // A string for a byte target is read as base64; a list for the same target falls through and
    // is filled element by element.
    if (in.kind() == Value::Kind::String && place.t->bytes) {
      // Standard base64 with padding; line breaks are skipped and the unused bits of the last group ignored.
      auto bytes = DecodeBase64(in.AsString(), Base64::Std, Base64Check::Lenient);
      if (!bytes.ok)
        return Errorf("try decode '%s' by base64 error: %w", name,
                      Error("illegal base64 data at input byte " + std::to_string(bytes.faultAt)));
      place.t->setBytes(place.p, std::move(bytes.bytes));
      return {};
    }
    if (in.kind() != Value::Kind::List) return Errorf("'%s' is not a slice", name);
    const auto& list = in.AsList();
    const TypeInfo* et = place.t->elem();
    auto fill = [&](void* elem, size_t i) -> Error {
      std::string path = Sprintf("%s[%d]", name, i);
      const Value& v = list[i];
      // decode would accept null silently, so it is settled here: null passes with LooseTypes or
      // for map and slice elements, and is an error for other elements.
      if (v.IsNull()) {
        if (s_.LooseTypes || et->kind == Kind::Map || et->kind == Kind::Slice) return {};
        return Errorf("'%s' can not be null", path);
      }
      return decode(path, v, Place{et, elem}, depth + 1);
    };
    return place.t->fillSlice(place.p, list.size(), FnRef<Error(void*, size_t)>(fill));
  }

  Error decodeMap(const std::string& name, const Value& in, Place place, int depth) {
    if (in.kind() != Value::Kind::Map) return Errorf("'%s' expected a map, got '%s'", name, in.KindWord());
    std::vector<Error> errs;
    const TypeInfo* kt = place.t->key();
    const TypeInfo* vt = place.t->elem();
    for (const auto& e : in.AsMap()) {
      std::string path = Sprintf("%s[%s]", name, e.key.Text());
      // The key is decoded first, and its error ends the entry before the value is looked at. A
      // null value is refused here because decode would report success and leave v as it was.
      auto dec = [&](void* k, void* v) -> Error {
        if (auto err = decode(path, e.key, Place{kt, k}, depth + 1)) return err;
        if (e.value.IsNull()) return Errorf("filed %s invalid", path);
        return decode(path, e.value, Place{vt, v}, depth + 1);
      };
      if (auto err = place.t->mapInsert(place.p, FnRef<Error(void*, void*)>(dec))) errs.push_back(err);
    }
    if (errs.empty()) return {};
    return joined(errs);
  }

  struct Pending {
    const FieldInfo* info;
    Place place;
    std::optional<std::string_view> tag;
  };

  // Works in three steps: flatten nested records into one field list, match each field to an entry
  // and decode it, then pass unmatched entries to the remain field. Errors are gathered
  // throughout, and fields that did decode stay written.
  Error decodeStruct(const std::string& name, const Value& in, Place place, int depth) {
    if (in.kind() != Value::Kind::Map) return Errorf("'%s' expected a map, got '%s'", name, in.KindWord());
    const auto& entries = in.AsMap();
    // Marks entries by index for the remain step. Matching does not consult it, so one entry can
    // fill two fields.
    std::vector<bool> used(entries.size(), false);
    std::vector<Error> errs;

    // Fields breadth first: direct fields of a record before those of its flattened records.
    std::vector<Pending> fields;
    std::optional<Place> remain;
    std::vector<Place> queue{place};
    for (size_t qi = 0; qi < queue.size(); ++qi) {
      // Copied, and the loop runs by index, because push_back below can move the queue's storage.
      Place rec = queue[qi];
      for (const auto& f : rec.t->fields()) {
        Place fp{f.type(), f.get(rec.p)};
        if (fp.t->kind == Kind::Ptr && fp.t->elem()->kind == Kind::Struct) {
          // Only a pointer already set is followed. A null embedded one keeps kind Ptr, so without
          // a squash tag it is not flattened; with one it ends in the error below.
          if (void* target = fp.t->deref(fp.p, false)) fp = Place{fp.t->elem(), target};
        }
        auto tag = lookupTag(f.tag, s_.TagKey);
        std::string_view mode;
        if (tag) {
          auto parts = splitComma(*tag);
          for (size_t i = 1; i < parts.size(); ++i) {
            if (parts[i] == "squash" || parts[i] == "remain") {
              mode = parts[i];
              break;
            }
          }
        }
        bool squash = (f.embedded && fp.t->kind == Kind::Struct) || mode == "squash";
        if (squash) {
          if (fp.t->kind != Kind::Struct) {
            errs.push_back(Errorf("%s: unsupported type for squash: %s", f.name, kindWord(fp.t)));
          } else {
            queue.push_back(fp);
          }
          continue;
        }
        if (mode == "remain") {
          // A later remain field replaces an earlier one. It stays out of fields, so it is never
          // reported as unset.
          remain = fp;
          continue;
        }
        fields.push_back(Pending{&f, fp, tag});
      }
    }

    std::set<std::string> unset;
    for (const auto& pf : fields) {
      std::string key(pf.info->name);
      bool optional = false;
      if (pf.tag) {
        auto parts = splitComma(*pf.tag);
        if (parts[0] == "-") continue;
        if (!parts[0].empty()) key = std::string(parts[0]);
        for (size_t i = 1; i < parts.size(); ++i)
          if (parts[i] == "omitempty") optional = true;
      }
      // The exact pass comes first, so key "port" picks an entry "port" even when "Port" stands
      // before it.
      std::optional<size_t> hit;
      for (size_t i = 0; i < entries.size(); ++i) {
        const auto& k = entries[i].key;
        if (k.kind() == Value::Kind::String && k.AsString() == key) {
          hit = i;
          break;
        }
      }
      if (!hit) {
        // The rewritten key is also what paths and the unset list show from here on.
        if (s_.KeyRewriter) key = s_.KeyRewriter->Replace(key);
        for (size_t i = 0; i < entries.size(); ++i) {
          const auto& k = entries[i].key;
          if (k.kind() != Value::Kind::String) continue;
          // With the default rewriter, LOG_LEVEL in the input becomes LOG-LEVEL and folds equal to
          // a field key log_level, itself rewritten to log-level.
          bool eq = s_.KeyRewriter ? equalFold(s_.KeyRewriter->Replace(k.AsString()), key) : equalFold(k.AsString(), key);
          if (eq) {
            hit = i;
            break;
          }
        }
      }
      if (!hit) {
        if (!optional) unset.insert(key);
        continue;
      }
      // Set before the null test, so a null entry counts as present: its field keeps its value,
      // and the entry does not reach remain.
      used[*hit] = true;
      const Value& v = entries[*hit].value;
      if (v.IsNull()) continue;
      std::string path = name.empty() ? key : name + "." + key;
      if (auto err = decode(path, v, pf.place, depth + 1)) errs.push_back(err);
    }

    // Runs after the field loop, once used is complete. With nothing left over, the remain target
    // is not touched.
    if (remain) {
      Value rest{Value::Map{}};
      for (size_t i = 0; i < entries.size(); ++i)
        if (!used[i]) rest.AsMap().push_back(entries[i]);
      if (!rest.AsMap().empty()) {
        if (auto err = decode(name, rest, *remain, depth + 1)) errs.push_back(err);
      }
    }
    if (!unset.empty()) {
      std::string names;
      for (const auto& n : unset) {
        if (!names.empty()) names += ", ";
        names += n;
      }
      errs.push_back(Errorf("'%s' has unset fields: %s", name, names));
    }
    if (errs.empty()) return {};
    return joined(errs);
  }

  const DecoderSettings& s_;
};

}  // namespace

// A null source succeeds and leaves dst unchanged. The empty root name makes paths begin with the
// first key, with no leading dot.
Error Decoder::decodeRoot(const Value& src, const TypeInfo* t, void* dst) const {
  if (!dst) return Error("decode must recive a ptr struct");
  Run r(settings_);
  return r.decode("", src, Place{t, dst}, 0);
}

}  // namespace korvel::structure
