// Any bytes as the preference file: the file check leaves an object file in place or sets it aside (nothing is
// lost), the store then opens, and the settings read and loadOrMigrateConfig end in a Config or a failure. A
// migration the bytes ask for runs against the fuzzer's own home; its rows are not imported.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTemporaryDir>
#include <boost/json/parse.hpp>

#include "app/database/bulk_import.h"
#include "app/state/logger/app_logger.h"
#include "app/state/preferences/preferences_service.h"
#include "app/state/utils/clock.h"
#include "platform/secret/secret.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvolen;

struct World {
  int argc = 1;
  char name[8] = "fuzz";
  char* argv[2] = {name, nullptr};
  QCoreApplication app{argc, argv};
  QTemporaryDir dir;
  fs::path home = fs::path(dir.path().toStdString()) / "home";
  std::unique_ptr<secret::Protector> protector;
  state::VirtualClock clock;
  state::AppLogger logger{&clock};
  World() {
    fs::create_directories(home);
    protector = std::move(*secret::OpenUserProtector(fs::path(dir.path().toStdString()) / "key"));
    logger.setConsole([](const QString&) {});
  }
};

World& world() {
  static World w;
  return w;
}

bool isObjectText(const std::string& text) {
  boost::json::error_code ec;
  auto v = boost::json::parse(text, ec);
  return !ec && v.is_object();
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

QCoro::Task<void> load(state::PreferencesService& service, bool& done) {
  auto stored = service.readConfigFromPreferences();
  if (stored) {
    state::PreferencesService::OnMigrated onMigrated =
        [](database::MigrationData) -> QCoro::Task<std::expected<models::Config, std::string>> {
      co_return models::Config{};
    };
    auto config = co_await service.loadOrMigrateConfig(std::move(*stored), onMigrated);
    (void)config;
  }
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  std::error_code ec;
  fs::remove_all(w.home, ec);
  fs::create_directories(w.home);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const fs::path file = w.home / "shared_preferences.json";
  std::ofstream(file, std::ios::binary) << bytes;

  state::PreferencesService service(QString::fromStdString(w.home.string()), *w.protector, w.logger, w.clock);
  service.ensurePreferencesFileChecked();
  // The check keeps an object file as it is, else moves it aside whole.
  if (isObjectText(bytes)) {
    if (!fs::exists(file) || readAll(file) != bytes) __builtin_trap();
  } else {
    if (fs::exists(file)) __builtin_trap();
    bool kept = false;
    for (const auto& e : fs::directory_iterator(w.home))
      if (e.path().filename().string().starts_with("shared_preferences.json.corrupt-")) kept = readAll(e.path()) == bytes;
    if (!kept) __builtin_trap();
  }
  if (!service.canOpenPreferences()) __builtin_trap();

  bool done = false;
  auto task = load(service, done);
  // The conversion of older data runs on a worker thread: real time passes, bounded below the run's time-out.
  QElapsedTimer waited;
  waited.start();
  while (!done && waited.elapsed() < 8000) {
    QCoreApplication::processEvents();
    if (!done) QThread::msleep(1);
  }
  if (!done) __builtin_trap();
  return 0;
}
