/*
 * Opens QML route views over a navigator's window and brings their results back to C++ coroutines
 * or JS callbacks. An AppRoute links the two sides: the view gets it as its "route" property, and
 * the first pop or dismissal stores the result and emits finished(). The show... coroutines pack
 * their arguments into properties and await openRoute(), while AppDialogs::open() does the same
 * job for QML with a `done` function. Both go through createRouteView(), which also dismisses the
 * route when its view is destroyed, so an opener does not wait on a view that is gone.
 */
#include "app/ui_kit/app_routes.h"

#include <memory>

#include <QJSValue>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QCoro/QCoroSignal>

#include "app/state/global/global_app_state.h"
#include "app/state/logger/app_logger.h"
#include "app/ui_kit/messages_singleton.h"
#include "app/ui_kit/sheet_scope.h"

namespace tarvolen::ui_kit {

// A pop always counts as a result, even with an invalid QVariant; only dismiss() leaves the result
// empty.
void AppRoute::pop(const QVariant& result) { complete(result); }
void AppRoute::dismiss() { complete(std::nullopt); }

void AppRoute::complete(std::optional<QVariant> r) {
  // The first completion wins. The view's destruction dismisses the route too, and that must not
  // overwrite a result already popped.
  if (completed_) return;
  completed_ = true;
  // Stored before the signal, since the handlers of finished() read result() straight away.
  result_ = std::move(r);
  emit finished();
}

QUrl uiKitView(const QString& name) {
  return QUrl(QStringLiteral("qrc:/qt/qml/Tarvolen/UiKit/") + name + QStringLiteral(".qml"));
}

namespace {

// Without a navigator the application's root navigator is used; the result is null when that is
// not set or is not a QQuickItem.
QQuickItem* navigatorOr(QQuickItem* navigator) {
  if (navigator) return navigator;
  return qobject_cast<QQuickItem*>(state::GlobalAppState::instance().rootNavigator());
}

// Creates the route view over the navigator's window; null (and a log line) when it cannot be made.
QObject* createRouteView(const QUrl& routeView, QVariantMap properties, QQuickItem* navigator, AppRoute* route) {
  QQmlEngine* engine = qmlEngine(navigator);
  if (!engine || !navigator->window()) return nullptr;
  QQmlComponent component(engine, routeView);
  // A view that does not load is refused before anything is made of it.
  if (component.isError() || !component.isReady()) {
    state::AppLogger::instance().logAppMessage(QStringLiteral("route view failed: ") + component.errorString(),
                                               state::LogLevel::error);
    return nullptr;
  }
  // Passed as initial properties so that the view's bindings and completion handlers already find
  // them when it is created.
  properties.insert(QStringLiteral("route"), QVariant::fromValue<QObject*>(route));
  properties.insert(QStringLiteral("navigator"), QVariant::fromValue<QObject*>(navigator));
  // The visual parent is the window's content item, not the navigator, so the view can cover the
  // whole window.
  properties.insert(QStringLiteral("parent"), QVariant::fromValue<QObject*>(navigator->window()->contentItem()));
  QObject* view = component.createWithInitialProperties(properties, qmlContext(navigator));
  if (!view) {
    state::AppLogger::instance().logAppMessage(QStringLiteral("route view failed: ") + component.errorString(),
                                               state::LogLevel::error);
    return nullptr;
  }
  // Kept by the navigator until it has closed (the closing transition runs after the result was delivered).
  QQmlEngine::setObjectOwnership(view, QQmlEngine::CppOwnership);
  // This is the QObject parent, which decides lifetime, separate from the visual "parent" set
  // above. With C++ ownership the JS garbage collector leaves the view alone.
  view->setParent(navigator);
  // The view is known here only as a QObject, so closed() is connected by name; it has to exist on
  // each route view without parameters.
  QObject::connect(view, SIGNAL(closed()), view, SLOT(deleteLater()));
  // A view that goes with its window (the program quitting over an open page) ends its route: the opener's
  // coroutine then finishes as after a dismissal, instead of waiting for good.
  QObject::connect(view, &QObject::destroyed, route, [route] { route->dismiss(); });
  // Opened last, with the connections in place, so a view that closes or finishes during open() is
  // still handled.
  QMetaObject::invokeMethod(view, "open");
  return view;
}

}  // namespace

// The arguments are taken by value because a coroutine's reference parameters could dangle once it
// is suspended. A view that cannot be opened gives the same empty result as a dismissal.
QCoro::Task<std::optional<QVariant>> openRoute(QUrl routeView, QVariantMap properties, QQuickItem* navigator) {
  QPointer<QQuickItem> nav = navigatorOr(navigator);
  if (!nav) co_return std::nullopt;
  // Released later: the coroutine ends inside the route's own finished signal.
  std::unique_ptr<AppRoute, void (*)(AppRoute*)> route(new AppRoute(), [](AppRoute* r) { r->deleteLater(); });
  if (!createRouteView(routeView, std::move(properties), nav, route.get())) co_return std::nullopt;
  // The route may have completed while the view was opening; finished() has then already been
  // emitted, and waiting for it would never end.
  if (!route->completed()) {
    auto finished = qCoro(route.get(), &AppRoute::finished);
    co_await std::move(finished);
  }
  std::optional<QVariant> result = route->result();
  co_return result;
}

// The content's own properties travel nested under "contentProperties", so they cannot clash with
// those of the route view.
QCoro::Task<std::optional<QVariant>> showAppDialog(QUrl content, QVariantMap properties, QQuickItem* navigator) {
  QVariantMap p{{QStringLiteral("content"), content}, {QStringLiteral("contentProperties"), properties}};
  auto r = co_await openRoute(uiKitView(QStringLiteral("AppDialogRoute")), std::move(p), navigator);
  co_return r;
}

QCoro::Task<bool> showConfirmDialog(QString message, std::optional<QString> title, bool cancelButton,
                                    QQuickItem* navigator, std::optional<QString> confirmText,
                                    std::optional<QString> cancelText) {
  QVariantMap p{{QStringLiteral("message"), message},
                {QStringLiteral("title"), title.value_or(uiText(QStringLiteral("tip")))},
                {QStringLiteral("cancelButton"), cancelButton}};
  // Optional texts are left out rather than passed empty, so the dialog can tell "not given" from
  // an empty label.
  if (confirmText) p.insert(QStringLiteral("confirmText"), *confirmText);
  if (cancelText) p.insert(QStringLiteral("cancelText"), *cancelText);
  auto r = co_await showAppDialog(uiKitView(QStringLiteral("ConfirmDialog")), std::move(p), navigator);
  // Only a real boolean true confirms. A dismissal, or a pop with the text "true", which toBool()
  // alone would accept, gives false.
  co_return r.has_value() && r->typeId() == QMetaType::Bool && r->toBool();
}

// Answers the JS validator: an invalid QVariant, undefined in JS, means the text is accepted, and
// a string is the reason for refusing it.
QVariant TextCheckBridge::check(const QString& text) const {
  if (!check_) return QVariant();
  const std::optional<QString> refused = check_(text);
  return refused ? QVariant(*refused) : QVariant();
}

QCoro::Task<std::optional<QString>> showTextInputDialog(QString title, QString label, int maxLength, TextCheck check,
                                                       QQuickItem* navigator, QString value) {
  QVariantMap p{{QStringLiteral("title"), title},
                {QStringLiteral("labelText"), label},
                {QStringLiteral("maxLength"), maxLength},
                {QStringLiteral("value"), value}};
  // Resolved here already, because the validator has to be built in the engine that will run the
  // dialog.
  QQuickItem* nav = navigatorOr(navigator);
  if (check && nav) {
    if (QQmlEngine* engine = qmlEngine(nav)) {
      // The dialog's validator is a JS function: a closure over a bridge the engine owns.
      QJSValue bridge = engine->newQObject(new TextCheckBridge(std::move(check)));
      // The closure keeps a reference to the bridge, so the garbage collector cannot take it while
      // the validator is still in use.
      QJSValue wrap = engine->evaluate(QStringLiteral("(function (b) { return function (t) { return b.check(t); }; })"));
      p.insert(QStringLiteral("validator"), QVariant::fromValue(wrap.call({bridge})));
    }
  }
  auto r = co_await showAppDialog(uiKitView(QStringLiteral("TextInputDialog")), std::move(p), nav);
  // A pop without a value counts as cancelled, but an empty string is a valid QVariant and is
  // returned as the entered text.
  if (!r || !r->isValid()) co_return std::nullopt;
  co_return r->toString();
}

QCoro::Task<std::optional<QVariant>> showSideSheet(QUrl content, QVariantMap properties, SideSheetOptions options,
                                                  QQuickItem* navigator) {
  QVariantMap p{{QStringLiteral("content"), content},
                {QStringLiteral("contentProperties"), properties},
                {QStringLiteral("maxPanelWidth"), options.maxWidth},
                {QStringLiteral("blur"), options.blur}};
  // An unset background is not passed on, which leaves the panel colour to the route view.
  if (options.background.isValid()) p.insert(QStringLiteral("panelColor"), options.background);
  auto r = co_await openRoute(uiKitView(QStringLiteral("SideSheetRoute")), std::move(p), navigator);
  co_return r;
}

QCoro::Task<std::optional<QVariant>> showBottomSheet(QUrl content, QVariantMap properties, QQuickItem* navigator) {
  QVariantMap p{{QStringLiteral("content"), content}, {QStringLiteral("contentProperties"), properties}};
  auto r = co_await openRoute(uiKitView(QStringLiteral("BottomSheetRoute")), std::move(p), navigator);
  co_return r;
}

// AppDialogs

void AppDialogs::setRootNavigator(QQuickItem* navigator) {
  state::GlobalAppState::instance().setRootNavigator(navigator);
}

// The callback counterpart of openRoute(): `done` is called once as done(hasResult, value). No
// coroutine holds the route here, so it deletes itself after finishing.
void AppDialogs::open(const QString& routeView, QVariantMap routeProperties, const QJSValue& done) {
  QQuickItem* nav = navigatorOr(nullptr);
  auto* route = new AppRoute();
  QJSValue callback = done;
  // Tracked weakly, as the engine can go while the route is open; the value is then passed as
  // undefined.
  QPointer<QJSEngine> engine = qjsEngine(this);
  connect(route, &AppRoute::finished, route, [route, callback, engine]() mutable {
    if (callback.isCallable()) {
      const std::optional<QVariant>& r = route->result();
      // The first argument separates a dismissal from a pop whose value is itself undefined.
      callback.call({QJSValue(r.has_value()), r && engine ? engine->toScriptValue(*r) : QJSValue()});
    }
    // Deferred, because this handler runs inside a signal of the very route being deleted.
    route->deleteLater();
  });
  // On failure the route is dismissed by hand, so `done` still runs, with false and before open()
  // returns, and the route is released.
  if (!nav || !createRouteView(uiKitView(routeView), std::move(routeProperties), nav, route)) route->dismiss();
}

namespace {
// A Component goes in as it is, a URL or a type name of this module as its URL.
QVariant contentOf(const QJSValue& content) {
  // A string holds no QObject and falls through. "ConfirmDialog" has neither ':' nor '/' and
  // becomes this module's ConfirmDialog.qml; "qrc:/a/B.qml" is taken as a URL.
  if (QObject* o = content.toQObject()) return QVariant::fromValue(o);
  const QString s = content.toString();
  return s.contains(QLatin1Char(':')) || s.contains(QLatin1Char('/')) ? QVariant(QUrl(s)) : QVariant(uiKitView(s));
}
}  // namespace

void AppDialogs::showDialog(const QJSValue& content, const QVariantMap& properties, const QJSValue& done) {
  open(QStringLiteral("AppDialogRoute"),
       {{QStringLiteral("content"), contentOf(content)}, {QStringLiteral("contentProperties"), properties}}, done);
}

void AppDialogs::showContainer(const QJSValue& content, const QVariantMap& properties, const QRectF& origin,
                               const QJSValue& done) {
  open(QStringLiteral("ContainerRoute"),
       {{QStringLiteral("content"), contentOf(content)},
        {QStringLiteral("contentProperties"), properties},
        {QStringLiteral("origin"), origin}},
       done);
}

// Unlike showConfirmDialog(), this does not reduce the result to a bool: `done` gets the raw value
// and has to check it as well as the first argument.
void AppDialogs::showConfirm(const QString& message, const QJSValue& done) {
  open(QStringLiteral("AppDialogRoute"),
       {{QStringLiteral("content"), uiKitView(QStringLiteral("ConfirmDialog"))},
        {QStringLiteral("contentProperties"),
         QVariantMap{{QStringLiteral("message"), message}, {QStringLiteral("title"), uiText(QStringLiteral("tip"))}}}},
       done);
}

void AppDialogs::showSideSheet(const QJSValue& content, const QVariantMap& properties, double maxWidth, bool blur,
                               const QJSValue& done) {
  open(QStringLiteral("SideSheetRoute"),
       {{QStringLiteral("content"), contentOf(content)},
        {QStringLiteral("contentProperties"), properties},
        {QStringLiteral("maxPanelWidth"), maxWidth},
        {QStringLiteral("blur"), blur}},
       done);
}

void AppDialogs::showBottomSheet(const QJSValue& content, const QVariantMap& properties, const QJSValue& done) {
  open(QStringLiteral("BottomSheetRoute"),
       {{QStringLiteral("content"), contentOf(content)}, {QStringLiteral("contentProperties"), properties}}, done);
}

// Closes whatever sheet or route encloses `from`. The sheet scope goes first; when there is none,
// or its close() returns false, the visual parents are searched for a route.
void AppDialogs::closeSheet(QQuickItem* from, const QVariant& result) {
  if (SheetScope* scope = SheetScope::of(from); scope && scope->close(result)) return;
  // No close function: the enclosing route pops with the result.
  for (QQuickItem* i = from; i; i = i->parentItem()) {
    // An item without an "appRoute" property yields null here and the walk goes on, so the nearest
    // enclosing route is popped. If no ancestor has one, nothing happens.
    if (auto* route = qobject_cast<AppRoute*>(i->property("appRoute").value<QObject*>())) {
      route->pop(result);
      return;
    }
  }
}

}  // namespace tarvolen::ui_kit
