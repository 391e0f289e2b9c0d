#include "app/shell/main_window.h"

#include <QQmlEngine>
#include <QQuickView>

#include "app/models/settings.h"
#include "app/shell/startup.h"
#include "app/state/utils/clock.h"
#include "platform/window/qt_window_geometry.h"

namespace tarvolen::shell {

MainWindow::MainWindow(ShellState& shell, state::Clock& clock, Log log)
    : shell_(shell), clock_(clock), log_(std::move(log)), view_(std::make_unique<QQuickView>()),
      alive_(std::make_shared<bool>(true)) {
  view_->setTitle(QStringLiteral("Tarvolen"));
  view_->setColor(Qt::white);
  view_->setResizeMode(QQuickView::SizeRootObjectToView);
  view_->engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
  view_->setInitialProperties({{QStringLiteral("shell"), QVariant::fromValue(static_cast<QObject*>(&shell_))}});
  view_->setSource(QUrl(QStringLiteral("qrc:/qt/qml/Tarvolen/Shell/Main.qml")));
  for (const auto& e : view_->errors()) log_(QStringLiteral("qml: ") + e.toString());
  view_->resize(int(window::kDefaultWindowSize.width), int(window::kDefaultWindowSize.height));
  auto moved = [this] {
    if (placed_) saveWindowPlacement();
  };
  connect(view_.get(), &QWindow::xChanged, this, moved);
  connect(view_.get(), &QWindow::yChanged, this, moved);
  connect(view_.get(), &QWindow::widthChanged, this, moved);
  connect(view_.get(), &QWindow::heightChanged, this, moved);
}

MainWindow::~MainWindow() { *alive_ = false; }

void MainWindow::logLine(const std::string& line) { log_(QString::fromStdString(line)); }

void MainWindow::showBootstrapWindow() {
  if (view_->windowStates() & Qt::WindowMinimized) view_->setWindowStates(view_->windowStates() & ~Qt::WindowMinimized);
  view_->show();
  view_->requestActivate();
}

std::optional<models::WindowProps> MainWindow::bringUpMainWindow(const models::WindowProps& saved) {
  view_->setMinimumSize(QSize(int(window::kMinimumWindowSize.width), int(window::kMinimumWindowSize.height)));
  view_->setWindowStates(Qt::WindowNoState);
  view_->resize(int(window::kDefaultWindowSize.width), int(window::kDefaultWindowSize.height));
  window::QtWindowGeometry geometry(*view_);
  window::restoreWindowPosition(geometry, saved.left, saved.top);
  const window::Size size = window::initialWindowSize(saved.width, saved.height);
  auto placement = window::resolveWindowPlacement(geometry, true, size,
                                                  [this](const std::string& line) { logLine(line); });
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
  const int mine = ++generation_;
  // Measured on the next turn: a burst of move and resize events leaves only the last call to store its result.
  clock_.startTimer(std::chrono::milliseconds(0), [this, alive = alive_, mine, restore] {
    if (!*alive || mine != generation_) return;
    window::QtWindowGeometry geometry(*view_);
    auto placement = window::resolveWindowPlacement(geometry, restore, std::nullopt,
                                                    [this](const std::string& line) { logLine(line); });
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
