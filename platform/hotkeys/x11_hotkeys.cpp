/*
 * Turns key bindings into X11 passive grabs and runs their handlers when Qt's native event stream
 * delivers a matching press. Registration translates the key and modifiers, grabs every lock-key
 * variant and stores the handler only if all grabs succeed. A press is then looked up by keycode
 * and cleaned modifier state, and its handler is queued on the event loop. The factory picks this
 * service only with a live xcb connection; elsewhere a substitute refuses each binding and logs
 * why once.
 */
#include <cstdlib>
#include <map>
#include <vector>

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPointer>
#include <xcb/xcb.h>

#include "platform/hotkeys/hotkeys.h"

namespace tarvolen::hotkeys {

namespace {

// Caps Lock and Num Lock (Mod2 on every common layout) change the state a press carries: each binding is
// grabbed once per combination of the two, so that it fires whichever of them is on.
constexpr std::uint16_t kNumLock = XCB_MOD_MASK_2;
constexpr std::uint16_t kLockMasks[] = {0, XCB_MOD_MASK_LOCK, kNumLock, XCB_MOD_MASK_LOCK | kNumLock};
// The modifiers compared on a press. Num Lock is left out so that its state cannot prevent a
// match; Caps Lock is added only for bindings that ask for it.
constexpr std::uint16_t kBindingMask = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

constexpr const char* kFnRefusal =
    "Fn is handled inside the keyboard and never reaches X11, so a binding with it cannot fire";

std::optional<std::uint16_t> x11Mask(Modifier m) {
  switch (m) {
    case Modifier::alt: return std::uint16_t(XCB_MOD_MASK_1);
    case Modifier::capsLock: return std::uint16_t(XCB_MOD_MASK_LOCK);
    case Modifier::control: return std::uint16_t(XCB_MOD_MASK_CONTROL);
    case Modifier::meta: return std::uint16_t(XCB_MOD_MASK_4);
    case Modifier::shift: return std::uint16_t(XCB_MOD_MASK_SHIFT);
    case Modifier::fn: return std::nullopt;  // the keyboard handles Fn itself: X never sees it
  }
  return std::nullopt;
}

class X11Hotkeys final : public GlobalHotkeys, public QAbstractNativeEventFilter {
 public:
  X11Hotkeys(xcb_connection_t* connection, xcb_window_t root, std::function<void(const QString&)> log)
      : connection_(connection), root_(root), log_(std::move(log)), guard_(new QObject) {
    // Qt does not own the filter, so the destructor has to remove it.
    qApp->installNativeEventFilter(this);
  }
  ~X11Hotkeys() override {
    unregisterAll();
    // The application object may already be gone when this runs.
    if (qApp) qApp->removeNativeEventFilter(this);
    // Deleting the context object discards handler calls still queued on it, so none starts after
    // the service is destroyed.
    delete guard_;
  }

  void unregisterAll() override {
    // The ungrabs need the keys and the same lock variants as registration used, so they run
    // before the map is cleared.
    for (const auto& [key, binding] : bindings_)
      for (std::uint16_t lock : locksFor(key.second)) xcb_ungrab_key(connection_, key.first, root_, key.second | lock);
    xcb_flush(connection_);
    bindings_.clear();
  }

  bool registerHotKey(const QString& identifier, std::uint32_t usage, const std::vector<Modifier>& modifiers,
                      std::function<void()> onKeyDown) override {
    std::uint16_t mask = 0;
    for (Modifier m : modifiers) {
      const auto bit = x11Mask(m);
      // Modifiers and key are translated before the first grab, so these refusals have nothing to
      // undo.
      if (!bit) return refuse(identifier, QString::fromLatin1(kFnRefusal));
      mask |= *bit;
    }
    const auto code = evdevFromHid(usage);
    if (!code) return refuse(identifier, QStringLiteral("no key for usage 0x") + QString::number(usage, 16));
    // For example, input code 30 becomes keycode 38.
    const auto keycode = xcb_keycode_t(*code + kX11KeycodeOffset);
    const Key key{keycode, mask};
    // The server accepts a repeated grab from the same client, so a duplicate has to be caught
    // here or it would replace the first handler.
    if (bindings_.contains(key)) return refuse(identifier, QStringLiteral("the combination is registered already"));
    std::vector<xcb_void_cookie_t> cookies;
    for (std::uint16_t lock : locksFor(mask)) {
      // All grabs are sent before the first check waits for the server, which saves a round trip
      // per variant.
      cookies.push_back(xcb_grab_key_checked(connection_, 1, root_, mask | lock, keycode, XCB_GRAB_MODE_ASYNC,
                                             XCB_GRAB_MODE_ASYNC));
    }
    bool taken = false;
    // Each cookie is checked even after a failure, because xcb holds the error of a checked
    // request until it is fetched, and the caller must free it.
    for (auto cookie : cookies) {
      if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
        taken = true;
        free(error);
      }
    }
    if (taken) {
      // Another client holds the combination (BadAccess): what was grabbed of it goes back.
      for (std::uint16_t lock : locksFor(mask)) xcb_ungrab_key(connection_, keycode, root_, mask | lock);
      // Ungrabbing a variant that another client holds has no effect on that client. The flush
      // sends the requests now instead of with some later one.
      xcb_flush(connection_);
      return refuse(identifier, QStringLiteral("the combination is held by another client"));
    }
    bindings_[key] = std::move(onKeyDown);
    return true;
  }

