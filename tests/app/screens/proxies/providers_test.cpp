// Providers: the items' texts, update-all with its failures, sync, and uploads that replace the provider's file
// only when it lies in the home directory, is UTF-8 and the core took it.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/screens/proxies/provider_actions.h"
#include "app/screens/proxies/providers_page_state.h"
#include "app/state/providers/families.h"
#include "platform/file_picker/file_picker.h"
#include "tests/app/screens/proxies/proxies_fixture.h"

namespace tarvolen::screens::proxies {
namespace {

using models::ExternalProvider;

// Checks provider lists, updates and uploads against a scripted core and a real temporary home
// directory. The fixture wires ProviderActions to that core, to a refresh counter and to the home
// path, and the tests drive it either directly or through ProvidersPageState. The core and the
// picker record what they were asked, so a test can prove that something was not sent as well as
// that it was. Page calls return before their work is done, so those tests wait for the finished
// signal or settle before checking.
ExternalProvider provider(std::string name, std::string type = "Proxy", std::string vehicle = "HTTP",
                          std::int64_t count = 0, std::optional<std::string> path = std::nullopt) {
  ExternalProvider p;
  p.name = std::move(name);
  p.type = std::move(type);
  p.vehicleType = std::move(vehicle);
  p.count = count;
  p.path = std::move(path);
  return p;
}

// A core whose updates answer after a per-provider wait with a scripted error text, and whose uploads are refused
// or accepted as scripted; the read-back entry carries a count of 7.
class ScriptedProviderCore final : public ProviderCoreCalls {
 public:
  // The count of 7 differs from the counts the tests put in the list, so a 7 in the state proves
  // that the entry was read back.
  QCoro::Task<std::optional<ExternalProvider>> getExternalProvider(std::string name) override {
    reads.push_back(name);
    auto p = provider(name);
    p.count = 7;
    co_return p;
  }
  QCoro::Task<std::string> updateExternalProvider(std::string name) override {
    QTimer timer;
    timer.setSingleShot(true);
    // Without a scripted wait the answer comes after 10 ms. The contains check keeps operator[]
    // from adding an entry of 0 for the name.
    timer.start(waits.contains(name) ? waits[name] : 10);
    co_await timer;
    // Noted after the wait and before the throw, so the list gives the order of completion and
    // includes updates that fail.
    finished.push_back(name);
    if (throwing.contains(name)) throw std::runtime_error("broken " + name);
    co_return errors.contains(name) ? errors[name] : std::string();
  }
  QCoro::Task<std::string> sideLoadExternalProvider(std::string name, std::string content) override {
    // Recorded before the answer, so a refused upload counts as sent. An empty refuse means the
    // core accepted it.
    sideLoads.emplace_back(name, content);
    co_return refuse;
  }
  std::map<std::string, int> waits;
  std::map<std::string, std::string> errors;
  std::set<std::string> throwing;
  std::vector<std::string> finished, reads;
  std::vector<std::pair<std::string, std::string>> sideLoads;
  std::string refuse;
};

// Hands back one scripted file and records where each pick started.
class ScriptedPicker final : public platform::FilePicker {
 public:
  // While picked is unset the answer is nullopt, as if the user had closed the dialog without
  // choosing.
  std::optional<QString> pickFile(const QString& startDir) override {
    starts << startDir;
    return picked;
  }
  std::optional<QString> pickImage(const QString&) override { return std::nullopt; }
  std::optional<QString> saveFile(const QString&, const QString&) override { return std::nullopt; }
  std::optional<QString> downloadsDir() override { return QStringLiteral("/downloads"); }
  std::optional<QString> picked;
  QStringList starts;
};

class ProvidersTest : public testing::ProxiesFixture {
 protected:
  void SetUp() override {
    ProxiesFixture::SetUp();
    ASSERT_TRUE(home.isValid());
    // ProviderActions works with this same core and calls back into refreshes. It is declared
    // after home, core and refreshes, so it is destroyed before them.
    providerActions = std::make_unique<ProviderActions>(*c, core, [this] { ++refreshes; }, home.path());
  }
  void providers(std::vector<ExternalProvider> list) {
    c->notifier(state::providersProvider)->setState(models::List<ExternalProvider>(std::move(list)));
  }
  template <class T>
  T run(QCoro::Task<T> task) {
    // waitFor spins the event loop until the task is done, which the timer in
    // updateExternalProvider needs in order to fire.
    return QCoro::waitFor(std::move(task));
  }
  void write(const QString& path, const QByteArray& bytes) {
    // Makes the parent folders first, as opening a file for writing does not create them. The file
    // is flushed and closed when f leaves scope, so a following read sees all the bytes.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  QByteArray read(const QString& path) {
    QFile f(path);
    // The marker text tells a file that does not exist from one that is empty.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
  }
  QStringList filesIn(const QString& dir) {
    // Hidden files are listed too, so a leftover temporary file with a leading dot would show up.
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
  }

