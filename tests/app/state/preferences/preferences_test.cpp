#include <filesystem>
#include <fstream>
#include <sstream>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QCoro/QCoroTimer>
#include <QTimer>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <QThread>

#include "app/database/app_database.h"
#include "app/state/logger/app_logger.h"
#include "app/state/preferences/clear_data.h"
#include "app/state/preferences/legacy_migration.h"
#include "app/state/preferences/preferences_service.h"
#include "app/state/utils/clock.h"
#include "platform/secret/secret.h"
#include "tests/app/database/db_test_support.h"

namespace tarvolen::state {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using database::testing::await;
using database::testing::ensureApp;
using database::testing::sqliteCli;

// `jq -r <filter> <file>`, trimmed.
std::string jq(const std::string& file, const std::string& filter) {
  QProcess p;
  p.start("jq", {"-r", QString::fromStdString(filter), QString::fromStdString(file)});
  if (!p.waitForFinished(30000) || p.exitCode() != 0) return "<jq failed>";
  return p.readAllStandardOutput().trimmed().toStdString();
}

void writeText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class PreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApp();
    home_ = fs::path(dir_.path().toStdString()) / "home";
    fs::create_directories(home_);
    protector_ = std::move(*secret::OpenUserProtector(home_ / "key"));
    logger_.setConsole([this](const QString& line) { lines_.push_back(line.toStdString()); });
    service_ = std::make_unique<PreferencesService>(QString::fromStdString(home_.string()), *protector_, logger_,
                                                    clock_);
  }
  std::string file() const { return service_->getPreferencesFilePath().toStdString(); }
  bool logged(const std::string& line) const { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); }

  models::Config configWithPort(int port) {
    return models::Config{}.copyWith([&](models::Config& c) { c.patchVexloConfig.mixedPort = port; });
  }

  // The start-up's handling of migrated data: rows into the database, the settings saved.
  PreferencesService::OnMigrated importer() {
    return [this](database::MigrationData m) -> QCoro::Task<std::expected<models::Config, std::string>> {
      auto imported = co_await database::importMigrationData(db(), m.profiles.items(), m.scripts.items(),
                                                             m.rules.items(), m.links.items(),
                                                             std::vector<models::ProxyGroup>());
      if (!imported) co_return std::unexpected(std::string("import failed"));
      std::optional<json::value> root;
      if (m.configMap) {
        json::object o;
        for (const auto& [k, v] : *m.configMap) o[k] = v;
        root = json::value(std::move(o));
      }
      auto config = models::configFromJsonOrDefaults(root ? &*root : nullptr, *protector_);
      if (!config) co_return std::unexpected(config.error().text());
      auto saved = co_await service_->saveConfigToPreferences(*config);
      if (!saved) co_return std::unexpected(saved.error().text());
      co_return *config;
    };
  }
  database::AppDatabase& db() {
    if (!db_) db_ = std::make_unique<database::AppDatabase>(QString::fromStdString(home_.string()));
    return *db_;
  }

  QTemporaryDir dir_;
  fs::path home_;
  std::unique_ptr<secret::Protector> protector_;
  VirtualClock clock_;
  AppLogger logger_{&clock_};
  std::vector<std::string> lines_;
  std::unique_ptr<PreferencesService> service_;
  std::unique_ptr<database::AppDatabase> db_;
};

TEST_F(PreferencesTest, ListRootedFileIsSetAsideAndDefaultsLoad) {
  writeText(file(), "[1,2]");
  auto stored = service_->readConfigFromPreferences();
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);
  const std::string backup = file() + ".corrupt-" + std::to_string(clock_.now().toMSecsSinceEpoch()) + ".bak";
  EXPECT_EQ(readText(backup), "[1,2]");
  auto config = await(service_->loadOrMigrateConfig(std::nullopt, importer()));
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(*config, models::Config{});
  EXPECT_EQ(jq(file(), ".version"), "2");
  EXPECT_EQ(jq(file(), ".config == .[\"config.lastGood\"]"), "true");
}

