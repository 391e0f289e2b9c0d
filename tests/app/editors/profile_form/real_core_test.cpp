// The profile form's content and the override scripts against the real core: the core checks an upload and the
// editor's text (its answer shown, nothing left in the temporary folder), and a script chosen for the current
// profile reaches the kernel: MATCH,REJECT stops curl through the mixed port, standard mode lets it through, and a
// saved new text of the used script is applied again.
#include <chrono>
#include <memory>
#include <optional>

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <QRegularExpression>

#include "app/editors/profile_form/profile_form_editing.h"
#include "app/editors/scripts/script_editing.h"
#include "app/editors/scripts/scripts_page_state.h"
#include "app/profiles/subscription/profile_actions.h"
#include "app/profiles/subscription/profile_files.h"
#include "app/screens/profiles/profile_form_state.h"
#include "app/state/providers/families.h"
#include "platform/file_picker/file_picker.h"
#include "tests/app/core_link/actions/real_core_fixture.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/ports.h"

namespace tarvolen::state::testing {
namespace {

using namespace std::chrono_literals;
using editors::ProfileContentEditor;
using models::OverwriteType;
using models::Profile;

// Hands out `path` as the picked file; a test may change it between two uploads.
class OnePicker final : public platform::FilePicker {
 public:
  std::optional<QString> pickFile(const QString&) override { return path; }
  std::optional<QString> pickImage(const QString&) override { return std::nullopt; }
  std::optional<QString> saveFile(const QString&, const QString&) override { return std::nullopt; }
  std::optional<QString> downloadsDir() override { return QStringLiteral("/tmp"); }
  std::optional<QString> path;
};

// The form and script operations over the running core: `start` builds them after the core is up,
// and a test then creates the form or the scripts page on top. What the dialogs are asked and told
// collects in `asked_`, `tips_` and `shown_`.
class EditingRealCore : public RealCoreFixture {
 protected:
  void SetUp() override {
    ensureApp();
    setUpCoreLink(QStringLiteral("\\\\.\\pipe\\tarvolenCore_editing"));
  }
  void TearDown() override {
    // The page points to `scripts_` and the form to `editing_`, so both go before those. The core
    // is stopped next, and the link it used is released at the end.
    page_.reset();
    form_.reset();
    scripts_.reset();
    editing_.reset();
    stopCore();
    actions_.reset();
    releaseCoreLink();
  }