  QTemporaryDir home;
  ScriptedProviderCore core;
  int refreshes = 0;
  std::unique_ptr<ProviderActions> providerActions;
};

TEST_F(ProvidersTest, ItemsShowTimeCountAndSyncOnlyWhereTheyApply) {
  const QDateTime now = QDateTime::fromString("2026-01-10T12:00:00Z", Qt::ISODate);
  auto updated = provider("http", "Proxy", "HTTP", 12);
  // Three hours are 10,800 seconds, which puts the update at 09:00 UTC. The fixed now is passed to
  // providerItems, so the text does not depend on when the test runs.
  updated.updateAt = models::DateTime::fromMilliseconds(now.addSecs(-3 * 3600).toMSecsSinceEpoch(), true);
  auto file = provider("file", "Proxy", "File", 0);
  file.updateAt = updated.updateAt;
  const auto never = provider("never", "Proxy", "HTTP", 5);
  const auto rule = provider("rules", "Rule", "HTTP", 3);
  const std::vector<ExternalProvider> all{updated, file, never, rule};
  // The type filter drops the rule provider and leaves three items in list order. The callback is
  // asked with a key made from the name, and it says yes to "provider_http" alone, so just the
  // first item is updating.
  const auto items = providerItems(all, "Proxy", [](const std::string& key) { return key == "provider_http"; }, now);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].infoLine, QStringLiteral("3 hours ago  ·  12 entries"));
  EXPECT_TRUE(items[0].canSync);
  EXPECT_TRUE(items[0].updating);
  EXPECT_EQ(items[1].infoLine, "3 hours ago");  // count 0: no count
  EXPECT_FALSE(items[1].canSync);               // "File": no Sync
  EXPECT_EQ(items[2].infoLine, "");              // never updated: no line
  // A null callback is accepted here.
  EXPECT_EQ(providerItems(all, "Rule", nullptr, now).size(), 1u);

  // The page: only rule providers give only that section; none gives no section at all.
  providers({rule});
  ProvidersPageState page(*c, providerActions.get());
  ASSERT_EQ(page.sections().size(), 1);
  EXPECT_EQ(page.sections()[0].toMap()["title"], "Rule providers");
  providers({});
  // Gives the page time to hear of the emptied list before its sections are read.
  settle();
  EXPECT_TRUE(page.sections().isEmpty());
}