TEST_F(PreferencesTest, SavesKeepThePreviousSettingsAsLastGood) {
  ASSERT_TRUE(await(service_->saveConfigToPreferences(configWithPort(1111))));
  EXPECT_EQ(jq(file(), ".config | fromjson | .patchVexloConfig.\"mixed-port\""), "1111");
  EXPECT_EQ(jq(file(), ".\"config.lastGood\" | fromjson | .patchVexloConfig.\"mixed-port\""), "1111");
  ASSERT_TRUE(await(service_->saveConfigToPreferences(configWithPort(2222))));
  EXPECT_EQ(jq(file(), ".config | fromjson | .patchVexloConfig.\"mixed-port\""), "2222");
  EXPECT_EQ(jq(file(), ".\"config.lastGood\" | fromjson | .patchVexloConfig.\"mixed-port\""), "1111");
}

TEST_F(PreferencesTest, DamagedConfigRecoversFromLastGoodOrFails) {
  const std::string good = json::serialize(models::configToJson(configWithPort(3333), *protector_));
  json::object root{{"config", "{not json"}, {"config.lastGood", good}, {"version", 2}};
  writeText(file(), json::serialize(root));
  auto stored = service_->readConfigFromPreferences();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(json::serialize(**stored), good);
  EXPECT_TRUE(logged("[APP] *** source=last_good"));
  // The next save keeps the recovered settings as the last-good copy.
  ASSERT_TRUE(await(service_->saveConfigToPreferences(configWithPort(4444))));
  EXPECT_EQ(jq(file(), ".\"config.lastGood\" | fromjson | .patchVexloConfig.\"mixed-port\""), "3333");

  for (auto [content, reason] : {std::pair{R"({"config":"{not json"})", "config_invalid"},
                                 {R"({"config.lastGood":"[]"})", "config_and_backup_invalid"},
                                 {R"({"config":7})", "config_invalid"}}) {
    PreferencesService fresh(QString::fromStdString(home_.string()), *protector_, logger_, clock_);
    writeText(file(), content);
    auto r = fresh.readConfigFromPreferences();
    ASSERT_FALSE(r) << content;
    EXPECT_EQ(r.error(), (StorageFailure{"read", reason}));
    auto saved = await(fresh.saveConfigToPreferences(models::Config{}));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().reason, reason);
    EXPECT_EQ(readText(file()), content);
  }
  EXPECT_EQ((StorageFailure{"read", "config_invalid"}).text(),
            "Local settings read failed (config_invalid). Existing settings were kept.");
}

TEST_F(PreferencesTest, WriteFailingBeforeRenameKeepsTheOldFile) {
  ASSERT_TRUE(await(service_->saveConfigToPreferences(configWithPort(1111))));
  const std::string before = readText(file());
  fs::create_directory(file() + ".tmp");  // the temporary file cannot be made
  auto saved = await(service_->saveConfigToPreferences(configWithPort(2222)));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), (StorageFailure{"write", "backup_not_saved"}));
  EXPECT_EQ(readText(file()), before);
  fs::remove(file() + ".tmp");
  auto again = service_->readConfigFromPreferences();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(json::serialize((**again).at("patchVexloConfig").at("mixed-port")), "1111");
}

TEST_F(PreferencesTest, VersionOfAnotherTypeFails) {
  writeText(file(), R"({"version":"2"})");
  EXPECT_EQ(service_->readStoredVersion().error(), (StorageFailure{"read", "version_invalid"}));
}

TEST_F(PreferencesTest, AFailedTaskDoesNotStopTheChain) {
  std::function<int(PreferenceStore&)> boom = [](PreferenceStore&) -> int { throw std::runtime_error("boom"); };
  std::function<int(PreferenceStore&)> set = [](PreferenceStore& s) { return s.setInt("n", 5) ? 5 : -1; };
  auto failing = service_->enqueuePreferencesTask(std::move(boom));
  auto next = service_->enqueuePreferencesTask(std::move(set));
  bool threw = false;
  auto catcher = [&]() -> QCoro::Task<void> {
    try {
      co_await std::move(failing);
    } catch (const std::runtime_error&) {
      threw = true;
    }
  };
  await(catcher());
  EXPECT_TRUE(threw);
  EXPECT_EQ(await(std::move(next)), std::optional(5));
}

