// The kernel's published log lines, collected while it lives (geodata, MaxMind and updater tests).
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "korvel/log/log.h"

namespace geotest {

class LogLines {
 public:
  LogLines() : sub_(korvel::log::Subscribe()) {}
  ~LogLines() { korvel::log::UnSubscribe(sub_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // Waits up to 3 s for a line equal to raw (after host redaction, as published).
  bool Has(const std::string& raw) {
    std::string line = korvel::log::RedactHosts(raw);
    for (int i = 0; i < 300; ++i) {
      drain();
      if (std::find(lines_.begin(), lines_.end(), line) != lines_.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  int Count(const std::string& raw) {
    drain();
    std::string line = korvel::log::RedactHosts(raw);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }

 private:
  void drain() {
    while (auto e = sub_->TryRecv()) lines_.push_back(e->Payload);
  }
  korvel::log::Subscription sub_;
  std::vector<std::string> lines_;
};

}  // namespace geotest