TEST_F(ProvidersTest, UpdateAllReportsTheFailuresOnceAfterAllFinished) {
  // The waits differ from the list order on purpose: b ends after 5 ms, a after 30 and c after 60.
  core.waits = {{"a", 30}, {"b", 5}, {"c", 60}};
  core.errors = {{"b", "bad gateway"}};
  providers({provider("a"), provider("b"), provider("c")});
  ProvidersPageState page(*c, providerActions.get());
  QSignalSpy failures(&page, &ProvidersPageState::updateFailures);
  QSignalSpy finished(&page, &ProvidersPageState::finished);
  page.updateAll();
  page.updateAll();  // already running: nothing more
  // Read right after the call, without running the event loop, so the flag must be set before
  // updateAll returns.
  EXPECT_TRUE(c->read(state::isUpdatingProvider(providerTaskKey("a"))));
  ASSERT_TRUE(finished.wait(3000));
  // Updates run one after another would end as a, b, c. This order shows that they overlap, and
  // three entries show that the second updateAll started nothing.
  EXPECT_EQ(core.finished, (std::vector<std::string>{"b", "a", "c"}));
  // One signal carries the failures as a list of rows, here the single row for b. The count is
  // asserted first because the next line indexes into the spy.
  ASSERT_EQ(failures.count(), 1);
  const auto rows = failures[0][0].toList();
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows[0].toMap()["label"], "b");
  EXPECT_EQ(rows[0].toMap()["message"], "bad gateway");
  EXPECT_EQ(refreshes, 1);
  for (const char* n : {"a", "b", "c"}) EXPECT_FALSE(c->read(state::isUpdatingProvider(providerTaskKey(n)))) << n;
  // The successes were read back into the list; the failure kept its entry.
  EXPECT_EQ(core.reads, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(c->read(state::providersProvider)[0].count, 7);
  EXPECT_EQ(c->read(state::providersProvider)[1].count, 0);
}

TEST_F(ProvidersTest, AThrownUpdateEndsTheRunWithoutRefreshOrDialog) {
  core.throwing = {"a"};
  providers({provider("a"), provider("b")});
  // Caught inside a coroutine: QCoro's waitFor does not hand a thrown failure on.
  auto caught = [](ProviderActions* a) -> QCoro::Task<std::string> {
    // The failure is turned into a plain string for run to return. The provider actions come in as
    // a parameter, not a capture, so the coroutine frame does not depend on the lambda object.
    try {
      co_await a->updateAllProviders();
    } catch (const std::exception& e) {
      co_return std::string(e.what());
    }
    co_return std::string("no failure");
  };
  EXPECT_EQ(run(caught(providerActions.get())), "broken a");
  // Both are finished although a threw, so the run waits for b before it passes the failure on.
  EXPECT_EQ(core.finished.size(), 2u);
  EXPECT_EQ(refreshes, 0);
  // The flag must be cleared on the throwing path too, or the provider would stay marked as
  // updating.
  EXPECT_FALSE(c->read(state::isUpdatingProvider(providerTaskKey("a"))));
}

TEST_F(ProvidersTest, PathsMustStayInsideTheHome) {
  const QString h = home.path();
  QDir(h).mkpath("providers");
  QTemporaryDir outside;
  // The link lies in the home but leads out of it, so a path through it looks inside when judged
  // by its text alone.
  QFile::link(outside.path(), h + "/out");
  struct Case {
    QString path;
    bool inside;
  };
  // Relative paths are taken from the home. Folders that do not exist yet are allowed, as in
  // providers/new/b.yaml, but not below a link that leads out, as in out/sub/e.yaml. A line break
  // in the name is refused as well.
  for (const auto& [path, want] : std::vector<Case>{{h + "/providers/a.yaml", true},
                                                    {"providers/new/b.yaml", true},
                                                    {h + "/../x.yaml", false},
                                                    {"../x.yaml", false},
                                                    {outside.path() + "/c.yaml", false},
                                                    {h + "/out/d.yaml", false},
                                                    {"out/sub/e.yaml", false},
                                                    {h + "/bad\nname", false}})
    EXPECT_EQ(providerPathInside(path, h).has_value(), want) << path.toStdString();
}

