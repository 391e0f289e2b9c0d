/*
 * Runs the application's single Qt Quick window from the bootstrap screen to the root view or an
 * error screen. The constructor loads the QML page and waits for the shell to report the root
 * view; only then are the window manager, the locale handling and the first-frame hook set up,
 * since they need the provider container. Moves and resizes feed a deferred save that hands the
 * measured placement to a sink. That save is gated by placed_, which bringUpMainWindow sets and
 * prepareErrorWindow clears, so start-up and error geometry are not stored as the user's choice.
 */
#include "app/shell/main_window.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QQmlEngine>
#include <QQuickView>
#include <QtQml/QQmlExtensionPlugin>

#include "app/l10n/messages.h"
#include "app/models/settings.h"
#include "app/shell/startup.h"
#include "app/state/utils/clock.h"
#include "app/shell/root/locale_tag.h"
#include "app/shell/root/app_window_manager.h"
#include "app/shell/root/quick_frame_scheduling.h"
#include "app/shell/root/window_controller.h"
#include "app/state/global/global_app_state.h"
#include "app/state/logger/app_logger.h"
#include "app/state/preferences/preferences_service.h"
#include "app/state/preferences/store_action.h"
#include "app/state/providers/actions.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "app/state/utils/keyed_debouncer.h"
#include "app/state/utils/keyed_throttler.h"
#include "app/state/utils/render_pause_controller.h"
#include "platform/autostart/autostart.h"
#include "platform/window/qt_window_controls.h"
#include "platform/window/qt_window_geometry.h"
#include "platform/window_ext/window_ext.h"

// The root frame's modules, wherever the window is linked.
Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_RouterPlugin)

