// Test helper shared by the suites that compare log and JSON texts holding wall-clock times.
#pragma once

#include <cctype>
#include <string>

namespace testsupport {

// Replaces every "2006-01-02T15:04:05[.frac](Z|+07:00)" time text by "<T>", or "<T.n>" with n fraction digits
// (std::regex trips g++ 12's sanitizer build).
inline std::string maskTimes(const std::string& s) {
  auto digits = [&](size_t i, size_t n) {
    if (i + n > s.size()) return false;
    for (size_t k = 0; k < n; ++k)
      if (!std::isdigit(static_cast<unsigned char>(s[i + k]))) return false;
    return true;
  };
  auto at = [&](size_t i, char c) { return i < s.size() && s[i] == c; };
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t j = i;
    bool ok = digits(j, 4) && at(j + 4, '-') && digits(j + 5, 2) && at(j + 7, '-') && digits(j + 8, 2) &&
              at(j + 10, 'T') && digits(j + 11, 2) && at(j + 13, ':') && digits(j + 14, 2) && at(j + 16, ':') &&
              digits(j + 17, 2);
    if (ok) {
      j += 19;
      std::string frac;
      if (at(j, '.')) {
        ++j;
        while (digits(j, 1)) frac += s[j++];
      }
      if (at(j, 'Z')) {
        ++j;
      } else if ((at(j, '+') || at(j, '-')) && digits(j + 1, 2) && at(j + 3, ':') && digits(j + 4, 2)) {
        j += 6;
      } else {
        ok = false;
      }
      if (ok) {
        out += "<T" + (frac.empty() ? std::string() : "." + std::to_string(frac.size())) + ">";
        i = j;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

}  // namespace testsupport
