/*
 * Decides how content opens and then opens it. The two presentation functions are pure choices
 * from the layout flag and the options; showSheet and showPageOrSheet read that flag at the call,
 * and present passes the choice to the matching opener. Sheets offers the same to views: deliver
 * awaits the task and hands its outcome to a script callback. An empty optional means that there
 * is no result.
 */
#include "app/ui_kit/sheet_presentation.h"

#include <QJSEngine>
#include <QPointer>
#include <QQmlEngine>

#include "app/state/global/global_app_state.h"
#include "app/state/providers/navigation.h"
#include "app/ui_kit/app_routes.h"

namespace tarvolen::ui_kit {

SheetPresentation sheetPresentation(bool mobileView, const SheetProps& props) {
  // The 0 and false are fillers, as present reads width and blur only for a side sheet.
  if (mobileView) return {SheetType::BottomSheet, 0, false};
  return {SheetType::SideSheet, props.maxWidth.value_or(kDefaultSheetWidth), true};
}

SheetPresentation pageOrSheetPresentation(bool mobileView, const PageOrSheetOptions& options) {
  if (mobileView || options.page) return {SheetType::Page, 0, false};
  return {SheetType::SideSheet, options.maxWidth.value_or(kDefaultSheetWidth), options.blur};
}

bool isMobileView() {
  auto* c = state::GlobalAppState::instance().container();
  return c && c->read(state::isMobileViewProvider);
}

namespace {

// The arguments are taken by value so that the coroutine's frame keeps them while it is suspended;
// references to the caller's locals would dangle by then.
QCoro::Task<std::optional<QVariant>> present(SheetPresentation how, QUrl content, QVariantMap properties,
                                            QVariant background, QQuickItem* navigator) {
  if (how.type == SheetType::BottomSheet) co_return co_await showBottomSheet(content, properties, navigator);
  if (how.type == SheetType::Page) {
    // The route shows the PageRoute view, so the content and its properties travel nested inside
    // that view's own properties.
    QVariantMap p{{QStringLiteral("content"), content}, {QStringLiteral("contentProperties"), properties}};
    QUrl view = uiKitView(QStringLiteral("PageRoute"));
    co_return co_await openRoute(view, p, navigator);
  }
  SideSheetOptions side;
  side.maxWidth = how.maxWidth;
  side.blur = how.blur;
  side.background = background;
  co_return co_await showSideSheet(content, properties, side, navigator);
}

void deliver(QCoro::Task<std::optional<QVariant>> task, QJSValue done, QPointer<QObject> owner) {
  // The lambda captures nothing on purpose: parameters are kept in the coroutine frame, while
  // captures would die with the lambda object at the end of this statement. The returned task is
  // dropped and the coroutine carries on without it.
  [](QCoro::Task<std::optional<QVariant>> task, QJSValue done, QPointer<QObject> owner) -> QCoro::Task<void> {
    const std::optional<QVariant> r = co_await std::move(task);
    // The owner may be destroyed during the wait; the QPointer is then null and done is not
    // called.
    if (!owner || !done.isCallable()) co_return;
    QJSEngine* engine = qjsEngine(owner.data());
    // With an engine, a result of 5 arrives as done(true, 5); no result arrives as done(false,
    // undefined).
    done.call({QJSValue(r.has_value()), r && engine ? engine->toScriptValue(*r) : QJSValue()});
  }(std::move(task), std::move(done), std::move(owner));
}

}  // namespace

QCoro::Task<std::optional<QVariant>> showSheet(QUrl content, QVariantMap properties, SheetProps props,
                                              QQuickItem* navigator) {
  const SheetPresentation how = sheetPresentation(isMobileView(), props);
  return present(how, std::move(content), std::move(properties), props.background, navigator);
}

QCoro::Task<std::optional<QVariant>> showPageOrSheet(QUrl content, QVariantMap properties, PageOrSheetOptions options,
                                                    QQuickItem* navigator) {
  const SheetPresentation how = pageOrSheetPresentation(isMobileView(), options);
  return present(how, std::move(content), std::move(properties), QVariant(), navigator);
}

double sheetListBottomSpace(const QQuickItem* item) {
  const SheetScope* scope = SheetScope::of(item);
  return scope && scope->type() == SheetType::BottomSheet ? 68 : 10;
}

void Sheets::showSheet(const QUrl& content, const QVariantMap& properties, double maxWidth, const QJSValue& done) {
  SheetProps props;
  // For 0, a negative number or NaN the optional stays empty, which sheetPresentation turns into
  // 360.
  if (maxWidth > 0) props.maxWidth = maxWidth;
  // Qualified because the member of the same name hides the free function.
  deliver(ui_kit::showSheet(content, properties, props), done, this);
}

void Sheets::showPageOrSheet(const QUrl& content, const QVariantMap& properties, double maxWidth, bool page,
                             const QJSValue& done) {
  showPageOrSheet(content, properties, maxWidth, page, true, done);
}

void Sheets::showPageOrSheet(const QUrl& content, const QVariantMap& properties, double maxWidth, bool page,
                             bool blur, const QJSValue& done) {
  PageOrSheetOptions options;
  if (maxWidth > 0) options.maxWidth = maxWidth;
  options.page = page;
  options.blur = blur;
  deliver(ui_kit::showPageOrSheet(content, properties, options), done, this);
}

}  // namespace tarvolen::ui_kit
