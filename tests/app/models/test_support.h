// Helpers of the model tests: readable failure output and a protector under a fresh key directory.
#pragma once

#include <gtest/gtest.h>
#include <filesystem>
#include <random>

#include "app/models/record.h"
#include "platform/secret/secret.h"

namespace tarvolen::models {
// gtest prints values through their text form.
template <Value T>
void PrintTo(const T& v, std::ostream* os) {
  *os << toString(v);
}
}  // namespace tarvolen::models

namespace tarvolen::models::testing {


class TempProtector {
 public:
  TempProtector()
      : dir_(std::filesystem::temp_directory_path() / ("tv-models-" + std::to_string(std::random_device{}()))) {
    auto p = secret::OpenUserProtector(dir_);
    if (!p) ADD_FAILURE() << p.error();
    protector_ = p ? std::move(*p) : nullptr;
  }
  ~TempProtector() { std::filesystem::remove_all(dir_); }
  const secret::Protector& operator*() const { return *protector_; }
  const secret::Protector* get() const { return protector_.get(); }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<secret::Protector> protector_;
};

}  // namespace tarvolen::models::testing