TEST_F(PreferencesTest, TasksRunOffTheCallingThreadOneAfterAnotherInQueueOrder) {
  const QThread* ui = QThread::currentThread();
  std::vector<int> order;
  std::vector<const QThread*> threads;
  std::vector<QCoro::Task<std::optional<int>>> tasks;
  for (int i = 0; i < 5; ++i) {
    std::function<int(PreferenceStore&)> t = [&, i](PreferenceStore& s) {
      threads.push_back(QThread::currentThread());
      QThread::msleep(5 - i);  // a later task that is quicker still waits for the earlier one
      order.push_back(i);
      return s.setInt("n", i) ? i : -1;
    };
    tasks.push_back(service_->enqueuePreferencesTask(std::move(t)));
  }
  for (auto& t : tasks) await(std::move(t));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  for (const QThread* t : threads) EXPECT_NE(t, ui);
  ASSERT_TRUE(await(service_->saveConfigToPreferences(configWithPort(1212))));
  auto stored = service_->readConfigFromPreferences();
  ASSERT_TRUE(stored && *stored);
}

TEST_F(PreferencesTest, LastGoodNeverKeepsALegacyClearPassword) {
  json::object old = models::configToJson(models::Config{}, *protector_);
  old["davProps"] = json::object{{"uri", "https://dav.test"}, {"user", "u"}, {"password", "hunter2"},
                                 {"fileName", "b.zip"}};
  writeText(file(), json::serialize(json::object{{"config", json::serialize(old)}, {"version", 2}}));
  ASSERT_TRUE(await(service_->saveConfigToPreferences(models::Config{})));
  EXPECT_EQ(readText(file()).find("hunter2"), std::string::npos);
  EXPECT_EQ(jq(file(), ".\"config.lastGood\" | fromjson | .davProps.user"), "u");
}

TEST_F(PreferencesTest, APasswordThatNoLongerDecryptsIsLoggedAndKept) {
  // Saved under another key (a reinstalled key file): the box no longer opens with this one.
  auto other = std::move(*secret::OpenUserProtector(home_ / "other-key"));
  const models::Config saved = models::Config{}.copyWith([](models::Config& c) {
    c.davProps = models::DAVProps{.uri = "https://dav.test", .user = "u", .password = "dav-pass", .fileName = "b.zip"};
  });
  const std::string text = json::serialize(models::configToJson(saved, *other));
  writeText(file(), json::serialize(json::object{{"config", text}, {"config.lastGood", text}, {"version", 2}}));
  auto stored = service_->readConfigFromPreferences();
  ASSERT_TRUE(stored && *stored);
  auto config = await(service_->loadOrMigrateConfig(*stored, importer()));
  ASSERT_TRUE(config) << config.error().text();
  ASSERT_TRUE(config->davProps);
  EXPECT_EQ(config->davProps->password, std::string((**stored).at("davProps").at("password").as_string()));
  EXPECT_EQ(config->davProps->user, "u");
  const auto line = std::find_if(lines_.begin(), lines_.end(), [](const std::string& l) {
    return l.find("A stored password does not decrypt and is kept as stored: ") != std::string::npos;
  });
  EXPECT_NE(line, lines_.end());
  EXPECT_EQ(readText(file()).find("dav-pass"), std::string::npos);
}

// Version 0 data: text ids, the legacy kernel patch, a profile file under its old id.
const char* kLegacy = R"({
  "proxiesStyle": {"cardType": "expand"},
  "currentProfileId": "a",
  "scripts": [{"id": "s1", "label": "Script", "content": "function main(c){return c}"}],
  "rules": [{"id": "a", "value": "DOMAIN,example.com,DIRECT"}],
  "profiles": [{"id": "a", "label": "Home", "autoUpdateDuration": 86400000000, "overwrite": {"type": "script",
                 "scriptOverwrite": {"scriptId": "s1"}}},
               {"id": "../x", "label": "Escape", "autoUpdateDuration": 0},
               {"id": 5, "label": "Skipped"}]
})";

