/*
 * Wraps a QWindow: commands go straight to the window, while its events and state changes come
 * back to one listener as WindowEvent values. The nested filter does the translating and reads the
 * owner's flags at the moment an event arrives. Hiding from the taskbar has no Qt call here, so it
 * is done with xcb requests and applied again on each show.
 */
#include "platform/window/qt_window_controls.h"

#include <cstring>

#include <QCloseEvent>
#include <QGuiApplication>
#include <QWindow>
#include <xcb/xcb.h>

namespace tarvolen::window {

class QtWindowControls::Filter final : public QObject {
 public:
  explicit Filter(QtWindowControls& owner) : owner_(owner) {}

  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Close:
        // Returning true keeps the close from the window altogether, so the listener's
        // closeRequested is the only trace of it. Every other event falls through to false and
        // still reaches the window.
        if (owner_.preventClose_) {
          event->ignore();
          deliver(WindowEvent::closeRequested);
          return true;
        }
        break;
      case QEvent::FocusIn:
        deliver(WindowEvent::focused);
        break;
      case QEvent::FocusOut:
        deliver(WindowEvent::blurred);
        break;
      case QEvent::Move:
        deliver(WindowEvent::moved);
        break;
      case QEvent::Resize:
        deliver(WindowEvent::resized);
        break;
      case QEvent::Show:
        // A mapped window takes its hints again: the window manager forgets them on unmap.
        if (owner_.skipTaskbar_) owner_.applySkipTaskbar();
        break;
      default:
        break;
    }
    return false;
  }

  // Compares the full state set with the last one seen, because states combine: minimizing a
  // maximized window goes from {maximized} to {maximized, minimized} and reports only minimized.
  // Calling maximize() on a minimized window reports restored, then maximized.
  void stateChanged(Qt::WindowStates now) {
    const Qt::WindowStates before = last_;
    // Stored before any delivery, so a listener that changes the state again is compared with the
    // right set.
    last_ = now;
    auto became = [&](Qt::WindowState s) { return (now & s) && !(before & s); };
    auto left = [&](Qt::WindowState s) { return !(now & s) && (before & s); };
    if (became(Qt::WindowMinimized)) deliver(WindowEvent::minimized);
    if (left(Qt::WindowMinimized)) deliver(WindowEvent::restored);
    if (became(Qt::WindowMaximized)) deliver(WindowEvent::maximized);
    if (left(Qt::WindowMaximized)) deliver(WindowEvent::unmaximized);
    if (became(Qt::WindowFullScreen)) deliver(WindowEvent::fullScreenEntered);
    if (left(Qt::WindowFullScreen)) deliver(WindowEvent::fullScreenLeft);
  }

 private:
  void deliver(WindowEvent e) {
    // With no listener set, events are dropped.
    if (owner_.listener_) owner_.listener_(e);
  }
  QtWindowControls& owner_;
  Qt::WindowStates last_;
};

QtWindowControls::QtWindowControls(QWindow& window) : window_(window), filter_(std::make_unique<Filter>(*this)) {
  window_.installEventFilter(filter_.get());
  // The signal carries a single state, so the lambda asks the window for the whole set. With the
  // filter as context object, the connection ends when the filter is destroyed.
  QObject::connect(&window_, &QWindow::windowStateChanged, filter_.get(),
                   [this](Qt::WindowState) { filter_->stateChanged(window_.windowStates()); });
}

// Uses the window, which must therefore outlive this object.
QtWindowControls::~QtWindowControls() { window_.removeEventFilter(filter_.get()); }

void QtWindowControls::setFrameless(bool frameless) { window_.setFlag(Qt::FramelessWindowHint, frameless); }

bool QtWindowControls::startSystemMove() { return window_.startSystemMove(); }

void QtWindowControls::show() { window_.show(); }
void QtWindowControls::hide() { window_.hide(); }

void QtWindowControls::focus() {
  window_.raise();
  window_.requestActivate();
}

void QtWindowControls::minimize() { window_.setWindowStates(window_.windowStates() | Qt::WindowMinimized); }
void QtWindowControls::maximize() {
  // Minimized is cleared too, or the window would stay minimized with maximized merely added. In
  // turn, restore() clears only minimized, so a window minimized while maximized comes back
  // maximized.
  window_.setWindowStates((window_.windowStates() & ~Qt::WindowMinimized) | Qt::WindowMaximized);
}
void QtWindowControls::unmaximize() { window_.setWindowStates(window_.windowStates() & ~Qt::WindowMaximized); }
void QtWindowControls::restore() { window_.setWindowStates(window_.windowStates() & ~Qt::WindowMinimized); }

void QtWindowControls::setAlwaysOnTop(bool on) {
  // Read before the flag changes, so that a window hidden beforehand is not shown by this call.
  const bool visible = window_.isVisible();
  window_.setFlag(Qt::WindowStaysOnTopHint, on);
  // Changing a flag re-creates the native window hidden.
  if (visible && !window_.isVisible()) window_.show();
}

void QtWindowControls::setSkipTaskbar(bool skip) {
  // Kept even where applying it does nothing, since the filter reads it on the next show.
  skipTaskbar_ = skip;
  applySkipTaskbar();
}

void QtWindowControls::applySkipTaskbar() {
  // The rest speaks X11 directly; on any other Qt platform the call ends here.
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) return;
  xcb_connection_t* c = x11->connection();
  // Each lookup waits for the X server's answer, and the 0 asks it to create the atom if it does
  // not exist yet. The reply is allocated by xcb and must be freed here; a failed lookup gives
  // XCB_ATOM_NONE.
  auto atom = [c](const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return a;
  };
  const xcb_atom_t state = atom("_NET_WM_STATE");
  const xcb_atom_t skipTaskbar = atom("_NET_WM_STATE_SKIP_TASKBAR");
  const xcb_atom_t skipPager = atom("_NET_WM_STATE_SKIP_PAGER");
  // winId() creates the native window if there is none yet, so this also works before the first
  // show.
  const auto id = static_cast<xcb_window_t>(window_.winId());
  if (window_.isVisible()) {
    // A mapped window asks the window manager (EWMH client message to the root).
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = id;
    ev.type = state;
    ev.data.data32[0] = skipTaskbar_ ? 1 : 0;  // _NET_WM_STATE_ADD / _REMOVE
    ev.data.data32[1] = skipTaskbar;
    ev.data.data32[2] = skipPager;
    ev.data.data32[3] = 1;  // from a normal application
    // The two masks address the event to whoever manages the root's children, which is the window
    // manager.
    xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
  } else {
    // An unmapped window carries the state as its property, read when it is mapped.
    const xcb_atom_t atoms[2] = {skipTaskbar, skipPager};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32, skipTaskbar_ ? 2 : 0, atoms);
  }
  // xcb only queues requests; without the flush they could wait in the buffer.
  xcb_flush(c);
}

// Looked up at each close event, so a change applies from the next one on.
void QtWindowControls::setPreventClose(bool prevent) { preventClose_ = prevent; }

bool QtWindowControls::isVisible() const { return window_.isVisible(); }
bool QtWindowControls::isMinimized() const { return window_.windowStates() & Qt::WindowMinimized; }
bool QtWindowControls::isMaximized() const { return window_.windowStates() & Qt::WindowMaximized; }
bool QtWindowControls::isFullScreen() const { return window_.windowStates() & Qt::WindowFullScreen; }
bool QtWindowControls::isAlwaysOnTop() const { return window_.flags() & Qt::WindowStaysOnTopHint; }

void QtWindowControls::setListener(std::function<void(WindowEvent)> listener) { listener_ = std::move(listener); }

}  // namespace tarvolen::window
