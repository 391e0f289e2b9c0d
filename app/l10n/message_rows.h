// The rows of the generated message data: one per key, in code-point order of the keys.
#pragma once

namespace tarvolen::l10n {

inline constexpr int kTableLocaleCount = 4;  // en, ja, ru, zh_CN

struct MessageRow {
  const char16_t* key;
  int arity;
  bool plural;
  // Per locale; empty when the locale has no entry. Arguments are "{0}" and "{1}", plural forms are joined by "||".
  const char16_t* text[kTableLocaleCount];
};

extern const MessageRow kMessageRows[];
extern const int kMessageRowCount;

}  // namespace tarvolen::l10n
