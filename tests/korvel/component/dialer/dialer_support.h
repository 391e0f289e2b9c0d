// What several dialer tests share: address literals and the log lines the dialer publishes.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "korvel/common/base/addr.h"
#include "korvel/log/log.h"
#include "tests/support/log_lines.h"

namespace korvel::dialer::dialtest {

inline IP ip(const char* s) { return *IP::Parse(s); }

// The published log lines, collected while it lives. Lines are published after host redaction, so the
// lines asked for are redacted the same way.
class logLines {
 public:
  // Whether the line was published, waiting a few seconds for it.
  bool Has(const std::string& raw) { return lines_.WaitFor(exactly(raw), std::chrono::seconds(3)).has_value(); }

  // How often the line was published, once it was or after a second.
  int Count(const std::string& raw) {
    auto eq = exactly(raw);
    (void)lines_.WaitFor(eq, std::chrono::seconds(1));
    auto all = lines_.Lines();
    return static_cast<int>(std::count_if(all.begin(), all.end(), eq));
  }

  // Lines published so far that start with prefix, as given.
  int CountPrefix(std::string_view prefix) {
    auto all = lines_.Lines();
    return static_cast<int>(
        std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }

  // Lines with the prefix published before a marker logged now.
  int CountBefore(std::string_view prefix) {
    std::string marker = "health test marker " + std::to_string(++marks_);
    log::Infoln("%s", marker);
    EXPECT_TRUE(Has(marker));
    const std::string redacted = log::RedactHosts(std::string(prefix));
    auto all = lines_.Lines();
    auto end = std::find(all.begin(), all.end(), marker);
    return static_cast<int>(
        std::count_if(all.begin(), end, [&](const std::string& l) { return l.starts_with(redacted); }));
  }

 private:
  static std::function<bool(const std::string&)> exactly(const std::string& raw) {
    return [line = log::RedactHosts(raw)](const std::string& l) { return l == line; };
  }

  tarvolen::test::logLines lines_;
  int marks_ = 0;
};

}  // namespace korvel::dialer::dialtest
