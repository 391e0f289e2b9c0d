/*
 * Builds register links from invite codes, works out the commission pager, reads a typed amount as
 * cents and decides whether a withdrawal may start. The functions keep no state, so results depend
 * on the arguments alone and calls need no order. Amount text passes a strict grammar check first,
 * then number conversion, then range checks.
 */
#include "app/account/screens/invite/invite_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include <QByteArray>

namespace tarvolen::account {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// [+-] digits [. digits] | [+-] . digits, then an optional exponent: the whole text.
bool isDecimalNumber(const std::string& s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t intDigits = 0;
  while (i < n && isDigit(s[i])) ++i, ++intDigits;
  std::size_t fracDigits = 0;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && isDigit(s[i])) ++i, ++fracDigits;
  }
  // Refuses empty text, a lone sign and a lone ".", while "5." and ".5" pass. The amount parser
  // reads its first character only after this check.
  if (intDigits + fracDigits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < n && isDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == n;
}

}  // namespace

QString encodeInviteCode(const QString& code) {
  const QByteArray utf8 = code.toUtf8();
  QString out;
  out.reserve(utf8.size() * 3);
  static const char hex[] = "0123456789ABCDEF";
  for (const char ch : utf8) {
    // Bytes above 0x7F can be negative as plain char, and the shift below would then index outside
    // the hex table. "é" is C3 A9 in UTF-8 and becomes "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += QLatin1Char(static_cast<char>(c));
    } else if (c == ' ') {
      out += QLatin1Char('+');
    } else {
      out += QLatin1Char('%');
      out += QLatin1Char(hex[c >> 4]);
      out += QLatin1Char(hex[c & 0xF]);
    }
  }
  return out;
}

QString buildRegisterLink(const ServiceConfig& config, const QString& code) {
  const QString encoded = encodeInviteCode(code);
  // Nothing is put between link and code, so the configured link must already end where the code
  // belongs.
  if (!config.inviteLink.empty()) return QString::fromStdString(config.inviteLink) + encoded;
  const std::string& base = config.webBaseUrl.empty() ? config.apiBaseUrl : config.webBaseUrl;
  if (base.empty()) return {};
  return QString::fromStdString(base) + QStringLiteral("/#/register?code=") + encoded;
}

CommissionPager commissionPager(std::int64_t total, int current, int pageSize, int itemCount) {
  CommissionPager p;
  if (current < 1) current = 1;
  if (pageSize < 1) pageSize = 10;
  const bool full = itemCount >= pageSize;
  // Rounds up: 25 records at 10 per page give (25 + 9) / 10 = 3 pages. Without a positive total, a
  // full page is taken as a sign of another: 10 items on page 2 give a page count of 3.
  const std::int64_t pagesByTotal = total >= 1 ? (total + pageSize - 1) / pageSize : 0;
  if (total >= 1)
    p.pageCount = static_cast<int>(std::min<std::int64_t>(pagesByTotal, std::numeric_limits<int>::max()));
  else if (itemCount > 0)
    p.pageCount = full ? current + 1 : current;
  else
    p.pageCount = current;
  // Compares with the 64-bit count, not the one capped to int.
  p.hasNext = total > 0 ? current < pagesByTotal : full;
  p.hasPrevious = current >= 2;
  p.shown = current > 1 || p.hasNext;
  return p;
}

std::optional<std::int64_t> parseTransferAmount(const QString& text) {
  const std::string s = text.trimmed().toStdString();
  if (!isDecimalNumber(s)) return std::nullopt;
  // from_chars takes no leading "+".
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  double value = 0;
  const auto [end, ec] = std::from_chars(first, s.data() + s.size(), value);
  // Out of range: too large is not finite, too small is not above 0.
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (!std::isfinite(value) || !(value > 0)) return std::nullopt;
  // Rounding absorbs binary fractions that a plain cast would cut off; "1.5e2" gives 15000.
  const double cents = std::round(value * 100);
  // 2^63 is exact as a double; anything from there on has no int64 value.
  if (!std::isfinite(cents) || cents >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(cents);
}

// The one-cent test matters when the minimum is 0: an empty balance still keeps the button off.
bool canWithdraw(bool configLoaded, bool withdrawEnabled, std::int64_t minimumAmount, std::int64_t balance) {
  return configLoaded && withdrawEnabled && balance >= 1 && balance >= minimumAmount;
}

}  // namespace tarvolen::account