TEST_F(PreferencesTest, LegacyDataIsMigratedOnce) {
  writeText(home_ / "profiles" / "a.yaml", "proxies: []\n");
  writeText(home_ / "x.yaml", "outside\n");
  json::object root{{"config", kLegacy}, {"vexlo_config", R"({"mixed-port": 7999})"}};
  writeText(file(), json::serialize(root));

  auto stored = service_->readConfigFromPreferences();
  ASSERT_TRUE(stored && *stored);
  auto config = await(service_->loadOrMigrateConfig(*stored, importer()));
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->patchVexloConfig.mixedPort, 7999);
  ASSERT_TRUE(config->currentProfileId);
  const std::string id = std::to_string(*config->currentProfileId);

  const QString dbFile = QString::fromStdString((home_ / "database.sqlite").string());
  EXPECT_EQ(sqliteCli(dbFile, "SELECT label FROM profiles ORDER BY label"), "Escape\nHome");
  EXPECT_EQ(sqliteCli(dbFile, "SELECT label FROM scripts"), "Script");
  EXPECT_EQ(sqliteCli(dbFile, "SELECT id FROM rules"), id);  // the rule shares the profile's old id
  const std::string scriptId = sqliteCli(dbFile, "SELECT id FROM scripts");
  EXPECT_EQ(sqliteCli(dbFile, "SELECT script_id FROM profiles WHERE label='Home'"), scriptId);
  EXPECT_EQ(readText(home_ / "scripts" / (scriptId + ".js")), "function main(c){return c}");
  EXPECT_EQ(readText(home_ / "profiles" / (id + ".yaml")), "proxies: []\n");
  EXPECT_TRUE(fs::exists(home_ / "profiles" / "a.yaml"));
  // "../x" names no file: nothing copied out of or into the folder.
  std::size_t yamls = 0;
  for (auto& e : fs::directory_iterator(home_ / "profiles")) yamls += e.path().extension() == ".yaml";
  EXPECT_EQ(yamls, 2u);
  EXPECT_EQ(readText(home_ / "x.yaml"), "outside\n");

  EXPECT_EQ(jq(file(), ".version"), "2");
  EXPECT_EQ(jq(file(), "has(\"vexlo_config\")"), "false");

  // A second start reads version 2 data and converts nothing again.
  PreferencesService second(QString::fromStdString(home_.string()), *protector_, logger_, clock_);
  bool migrated = false;
  auto again = await(second.loadOrMigrateConfig(
      *second.readConfigFromPreferences(),
      [&](database::MigrationData) -> QCoro::Task<std::expected<models::Config, std::string>> {
        migrated = true;
        co_return models::Config{};
      }));
  ASSERT_TRUE(again);
  EXPECT_FALSE(migrated);
  EXPECT_EQ(*again, *config);
}

TEST_F(PreferencesTest, StartFailsOnANonTextRuleIdOrDamagedCurrentData) {
  json::object legacy = json::parse(kLegacy).as_object();
  legacy["rules"] = json::array{json::object{{"id", 3}, {"value", "MATCH,DIRECT"}}};
  writeText(file(), json::serialize(json::object{{"config", json::serialize(legacy)}}));
  auto failed = await(service_->loadOrMigrateConfig(*service_->readConfigFromPreferences(), importer()));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("rule id is not text"), std::string::npos);

  PreferencesService damaged(QString::fromStdString(home_.string()), *protector_, logger_, clock_);
  writeText(file(), R"({"config":"{\"overrideDns\":\"yes\"}","version":2})");
  auto r = await(damaged.loadOrMigrateConfig(*damaged.readConfigFromPreferences(), importer()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kDamagedDataText);
}

TEST(PlainFileName, RefusesNamesThatLeaveTheFolder) {
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b"}) EXPECT_FALSE(isPlainFileName(bad)) << bad;
  for (const char* good : {"a", "abc.def", "..a"}) EXPECT_TRUE(isPlainFileName(good)) << good;
}

}  // namespace
}  // namespace tarvolen::state

