// The one window of the run: a Qt Quick view whose content follows ShellState's view. It also places the window
// (saved corner, then a repair of its size and position) and saves its placement when the user moves or resizes it.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

class QQuickView;
class QTranslator;

namespace tarvolen::models {
struct WindowProps;
}
namespace tarvolen::state {
class Clock;
class PreferencesService;
class RenderPauseController;
class StoreAction;
class Subscription;
}  // namespace tarvolen::state
namespace tarvolen::window {
class QtWindowControls;
}
namespace tarvolen::window_ext {
class WindowExtSource;
}

namespace tarvolen::shell {

class ShellState;
class AppWindowManager;
class QuickFrameScheduling;
class WindowController;

class MainWindow : public QObject {
  Q_OBJECT

 public:
  using Log = std::function<void(const QString&)>;
  MainWindow(ShellState& shell, state::Clock& clock, Log log);
  ~MainWindow() override;

  QQuickView& view() { return *view_; }
  // Shows the window for the bootstrap screen (restored when minimised, active).
  void showBootstrapWindow();
  // Applies the window options, moves to the saved corner and repairs the placement; gives the actual placement.
  std::optional<models::WindowProps> bringUpMainWindow(const models::WindowProps& saved);
  // 800 x 600, centred, shown; closing ends the application.
  void prepareErrorWindow();
  // Brings the window to the front (a second start asked for it).
  void activate();

  // Called with every placement that a move or resize produced and that no later one overtook.
  void setPlacementSink(std::function<void(const models::WindowProps&)> sink) { sink_ = std::move(sink); }
  // Measures (or with `restore` repairs) the window on the next turn; only the latest call's result is kept.
  void saveWindowPlacement(bool restore = false);
  int placementGeneration() const { return generation_; }

  // Where the root's saves go; asked for when the root view comes up.
  // The store action the start-up made; the root saves through it (one debounced save for the whole app).
  void setStoreActionSource(std::function<state::StoreAction*()> source) { storeActionSource_ = std::move(source); }
  WindowController* controller() { return controller_.get(); }
  // Runs once, after the root's first frame (the tray is made then).
  void setRootFirstFrameHook(std::function<void()> hook) { rootFirstFrame_ = std::move(hook); }
  AppWindowManager* windowManager() { return manager_.get(); }

 signals:
  // The system woke from sleep (the window manager's, once the root is up).
  void systemWoke();
  // A tray host (re)appeared on the desktop.
  void taskbarCreated();

 private:
  void logLine(const std::string& line);
  // The root view's state, window manager and title bar: made once, when the shell first shows the root.
  void enterRoot();
  QCoro::Task<void> exitApp();
  // Qt's own texts (standard controls and dialogs) in the root's language, else the system's.
  void followLocale(const std::optional<std::string>& tag);
  ShellState& shell_;
  state::Clock& clock_;
  Log log_;
  std::unique_ptr<QQuickView> view_;
  std::function<void(const models::WindowProps&)> sink_;
  int generation_ = 0;
  bool placed_ = false;
  std::shared_ptr<bool> alive_;
  std::function<state::StoreAction*()> storeActionSource_;
  std::function<void()> rootFirstFrame_;
  bool rootFirstFrameRan_ = false;
  std::unique_ptr<window::QtWindowControls> controls_;
  std::unique_ptr<QuickFrameScheduling> frames_;
  std::unique_ptr<state::RenderPauseController> renderPause_;
  std::unique_ptr<WindowController> controller_;
  state::StoreAction* storeAction_ = nullptr;
  std::unique_ptr<state::Subscription> localeSubscription_;
  std::unique_ptr<AppWindowManager> manager_;
  std::unique_ptr<window_ext::WindowExtSource> windowExt_;
  std::unique_ptr<QTranslator> qtTranslator_;
  QString translatedLocale_;
};

}  // namespace tarvolen::shell
