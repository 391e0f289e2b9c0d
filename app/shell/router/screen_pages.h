// The pages the screen modules registered (generated from their tarvolen_add_screen lines).
#pragma once

#include <span>

namespace tarvolen::shell {

struct ScreenPage {
  const char* key;
  const char* url;
};

std::span<const ScreenPage> screenPages();

}  // namespace tarvolen::shell