TEST_F(ProvidersTest, UploadReplacesTheFileOnlyWhenTheCoreTookIt) {
  const QString path = home.path() + "/providers/list.yaml";
  write(path, "old");
  auto p = provider("list", "Proxy", "File", 1, path.toStdString());
  providers({p});

  core.refuse = "invalid proxies";
  EXPECT_EQ(run(providerActions->sideLoadProvider(p, "proxies: [broken")), "invalid proxies");
  EXPECT_EQ(read(path), "old");
  EXPECT_EQ(filesIn(home.path() + "/providers"), QStringList{"list.yaml"});  // nothing staged is left

  // The space after \xfe ends the escape, since b, a and d are hex digits and would be read as
  // part of it. The length of 6 counts the two bytes, the space and three letters.
  EXPECT_EQ(run(providerActions->sideLoadProvider(p, QByteArray("\xff\xfe bad", 6))),
            "The file is not valid UTF-8 text");
  EXPECT_EQ(read(path), "old");
  EXPECT_EQ(core.sideLoads.size(), 1u);  // nothing sent for the bytes that are not UTF-8

  core.refuse.clear();
  EXPECT_EQ(run(providerActions->sideLoadProvider(p, "proxies: []\n")), "");
  EXPECT_EQ(read(path), "proxies: []\n");
  EXPECT_EQ(core.sideLoads.back(), (std::pair<std::string, std::string>{"list", "proxies: []\n"}));
  EXPECT_EQ(filesIn(home.path() + "/providers"), QStringList{"list.yaml"});
  EXPECT_EQ(c->read(state::providersProvider)[0].count, 7);
  // Three uploads have run, one refused, one not UTF-8 and one accepted, so each of them asked for
  // a refresh whatever its outcome.
  EXPECT_EQ(refreshes, 3);

  // A provider whose file lies outside the home is refused and nothing is written or sent.
  QTemporaryDir outside;
  const QString away = outside.path() + "/list.yaml";
  write(away, "keep");
  auto stray = provider("stray", "Proxy", "File", 1, away.toStdString());
  // The count is taken just before the call, so the check below does not depend on how many
  // uploads came earlier.
  const auto sent = core.sideLoads.size();
  EXPECT_EQ(run(providerActions->sideLoadProvider(stray, "proxies: []\n")),
            "The provider's file lies outside the home directory");
  EXPECT_EQ(read(away), "keep");
  EXPECT_EQ(core.sideLoads.size(), sent);
}

TEST_F(ProvidersTest, PageUploadsAPickedFileAndSyncReportsItsError) {
  const QString path = home.path() + "/p.yaml";
  providers({provider("p", "Proxy", "HTTP", 1, path.toStdString())});
  ProvidersPageState page(*c, providerActions.get());
  QSignalSpy finished(&page, &ProvidersPageState::finished);
  QSignalSpy failed(&page, &ProvidersPageState::syncFailed);
  ScriptedPicker picker;
  page.setFilePicker(&picker);
  page.pickAndUpload("p");  // nothing picked
  settle();
  // The pick starts in the downloads folder that the picker names.
  EXPECT_EQ(picker.starts, QStringList{"/downloads"});
  // A cancelled pick is not a finished run, so no signal comes.
  EXPECT_EQ(finished.count(), 0);
  EXPECT_EQ(read(path), "<missing>");
  QTemporaryDir picks;
  write(picks.path() + "/pick.yaml", "proxies: []\n");
  picker.picked = picks.path() + "/pick.yaml";
  page.pickAndUpload("p");
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, 3000));
  // The file did not exist before, so an upload can also create it.
  EXPECT_EQ(read(path), "proxies: []\n");

  core.errors = {{"p", "timeout"}};
  page.sync("p");
  // The count is 2 because the upload above already gave one. The signal comes for a failed sync
  // too, in addition to syncFailed.
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 2; }, 3000));
  ASSERT_EQ(failed.count(), 1);
  EXPECT_EQ(failed[0][0].toString(), "timeout");
}

}  // namespace
}  // namespace tarvolen::screens::proxies