namespace tarvolen::shell {

// The controls, frame scheduling and geometry signals all work on view_, so it is made first;
// being declared before them, it is also destroyed after them.
MainWindow::MainWindow(ShellState& shell, state::Clock& clock, Log log)
    : shell_(shell), clock_(clock), log_(std::move(log)), view_(std::make_unique<QQuickView>()),
      alive_(std::make_shared<bool>(true)) {
  view_->setTitle(QStringLiteral("Tarvolen"));
  view_->setColor(Qt::white);
  view_->setResizeMode(QQuickView::SizeRootObjectToView);
  view_->engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
  controls_ = std::make_unique<window::QtWindowControls>(*view_);
  frames_ = std::make_unique<QuickFrameScheduling>(*view_);
  renderPause_ = std::make_unique<state::RenderPauseController>(state::KeyedThrottler::instance(), *frames_, log_);
  controller_ = std::make_unique<WindowController>(
      *controls_, *renderPause_, [this](bool restore) { saveWindowPlacement(restore); }, log_);
  // Before the page loader binds to the view: the root's context is in place when its page is made.
  connect(&shell_, &ShellState::viewChanged, this, [this] {
    if (shell_.view() == u"root") enterRoot();
  });
  // Must precede setSource: initial properties are applied while the root object is being created,
  // so the page's first bindings already see the shell.
  view_->setInitialProperties({{QStringLiteral("shell"), QVariant::fromValue(static_cast<QObject*>(&shell_))}});
  view_->setSource(QUrl(QStringLiteral("qrc:/qt/qml/Tarvolen/Shell/Main.qml")));
  for (const auto& e : view_->errors()) log_(QStringLiteral("qml: ") + e.toString());
  view_->resize(int(window::kDefaultWindowSize.width), int(window::kDefaultWindowSize.height));
  auto moved = [this] {
    // Ignores geometry changes until the saved placement has been applied; otherwise the default
    // size could overwrite the stored one.
    if (placed_) saveWindowPlacement();
  };
  connect(view_.get(), &QWindow::xChanged, this, moved);
  connect(view_.get(), &QWindow::yChanged, this, moved);
  connect(view_.get(), &QWindow::widthChanged, this, moved);
  connect(view_.get(), &QWindow::heightChanged, this, moved);
}

// Clearing the alive flag first makes pending placement timers return without touching this
// object. The shell then loses its pointer to the manager before the manager is deleted, and the
// locale subscription ends while the members its callback uses still exist.
MainWindow::~MainWindow() {
  *alive_ = false;
  shell_.setWindowManager(nullptr);
  localeSubscription_.reset();
  manager_.reset();
  if (qtTranslator_) QCoreApplication::removeTranslator(qtTranslator_.get());
}

void MainWindow::enterRoot() {
  // The shell can report the root view more than once, but the setup runs once. Without a
  // container nothing has been changed yet, so a later switch to the root can try again.
  if (manager_) return;
  state::ProviderContainer* container = state::GlobalAppState::instance().container();
  if (!container) return;
  if (storeActionSource_) storeAction_ = storeActionSource_();
  AppWindowManager::Services services;
  // With no store action the two save callbacks stay empty; the remaining services are set either
  // way.
  if (storeAction_) {
    services.saveConfigNow = [this] { return storeAction_->saveConfigNow(); };
    services.scheduleSavePreferences = [this] { storeAction_->scheduleSavePreferences(); };
  }
  services.exitApp = [this] { return exitApp(); };
  services.saveWindowPlacement = [this](bool restore) { saveWindowPlacement(restore); };
  services.setAutoLaunch = [](bool on) {
    // Function-local static: one object is made on the first call and reused, with the executable
    // path read at that time.
    static platform::AutoLaunch service("tarvolen", QCoreApplication::applicationFilePath().toStdString());
    return service.setAutoLaunch(on);
  };
  services.log = log_;
  services.notice = [](const QString& text) { state::GlobalAppState::instance().showNotice(text); };
  // Qt's own texts follow the language setting; the theme the root frame reads through the state module.
  localeSubscription_ = std::make_unique<state::Subscription>(
      container->listen<models::AppSettingProps, std::optional<std::string>>(
          state::appSettingProvider.select([](const models::AppSettingProps& a) { return a.locale; }),
          [this](const std::optional<std::string>&, const std::optional<std::string>& tag) { followLocale(tag); }));
  // The subscription covers later changes; this call applies the locale that is already stored.
  followLocale(container->read(state::appSettingProvider).locale);
  manager_ = std::make_unique<AppWindowManager>(*controller_, *container, state::KeyedDebouncer::instance(),
                                                std::move(services));
  windowExt_ = std::make_unique<window_ext::WindowExtSource>();
  windowExt_->start();
  manager_->listenTo(*windowExt_);
  connect(manager_.get(), &AppWindowManager::systemWoke, this, &MainWindow::systemWoke);
  connect(manager_.get(), &AppWindowManager::taskbarCreated, this, &MainWindow::taskbarCreated);
  shell_.setWindowManager(manager_.get());
  // Removing the frame can leave a window hidden on some platforms. The visibility from before
  // decides whether to show it again, so a window that was hidden stays hidden.
  const bool visible = view_->isVisible();
  controls_->setFrameless(true);
  controls_->setPreventClose(true);
  if (visible && !view_->isVisible()) view_->show();
  manager_->loadWindowFlags();
  // The root fills the view: the view's size is the size the layouts get (desktop or mobile view mode).
  auto recordSize = [this] {
    // The container is looked up on every resize instead of being captured, so a resize that
    // arrives after it has gone does nothing.
    if (state::ProviderContainer* c = state::GlobalAppState::instance().container()) {
      c->notifier(state::themeActionProvider)
          ->updateViewSize(models::ViewSize{double(view_->width()), double(view_->height())});
    }
  };
  connect(view_.get(), &QWindow::widthChanged, this, recordSize);
  connect(view_.get(), &QWindow::heightChanged, this, recordSize);
  // The signals fire only on a change, so the current size has to be recorded once by hand.
  recordSize();
  // The first frame of the root: launch at login follows its stored setting from then on.
  auto first = std::make_shared<QMetaObject::Connection>();
  // frameSwapped comes from the render thread: with the threaded loop several may be queued before the first one
  // is delivered, so the flag (not the disconnect) keeps the body to one run.
  *first = connect(view_.get(), &QQuickWindow::frameSwapped, this, [this, first] {
    disconnect(*first);
    if (rootFirstFrameRan_) return;
    rootFirstFrameRan_ = true;
    logLine("first frame");
    if (rootFirstFrame_) rootFirstFrame_();
  });
}

// Builds a Qt locale name from the parsed tag: language zh, script Hans and country CN give
// "zh_Hans_CN". A missing or unparsable tag gives an empty name, which stands for the system's
// language.
void MainWindow::followLocale(const std::optional<std::string>& tag) {
  QString name;
  if (auto parts = parseLocaleTag(tag ? std::optional<std::string_view>(*tag) : std::nullopt)) {
    name = QString::fromStdString(parts->language);
    if (parts->script) name += u'_' + QString::fromStdString(*parts->script);
    if (parts->country) name += u'_' + QString::fromStdString(*parts->country);
  }
  // The translator test lets the first call through. Without it, an empty name would equal the
  // initial empty translatedLocale_ and the system's texts would not be loaded.
  if (qtTranslator_ && name == translatedLocale_) return;
  translatedLocale_ = name;
  // The view root's texts: the supported locale the setting or the system languages come to.
  std::optional<l10n::LocaleTag> preferred;
  // Only the language part is passed on as the preference: "pt_BR" becomes "pt", without script or
  // country.
  if (!name.isEmpty()) preferred = l10n::LocaleTag{name.section(u'_', 0, 0), std::nullopt, std::nullopt};
  l10n::loadLocalizedMessages(l10n::supportedLocaleFor(preferred, QLocale::system().uiLanguages()));
  // The application keeps a plain pointer to the installed translator, so the old one is taken out
  // before the next line deletes it.
  if (qtTranslator_) QCoreApplication::removeTranslator(qtTranslator_.get());
  qtTranslator_ = std::make_unique<QTranslator>();
  const QLocale locale = name.isEmpty() ? QLocale::system() : QLocale(name);
  // When no matching file loads, the translator is kept but not installed: Qt's texts stay in
  // their source language, and the same name is not tried again.
  if (qtTranslator_->load(locale, QStringLiteral("qt"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QCoreApplication::installTranslator(qtTranslator_.get());
  }
}

QCoro::Task<void> MainWindow::exitApp() {
  state::ProviderContainer* container = state::GlobalAppState::instance().container();
  // Without a container there is no system action to run the exit steps, so the event loop is
  // ended directly.
  if (!container) {
    QCoreApplication::quit();
    co_return;
  }
  auto exit = container->notifier(state::systemActionProvider)->exitApp();
  co_await std::move(exit);
}

void MainWindow::logLine(const std::string& line) { log_(QString::fromStdString(line)); }

void MainWindow::showBootstrapWindow() {
  // Clears only the minimised bit, so a window that was maximised before being minimised comes
  // back maximised.
  if (view_->windowStates() & Qt::WindowMinimized) view_->setWindowStates(view_->windowStates() & ~Qt::WindowMinimized);
  view_->show();
  view_->requestActivate();
}

// The order matters: the window goes back to the normal state and default size first, then to the
// saved corner, and only then is its placement resolved with the initial size. An empty result
// means no placement could be resolved; the window still counts as placed.
std::optional<models::WindowProps> MainWindow::bringUpMainWindow(const models::WindowProps& saved) {
  view_->setMinimumSize(QSize(int(window::kMinimumWindowSize.width), int(window::kMinimumWindowSize.height)));
  view_->setWindowStates(Qt::WindowNoState);
  view_->resize(int(window::kDefaultWindowSize.width), int(window::kDefaultWindowSize.height));
  window::QtWindowGeometry geometry(*view_);
  window::restoreWindowPosition(geometry, saved.left, saved.top);
  const window::Size size = window::initialWindowSize(saved.width, saved.height);
  auto placement = window::resolveWindowPlacement(geometry, true, size,
                                                  [this](const std::string& line) { logLine(line); });
  // Set last, so geometry signals raised during the steps above do not schedule a save; the caller
  // gets the result as the return value.
  placed_ = true;
  if (!placement) return std::nullopt;
  models::WindowProps props;
  props.width = placement->width;
  props.height = placement->height;
  props.top = placement->top;
  props.left = placement->left;
  return props;
}

void MainWindow::prepareErrorWindow() {
  // Cleared before the resize, so the error window's size and position do not start a save over
  // the user's placement.
  placed_ = false;
  view_->setMinimumSize(QSize(int(window::kMinimumWindowSize.width), int(window::kMinimumWindowSize.height)));
  view_->resize(int(window::kErrorWindowSize.width), int(window::kErrorWindowSize.height));
  window::QtWindowGeometry geometry(*view_);
  geometry.center();
  activate();
}

void MainWindow::activate() {
  if (view_->windowStates() & Qt::WindowMinimized) view_->setWindowStates(view_->windowStates() & ~Qt::WindowMinimized);
  view_->show();
  view_->raise();
  view_->requestActivate();
}

void MainWindow::saveWindowPlacement(bool restore) {
  // Each call takes a new number, and its timer acts only if that number is still the latest.
  // Three calls in one turn starting from 5 take 6, 7 and 8; generation_ is then 8, so only the
  // third goes on.
  const int mine = ++generation_;
  // Measured on the next turn: a burst of move and resize events leaves only the last call to store its result.
  clock_.startTimer(std::chrono::milliseconds(0), [this, alive = alive_, mine, restore] {
    // The alive flag is a shared copy and is tested first, because reading generation_ already
    // needs the window to exist.
    if (!*alive || mine != generation_) return;
    window::QtWindowGeometry geometry(*view_);
    auto placement = window::resolveWindowPlacement(geometry, restore, std::nullopt,
                                                    [this](const std::string& line) { logLine(line); });
    // Tested after the placement call, so a restore request still acts on the window when no sink
    // is set.
    if (!placement || !sink_) return;
    models::WindowProps props;
    props.width = placement->width;
    props.height = placement->height;
    props.top = placement->top;
    props.left = placement->left;
    sink_(props);
  });
}

}  // namespace tarvolen::shell