namespace tarvolen::state {
namespace {

// Runs `task` on the UI loop for at most 10 s: a clearing that waits for something that never comes fails the
// test instead of hanging it.
bool finishes(QCoro::Task<void> task) {
  bool done = false;
  auto run = [](QCoro::Task<void> t, bool& d) -> QCoro::Task<void> {
    co_await std::move(t);
    d = true;
  }(std::move(task), done);
  return database::testing::waitUntil([&] { return done; });
}

TEST_F(PreferencesTest, ClearDataEmptiesTheStoreDeletesTheDatabaseAndEveryProfileEntryThenQuits) {
  ASSERT_TRUE(await(service_->saveConfigToPreferences(configWithPort(4444))));
  // The database is open with a row, so its closing has queued work to finish.
  models::Profile p;
  p.id = 1;
  p.label = "one";
  ASSERT_TRUE(await(database::importMigrationData(db(), {p}, {}, {}, {}, {})));
  ASSERT_TRUE(fs::exists(home_ / "database.sqlite"));
  writeText(home_ / "profiles" / "1.yaml", "a");
  writeText(home_ / "profiles" / "providers" / "p.yaml", "b");
  const fs::path outside = fs::path(dir_.path().toStdString()) / "outside";
  writeText(outside / "keep.txt", "c");
  fs::create_directory_symlink(outside, home_ / "profiles" / "link");

  std::vector<std::string> asked;
  int exits = 0;
  ClearDataSteps steps;
  steps.closeDatabase = [this]() -> QCoro::Task<void> { co_await db().closeDatabase(); };
  steps.deleteFile = [&](QString path) -> QCoro::Task<std::string> {
    asked.push_back(path.toStdString());
    co_return std::string("remove failed");  // an error text is ignored
  };
  steps.exitWithoutSave = [&] { ++exits; };
  ASSERT_TRUE(finishes(clearAllData(*service_, logger_, steps)));

  EXPECT_EQ(jq(file(), "length"), "0");
  EXPECT_FALSE(fs::exists(home_ / "database.sqlite"));
  std::sort(asked.begin(), asked.end());
  const std::string profiles = (home_ / "profiles").string();
  EXPECT_EQ(asked, (std::vector<std::string>{profiles + "/1.yaml", profiles + "/link", profiles + "/providers",
                                             profiles + "/providers/p.yaml"}));
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(logged("[APP] clear preferences"));
}

TEST_F(PreferencesTest, ClearDataRunsEveryStepPastAFailedOrUnansweredDeleteAndNeverListsThroughALinkedFolder) {
  const fs::path outside = fs::path(dir_.path().toStdString()) / "outside";
  writeText(outside / "a.yaml", "x");
  fs::create_directory_symlink(outside, home_ / "profiles");
  EXPECT_TRUE(listProfileEntries(QString::fromStdString(home_.string())).empty());
  fs::remove(home_ / "profiles");
  for (const char* name : {"1.yaml", "2.yaml", "3.yaml"}) writeText(home_ / "profiles" / name, "a");
  ASSERT_TRUE(await(service_->saveConfigToPreferences(configWithPort(4444))));

  std::vector<std::string> asked;
  int exits = 0, late = 0;
  ClearDataSteps steps;
  steps.deleteTimeout = std::chrono::milliseconds(100);
  steps.deleteFile = [&](QString path) -> QCoro::Task<std::string> {
    const std::string name = fs::path(path.toStdString()).filename().string();
    asked.push_back(name);
    if (name == "1.yaml") throw std::runtime_error("pipe closed");
    if (name == "2.yaml") {  // a core that does not answer within the limit
      QTimer wait;
      wait.setSingleShot(true);
      wait.start(1500);
      co_await wait;
      ++late;
    }
    co_return std::string();
  };
  steps.exitWithoutSave = [&] { ++exits; };
  ASSERT_TRUE(finishes(clearAllData(*service_, logger_, steps)));

  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"1.yaml", "2.yaml", "3.yaml"}));
  EXPECT_EQ(jq(file(), "length"), "0");
  EXPECT_EQ(exits, 1);
  const std::string profiles = (home_ / "profiles").string();
  EXPECT_TRUE(logged("[APP] clear data: delete of " + profiles + "/1.yaml failed: pipe closed"));
  EXPECT_TRUE(logged("[APP] clear data: no answer to the delete of " + profiles + "/2.yaml"));
  EXPECT_TRUE(fs::exists(outside / "a.yaml"));
  // The unanswered delete ends before the test does.
  ASSERT_TRUE(database::testing::waitUntil([&] { return late == 1; }));
}

}  // namespace
}  // namespace tarvolen::state