  // QAbstractNativeEventFilter
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // The top bit marks events sent by a client's SendEvent and is not part of the event type.
    if ((event->response_type & 0x7f) != XCB_KEY_PRESS) return false;
    auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
    if (press->event != root_) return false;
    for (const auto& entry : bindings_) {
      const Key& key = entry.first;
      // Control+Shift is 0x05; with Num Lock on the press carries 0x15, and 0x15 & 0x4d is 0x05
      // again, so it matches. A binding with Caps Lock also compares bit 0x02.
      const std::uint16_t relevant = kBindingMask | (key.second & XCB_MOD_MASK_LOCK);
      if (key.first != press->detail || (press->state & relevant) != key.second) continue;
      // Run after the event has been handled: the handler may change the registrations.
      QMetaObject::invokeMethod(guard_, [handler = entry.second] { handler(); }, Qt::QueuedConnection);
      // True ends Qt's own handling of this press; presses without a binding go on as usual.
      return true;
    }
    return false;
  }

 private:
  using Key = std::pair<xcb_keycode_t, std::uint16_t>;

  // A binding with Caps Lock among its modifiers varies only Num Lock.
  static std::vector<std::uint16_t> locksFor(std::uint16_t mask) {
    // Without Caps Lock in the mask all four variants result; with it only 0 and Num Lock, as the
    // other two would repeat the same grabs.
    std::vector<std::uint16_t> out;
    for (std::uint16_t lock : kLockMasks)
      if (!(mask & XCB_MOD_MASK_LOCK) || !(lock & XCB_MOD_MASK_LOCK)) out.push_back(lock);
    return out;
  }
  bool refuse(const QString& identifier, const QString& why) {
    if (log_) log_(QStringLiteral("hotkey ") + identifier + QStringLiteral(" not registered: ") + why);
    return false;
  }

  xcb_connection_t* connection_;
  xcb_window_t root_;
  std::function<void(const QString&)> log_;
  // Context for queued handler calls, needed because this class is not itself a QObject.
  QObject* guard_;
  std::map<Key, std::function<void()>> bindings_;
};

// Refuses every binding, but logs the reason only on the first attempt, so a list of bindings does
// not repeat it.
class UnsupportedHotkeys final : public GlobalHotkeys {
 public:
  UnsupportedHotkeys(std::function<void(const QString&)> log, QString reason)
      : log_(std::move(log)), reason_(std::move(reason)) {}
  void unregisterAll() override {}
  bool registerHotKey(const QString&, std::uint32_t, const std::vector<Modifier>&, std::function<void()>) override {
    if (!logged_ && log_) log_(reason_);
    logged_ = true;
    return false;
  }

 private:
  std::function<void(const QString&)> log_;
  QString reason_;
  bool logged_ = false;
};

}  // namespace

std::unique_ptr<GlobalHotkeys> makeGlobalHotkeys(std::function<void(const QString&)> log) {
  const QString platform = QGuiApplication::platformName();
  if (platform.startsWith(QLatin1String("wayland")))
    return std::make_unique<UnsupportedHotkeys>(std::move(log), QStringLiteral("Global hotkeys are not supported on Wayland"));
  auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (platform != QLatin1String("xcb") || !x11 || !x11->connection())
    return std::make_unique<UnsupportedHotkeys>(std::move(log),
                                                QStringLiteral("Global hotkeys need an X11 display (platform ") +
                                                    platform + u')');
  // The connection belongs to Qt and is never closed here; the grabs go on the root window of the
  // first screen.
  xcb_connection_t* c = x11->connection();
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  return std::make_unique<X11Hotkeys>(c, root, std::move(log));
}

}  // namespace tarvolen::hotkeys
