// Any bytes as the preference file, read as a user's notice state: opening fails or the read gives a state; a value
// of another type, or a mute time beyond the date range, reads as absent (and is flagged), never as an error; every
// read id is a decimal text of the file, and the mute time is exactly the stored milliseconds.
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "app/account/session/notice_state.h"
#include "app/state/preferences/preference_store.h"

namespace ac = tarvolen::account;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static int argc = 1;
  static char name[] = "fuzz_notice_state";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  static QTemporaryDir dir;
  const std::string path = dir.path().toStdString() + "/shared_preferences.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  tarvolen::state::PreferenceStore store(path);
  if (!store.open()) return 0;
  const std::string key = "xboard_panel.test_a@b.test";
  const ac::StoredNoticeValues stored = ac::readStoredNoticeValues(store, key);
  const ac::NoticeState state = ac::noticeStateFromStored(stored);
  // A reference reading of the ids: whole decimal texts, no sign but "-", no blanks.
  std::set<std::int64_t> expected;
  if (stored.readIds)
    for (const auto& t : *stored.readIds) {
      if (t.empty() || t[0] == '+' || std::isspace(static_cast<unsigned char>(t[0]))) continue;
      char* end = nullptr;
      errno = 0;
      const long long v = std::strtoll(t.c_str(), &end, 10);
      if (errno == 0 && end == t.c_str() + t.size()) expected.insert(v);
    }
  if (expected != state.readIds) std::abort();
  if (state.popupMutedUntil) {
    if (!stored.mutedUntilMs || state.popupMutedUntil->toMSecsSinceEpoch() != *stored.mutedUntilMs) std::abort();
    if (*stored.mutedUntilMs > ac::kMaxNoticeMuteMs || *stored.mutedUntilMs < -ac::kMaxNoticeMuteMs) std::abort();
  } else if (stored.mutedUntilMs && !stored.unreadable) {
    std::abort();
  }
  return 0;
}
