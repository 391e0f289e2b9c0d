/*
 * Expands a format string from left to right: each verb other than %% takes the next argument,
 * renders it to a body by the argument's kind, and pads that body to the requested width. VFormat
 * and VErrorf share this one loop; VErrorf also passes a list that collects the errors printed
 * with %w and then wraps them under the finished text. A mistake in the format does not fail the
 * call but leaves a marker starting with "%!" in the output. Quote is used by %q and can also be
 * called directly.
 */
#include "korvel/common/base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace korvel {
namespace {

// What stands between '%' and the verb. -1 means that width or precision was not given, which
// differs from 0: "%.0f" prints no decimals, "%f" prints six.
struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1, prec = -1;
  char verb = 0;
};

// Width counts bytes, not characters, and a longer body is never cut. Left alignment wins over
// zero fill. Zeros go between the sign and the digits, so "-5" at width 5 with the zero flag
// becomes "-0005".
void pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  int fill = sp.width - static_cast<int>(body.size());
  if (fill <= 0) {
    out += body;
    return;
  }
  if (sp.minus) {
    out += body;
    out.append(static_cast<size_t>(fill), ' ');
  } else if (sp.zero && numeric) {
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(static_cast<size_t>(fill), '0');
    out += body.substr(sign);
  } else {
    out.append(static_cast<size_t>(fill), ' ');
    out += body;
  }
}

std::string uintText(uint64_t v, int base, bool upper) {
  char buf[72];
  // to_chars writes no terminating null, so the end of the text comes from r.ptr.
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  std::string s(buf, r.ptr);
  if (upper)
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string intText(const FmtArg& a, const Spec& sp, int base, bool upper) {
  bool neg = a.kind() == FmtArg::Kind::Int && a.i() < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude of 2^63
  // has no signed counterpart.
  uint64_t mag = a.kind() == FmtArg::Kind::Int ? (neg ? 0 - static_cast<uint64_t>(a.i()) : static_cast<uint64_t>(a.i()))
                                               : a.u();
  std::string digits = uintText(mag, base, upper);
  // Precision is a minimum digit count here and leaves the sign out: -7 with "%.3d" gives "-007".
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec)
    digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  std::string s;
  if (neg)
    s = "-";
  else if (sp.plus)
    s = "+";
  else if (sp.space)
    s = " ";
  if (sp.sharp && base == 16) s += upper ? "0X" : "0x";
  return s + digits;
}

std::string floatText(double v, const Spec& sp, char verb) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? (sp.plus ? "+Inf" : "+Inf") : "-Inf";
  char buf[512];
  std::to_chars_result r;
  if (verb == 'f' || verb == 'F') {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, sp.prec < 0 ? 6 : sp.prec);
  } else if (verb == 'e') {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, sp.prec < 0 ? 6 : sp.prec);
  } else if (sp.prec >= 0) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, sp.prec);
  } else {
    // Shortest form that reads back; exponent only for very large or small magnitudes.
    double a = std::fabs(v);
    // 1e20 is written out in full, while 1e21 and 0.00001 get an exponent. Zero is excluded by
    // hand because it is below the lower limit but should print as "0".
    if (a != 0 && (a < 1e-4 || a >= 1e21))
      r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    else
      r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  }
  std::string s(buf, r.ptr);
  if (sp.plus && v >= 0) s.insert(0, "+");
  return s;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8Len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; checking first keeps the loop below
  // within bounds.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Rejects code points written in more bytes than they need, those above 0x10FFFF, and
  // surrogates. For example, C0 80 decodes to 0, which fits in one byte, and ED A0 80 decodes to
  // 0xD800.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// The text of an argument without flags or precision, used by %v, %s and the markers. A char
// prints as its number, so 'A' gives "65", and an empty error gives "<nil>".
std::string plainText(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::Str:
      return std::string(a.str());
    case FmtArg::Kind::Int:
      return std::to_string(a.i());
    case FmtArg::Kind::Uint:
      return std::to_string(a.u());
    case FmtArg::Kind::Float:
      return floatText(a.f(), Spec{}, 'v');
    case FmtArg::Kind::Bool:
      return a.u() ? "true" : "false";
    case FmtArg::Kind::Char:
      return std::to_string(a.u());
    case FmtArg::Kind::Err:
      return *a.err() ? a.err()->Text() : "<nil>";
    case FmtArg::Kind::Custom:
      return a.Render();
  }
  return {};
}

