// Any text as a transfer amount: an accepted amount is never negative, and comes only from a text of digits, sign,
// point and exponent; the invite code's link encoding keeps only unreserved bytes, "+" and "%XX".
#include <cstdint>

#include "app/account/screens/invite/invite_text.h"

using namespace tarvolen::account;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  if (const auto cents = parseTransferAmount(text)) {
    if (*cents < 0) __builtin_trap();
    for (const QChar c : text.trimmed()) {
      const char16_t u = c.unicode();
      if (!((u >= '0' && u <= '9') || u == '+' || u == '-' || u == '.' || u == 'e' || u == 'E')) __builtin_trap();
    }
  }
  for (const QChar c : encodeInviteCode(text)) {
    const char16_t u = c.unicode();
    const bool ok = (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '-' ||
                    u == '.' || u == '_' || u == '~' || u == '+' || u == '%';
    if (!ok) __builtin_trap();
  }
  return 0;
}