  // The container with profile `id` current and the core up; the operations over this test's core client.
  void start(std::int64_t id, int mixed, int dns, std::string url) {
    makeContainer(loopbackConfig(id, mixed, dns), id);
    // The profile is copied, given its URL and auto update, and put back, so later reads go
    // through the same provider the app uses.
    Profile p = *container_->read(currentProfileProvider);
    p.url = std::move(url);
    p.autoUpdate = true;
    container_->notifier(profilesProvider)->putProfile(p);
    auto init = container_->notifier(coreActionProvider)->initCoreQueued();
    ASSERT_TRUE(waitUntil([&] { return init.isReady(); }, 60000ms)) << trace();
    ASSERT_NO_THROW(run(init)) << trace();
    // Checks go to the real core through `client_`. The null pointer stands in the subscription
    // service's place, as these tests download nothing.
    content_.emplace(::tarvolen::profiles::ProfileContentServices{
        [this] { return home_; }, [this](QString path) { return client_->validateConfig(path); }, nullptr, &clock_});
    files_.emplace(picker_);
    ::tarvolen::profiles::ProfileActionServices s;
    s.content = &*content_;
    s.files = &*files_;
    s.clock = &clock_;
    actions_ = std::make_unique<::tarvolen::profiles::ProfileActions>(*container_, s);
    editors::ProfileFormServices f;
    // Notes the question as "title|message" and refuses.
    f.confirm = [this](QString title, QString message) -> QCoro::Task<bool> {
      asked_.push_back(title + "|" + message);
      co_return false;
    };
    f.showTip = [this](QString message) -> QCoro::Task<void> {
      tips_.push_back(message);
      co_return;
    };
    f.showNotice = [this](QString t) { shown_.push_back(t); };
    // Exceptions are not caught here, so a failure reaches the test with its own message.
    f.runWithErrorReport = [](std::function<QCoro::Task<void>()> action, bool) -> QCoro::Task<bool> {
      co_await action();
      co_return true;
    };
    f.pushPage = [this](QUrl, QVariantMap props) -> QCoro::Task<std::optional<QVariant>> {
      auto* h = qobject_cast<ProfileContentEditor*>(props.value("handler").value<QObject*>());
      EXPECT_TRUE(h);
      // Without a session the page closes at once, as if the user had left it.
      if (h && session_) co_await session_(*h);
      co_return std::nullopt;
    };
    editing_ = std::make_unique<editors::ProfileFormEditing>(*container_, *actions_, *content_, &*files_, clock_, f);
  }
  // The marker keeps a file that is not there apart from an empty one.
  QByteArray fileOf(std::int64_t id) {
    QFile f(::tarvolen::profiles::profileFilePath(home_, id));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
  }
  // An unknown id gives a default profile, not an error.
  Profile profile(std::int64_t id) {
    for (const auto& p : container_->read(profilesProvider))
      if (p.id == id) return p;
    return {};
  }
  // The file is closed as the function returns, so its bytes are on disk before the path is used.
  QString write(const QString& name, const QByteArray& bytes) {
    const QString path = QDir(dir_.path()).filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
  }
  QStringList tempFiles() { return QDir(QDir(home_).filePath("temp")).entryList(QDir::Files); }
  QByteArray configYaml() {
    QFile f(QDir(home_).filePath("config.yaml"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

  // Declared ahead of their users, so they are also destroyed after them.
  std::optional<::tarvolen::profiles::ProfileContent> content_;
  OnePicker picker_;
  std::optional<::tarvolen::profiles::FilePickerService> files_;
  std::unique_ptr<::tarvolen::profiles::ProfileActions> actions_;
  std::unique_ptr<editors::ProfileFormEditing> editing_;
  std::unique_ptr<screens::profiles::ProfileFormState> form_;
  std::unique_ptr<editors::ScriptEditing> scripts_;
  std::unique_ptr<editors::ScriptsPageState> page_;
  std::function<QCoro::Task<void>(ProfileContentEditor&)> session_;
  std::vector<QString> asked_, tips_, shown_;
};

constexpr const char* kGood = "proxies: []\nrules:\n  - MATCH,DIRECT\n";
// The bracket opens a list that is not closed, so the core cannot read this as YAML.
constexpr const char* kBroken = "rules: [\n  - MATCH,DIRECT\n";

TEST_F(EditingRealCore, TheCoreChecksUploadsAndEditedText) {
  const int mixed = testsupport::lowFreePort(), dns = testsupport::lowFreePort();
  ASSERT_TRUE(mixed && dns);
  const std::int64_t id = 4101;
  // Names under .invalid do not resolve, so an accidental download of this URL could not succeed.
  start(id, mixed, dns, "https://subscription.invalid/sub");
  // An ASSERT that fails inside `start` ends only `start`; this line ends the test too.
  ASSERT_FALSE(HasFatalFailure());

  // A good upload on a URL profile with auto update: asked, refused, auto update kept and the file stored.
  form_ = std::make_unique<screens::profiles::ProfileFormState>(*container_, editing_.get(), &clock_, [] {});
  form_->setProfileId(id);
  ASSERT_TRUE(waitUntil([&] { return form_->hasFileInfo(); }));
  QSignalSpy closed(form_.get(), &screens::profiles::ProfileFormState::closeRequested);
  picker_.path = write("good.yaml", kGood);
  form_->upload();
  ASSERT_TRUE(waitUntil([&] { return form_->hasPendingContent(); }));
  form_->save();
  ASSERT_TRUE(waitUntil([&] { return closed.count() == 1; }, 20000ms)) << trace();
  // One question, answered "no". The refusal concerns auto update alone, so the save goes on and
  // stores the file.
  EXPECT_EQ(asked_, std::vector<QString>{"tip|The profile has been modified. Do you want to disable auto update?"});
  EXPECT_EQ(fileOf(id), QByteArray(kGood));
  EXPECT_TRUE(profile(id).autoUpdate);
  EXPECT_TRUE(profile(id).lastUpdateDate.has_value());

  // A file the core refuses: its text in a tip, profile and file as they were, the form open.
  const Profile before = profile(id);
  form_ = std::make_unique<screens::profiles::ProfileFormState>(*container_, editing_.get(), &clock_, [] {});
  form_->setProfileId(id);
  ASSERT_TRUE(waitUntil([&] { return form_->hasFileInfo(); }));
  // The first form is gone, so its spy can report nothing more; the new form gets its own.
  QSignalSpy closedAgain(form_.get(), &screens::profiles::ProfileFormState::closeRequested);
  picker_.path = write("broken.yaml", kBroken);
  // A changed name goes along with the broken file, to show that a refused save stores none of the
  // form's fields.
  form_->setName("renamed");
  form_->upload();
  ASSERT_TRUE(waitUntil([&] { return form_->hasPendingContent(); }));
  form_->save();
  // The tip marks the end of the check. Draining the events afterwards lets a close that should
  // not happen be counted.
  ASSERT_TRUE(waitUntil([&] { return !tips_.empty(); }, 20000ms)) << trace();
  EXPECT_FALSE(tips_[0].isEmpty());
  drainEvents();
  EXPECT_EQ(closedAgain.count(), 0);
  EXPECT_EQ(fileOf(id), QByteArray(kGood));
  // As stored: the table keeps whole seconds.
  auto asStored = [](const Profile& p) {
    return QString::fromStdString(boost::json::serialize(models::toJson(p)))
        .replace(QRegularExpression(R"(\.\d{3}")"), "\"")
        .toStdString();
  };
  EXPECT_EQ(asStored(profile(id)), asStored(before));
  EXPECT_TRUE(shown_.empty());

  // The YAML editor: a broken text shows the core's answer and stays; a good one closes with it.
  tips_.clear();
  session_ = [&](ProfileContentEditor& h) -> QCoro::Task<void> {
    QSignalSpy editorClosed(&h, &editors::CodeEditorHandler::closeRequested);
    co_await h.submitEditedProfileText(QString::fromUtf8(kBroken));
    EXPECT_EQ(editorClosed.count(), 0);
    EXPECT_EQ(tips_.size(), 1u);
    co_await h.submitEditedProfileText(QStringLiteral("proxies: []\nrules:\n  - MATCH,REJECT\n"));
    EXPECT_EQ(editorClosed.count(), 1);
  };
  auto edit = editing_->editProfileContent(profile(id), std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return edit.isReady(); }, 20000ms)) << trace();
  // This text differs from the stored file, which still holds MATCH,DIRECT, so it must have come
  // from the editor.
  EXPECT_EQ(QCoro::waitFor(std::move(edit)), std::optional<QString>("proxies: []\nrules:\n  - MATCH,REJECT\n"));
  ASSERT_EQ(tips_.size(), 1u);
  EXPECT_FALSE(tips_[0].isEmpty());
  EXPECT_TRUE(tempFiles().isEmpty()) << tempFiles().join(",").toStdString();
}

TEST_F(EditingRealCore, AChosenScriptReachesTheKernel) {
  const QString www = QDir(dir_.path()).filePath(QStringLiteral("www"));
  tarvolen::testing::LoopbackPeer web;
  ASSERT_TRUE(tarvolen::testing::startOrigin(web, www)) << "python3 http.server did not start";
  const int mixed = testsupport::lowFreePort(), dns = testsupport::lowFreePort();
  ASSERT_TRUE(mixed && dns);
  const std::int64_t id = 4102;
  // Written before `start`, so the first set-up has rules that let curl through.
  ASSERT_TRUE(::tarvolen::profiles::writeBytesToFile(::tarvolen::profiles::profileFilePath(home_, id), kGood));
  start(id, mixed, dns, "");
  ASSERT_FALSE(HasFatalFailure());
  container_->notifier(initProvider)->setState(true);
  auto on = container_->notifier(setupActionProvider)->updateRunStatus(true, true);
  ASSERT_TRUE(waitUntil([&] { return on.isReady(); }, 30000ms)) << trace();
  ASSERT_NO_THROW(run(on)) << trace();
  ASSERT_TRUE(waitUntil([&] { return accepts(mixed); }, 10000ms)) << trace();
  const std::string proxy = "socks5h://127.0.0.1:" + std::to_string(mixed);
  // The starting point: the page is reachable before a script is chosen, so a later empty answer
  // is the script's doing.
  ASSERT_EQ(curlPage(proxy, web.port, 10), "origin page\n") << trace();

  editors::ScriptEditingServices s;
  s.confirm = [](QString, QString) -> QCoro::Task<bool> { co_return true; };
  s.showNotice = [this](QString t) { shown_.push_back(t); };
  scripts_ = std::make_unique<editors::ScriptEditing>(*container_, clock_, s);
  models::Script script = scripts_->newScript("reject all");
  // The script throws away the profile's rules and puts a single REJECT in their place.
  script = scripts_->writeScriptText(
      script, "const main = (config) => {\n  config.rules = [\"MATCH,REJECT\"];\n  return config;\n}");
  auto upsert = container_->notifier(scriptsProvider)->upsertScript(script);
  ASSERT_TRUE(waitUntil([&] { return upsert.isReady(); }));
  // The script has to be stored before the page can choose it by its id.
  ASSERT_TRUE(QCoro::waitFor(std::move(upsert)));
  page_ = std::make_unique<editors::ScriptsPageState>(*container_, scripts_.get());
  page_->setProfileIdValue(QVariant::fromValue(id));

  // Taps the script's entry and waits until the page is no longer busy, so the checks that follow
  // see the finished set-up. Tapping the chosen script again releases it: the three taps lead to
  // script, standard and script.
  auto tap = [&] {
    page_->tap(QString::number(script.id));
    EXPECT_TRUE(waitUntil([&] { return !page_->busy(); }, 30000ms)) << trace();
  };
  tap();
  EXPECT_EQ(profile(id).overwriteType, OverwriteType::script);
  EXPECT_TRUE(configYaml().contains("MATCH,REJECT")) << configYaml().toStdString();
  EXPECT_EQ(curlPage(proxy, web.port, 5), "") << "the script's REJECT lets nothing through";
  tap();
  EXPECT_EQ(profile(id).overwriteType, OverwriteType::standard);
  EXPECT_EQ(curlPage(proxy, web.port, 10), "origin page\n") << trace();
  tap();
  // The script is in use again, which the save below needs in order to have something to apply.
  ASSERT_EQ(curlPage(proxy, web.port, 5), "");
  // The used script saved with a text that keeps the rules: applied again at once.
  auto save = scripts_->saveScript("reject all", "const main = (config) => config;", script, id, page_.get());
  ASSERT_TRUE(waitUntil([&] { return save.isReady(); }, 30000ms)) << trace();
  EXPECT_TRUE(QCoro::waitFor(std::move(save))) << trace();
  EXPECT_FALSE(configYaml().contains("MATCH,REJECT"));
  EXPECT_EQ(curlPage(proxy, web.port, 10), "origin page\n") << trace();
  // The message is evaluated only on failure, so `front` is not called on an empty vector.
  EXPECT_TRUE(shown_.empty()) << shown_.front().toStdString();
}

}  // namespace
}  // namespace tarvolen::state::testing
