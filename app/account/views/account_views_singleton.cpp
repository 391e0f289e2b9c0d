/*
 * Gives QML thin entry points that forward to the free functions of the account views, so QML and
 * C++ share one computation. Opening a link is the one call whose work can go on after it returns.
 */
#include "app/account/views/account_views_singleton.h"

#include "app/account/api/html_text.h"
#include "app/account/views/account_links.h"
#include "app/account/views/store_views.h"
#include "app/account/views/tile_grid.h"
#include "app/state/logger/app_logger.h"

namespace tarvolen::account {

int AccountViewsSingleton::tileColumns(double width) const { return tileGridColumns(width); }
double AccountViewsSingleton::tileWidth(double width) const { return tileGridTileWidth(width); }
double AccountViewsSingleton::runSpacing(double spacing) const { return tileGridRunSpacing(spacing); }
QString AccountViewsSingleton::money(double cents) const {
  // The cast cuts a fraction of a cent toward zero: 1999.9 becomes 1999.
  return formatMoney(static_cast<std::int64_t>(cents), currencySymbol());
}

void AccountViewsSingleton::logTrafficPromptAction(const QString& action) const {
  state::AppLogger::instance().logAppMessage(action == u"reset" ? QStringLiteral("Traffic exhausted: open traffic reset")
                                                                : QStringLiteral("Traffic exhausted: open renewal"));
}

QString AccountViewsSingleton::plainText(const QString& text) const { return htmlToPlainText(text); }

void AccountViewsSingleton::openExternalLink(const QString& url) const {
  // The qualified name is needed because this member hides the free function. The coroutine starts
  // at once and keeps running after its task object is dropped.
  auto running = account::openExternalLink(url);
  (void)running;
}

}  // namespace tarvolen::account