std::string formatImpl(std::string_view fmt, std::initializer_list<FmtArg> args, std::vector<Error>* causes) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  auto it = args.begin();
  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    Spec sp;
    // Flags come in any order and end at the first other character. A leading 0 is therefore taken
    // as a flag before the width is read: "%08d" is the zero flag with width 8.
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '-')
        sp.minus = true;
      else if (f == '+')
        sp.plus = true;
      else if (f == '0')
        sp.zero = true;
      else if (f == ' ')
        sp.space = true;
      else if (f == '#')
        sp.sharp = true;
      else
        break;
    }
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') sp.width = (sp.width < 0 ? 0 : sp.width * 10) + (fmt[i++] - '0');
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      sp.prec = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') sp.prec = sp.prec * 10 + (fmt[i++] - '0');
    }
    // The format ended inside a verb, so "50%" gives "50%!(NOVERB)". Arguments still unused are
    // reported after the loop.
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = fmt[i++];
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    // Too few arguments: "%d" without one gives "%!d(MISSING)", and the rest of the format is
    // still processed.
    if (it == args.end()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = *it++;
    std::string body;
    bool numeric = false;
    switch (sp.verb) {
      case 'd':
        if (a.kind() == FmtArg::Kind::Int || a.kind() == FmtArg::Kind::Uint || a.kind() == FmtArg::Kind::Char) {
          body = intText(a, sp, 10, false);
          numeric = true;
        } else {
          // The argument is used up even though its kind does not fit, so later verbs stay matched
          // to theirs. A string "ab" gives "%!d(ab)".
          body = "%!d(" + plainText(a) + ")";
        }
        break;
      case 'x':
      case 'X':
        if (a.kind() == FmtArg::Kind::Int || a.kind() == FmtArg::Kind::Uint || a.kind() == FmtArg::Kind::Char) {
          body = intText(a, sp, 16, sp.verb == 'X');
          numeric = true;
        } else {
          // Other kinds are dumped as the bytes of their plain text, two digits each: "hi" becomes
          // "6869".
          std::string s = plainText(a);
          static const char* lo = "0123456789abcdef";
          static const char* up = "0123456789ABCDEF";
          const char* d = sp.verb == 'X' ? up : lo;
          for (unsigned char ch : s) {
            body += d[ch >> 4];
            body += d[ch & 15];
          }
        }
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'g':
        if (a.kind() == FmtArg::Kind::Float) {
          body = floatText(a.f(), sp, sp.verb);
        } else if (a.kind() == FmtArg::Kind::Int) {
          body = floatText(static_cast<double>(a.i()), sp, sp.verb);
        } else if (a.kind() == FmtArg::Kind::Uint) {
          body = floatText(static_cast<double>(a.u()), sp, sp.verb);
        } else {
          body = "%!" + std::string(1, sp.verb) + "(" + plainText(a) + ")";
        }
        numeric = true;
        break;
      case 'q':
        body = Quote(plainText(a));
        break;
      case 'w':
        // Copies the error into the list, because the argument only points to the caller's object.
        // Without a list, as in VFormat, %w just prints the text. An empty error is added too, and
        // Wrap drops it.
        if (a.kind() == FmtArg::Kind::Err && causes) causes->push_back(*a.err());
        body = plainText(a);
        break;
      case 'c':
        body = std::string(1, static_cast<char>(a.kind() == FmtArg::Kind::Int ? a.i() : static_cast<int64_t>(a.u())));
        break;
      default:  // s, v, t and anything else print the plain text
        body = plainText(a);
        // For %s the precision is a maximum length in bytes: "%.3s" of "hello" gives "hel". %v
        // ignores it.
        if (sp.prec >= 0 && (sp.verb == 's') && static_cast<int>(body.size()) > sp.prec) body.resize(static_cast<size_t>(sp.prec));
        numeric = a.kind() != FmtArg::Kind::Str && a.kind() != FmtArg::Kind::Custom && a.kind() != FmtArg::Kind::Err;
        break;
    }
    pad(out, body, sp, numeric);
  }
  // Leftover arguments are appended to the text, so one unused 7 adds "%!(EXTRA 7)".
  for (; it != args.end(); ++it) out += "%!(EXTRA " + plainText(*it) + ")";
  return out;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8Len(s, i);
      // Only the one bad byte is escaped, and decoding resumes at the next, so valid text after it
      // is still copied unchanged.
      if (n == 0) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string VFormat(std::string_view fmt, std::initializer_list<FmtArg> args) { return formatImpl(fmt, args, nullptr); }

Error VErrorf(std::string_view fmt, std::initializer_list<FmtArg> args) {
  std::vector<Error> causes;
  std::string text = formatImpl(fmt, args, &causes);
  return Error::Wrap(std::move(text), std::move(causes));
}

}  // namespace korvel
