/*
 * Formats amounts, plan, invite and commission lines for display, and draws a payment method's
 * icon from a data URI or a download. A new icon address goes through start(), which decodes
 * embedded bytes at once or begins a download; both routes end in show(), which decodes, and
 * setShown(), which signals the state and repaints. The shared counter generation_ ties each
 * download to the address that began it, so a late reply cannot replace a newer icon.
 */
#include "app/account/views/store_views.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QPointer>
#include <QUrl>
#include <QXmlStreamReader>

#include "app/account/api/panel_api_provider.h"
#include "app/account/panel_providers.h"
#include "app/l10n/app_localizations.h"
#include "app/state/logger/time_text.h"
#include "app/state/qml/state_scope.h"
#include "app/state/utils/small_utils.h"
#include "app/ui_kit/icons/icon_decode.h"

namespace tarvolen::account {

QString formatMoney(std::int64_t cents, const QString& symbol) {
  // The magnitude in unsigned arithmetic: the lowest 64-bit value has no positive counterpart.
  const bool negative = cents < 0;
  // Negation happens after the cast to unsigned, where it wraps instead of overflowing. -5 gives m
  // = 5, so the text is the symbol, "-", "0", "." and "05".
  const std::uint64_t m = negative ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
  // Without the padding, 1905 cents would read 19.5 instead of 19.05.
  const QString fraction = QString::number(m % 100).rightJustified(2, u'0');
  return symbol + (negative ? QStringLiteral("-") : QString()) + QString::number(m / 100) + u'.' + fraction;
}

QString currencySymbol() {
  state::ProviderContainer* c = state::qml::stateContainer();
  // With no state container there is no configuration to read, so the yen sign stands in.
  if (!c) return QStringLiteral("¥");
  return QString::fromStdString(c->read(serviceConfigProvider).currencySymbol);
}

QString planSummaryLine(const PanelPlan& plan) {
  const l10n::AppLocalizations m;
  QStringList parts;
  parts << m.trafficUsage() + QStringLiteral(": ") + QString::number(plan.transferEnable) + QStringLiteral(" GB");
  // A missing limit and a limit of 0 both mean no device limit and print as none.
  const bool devices = plan.deviceLimit && *plan.deviceLimit != 0;
  parts << m.deviceLimit() + QStringLiteral(": ") + (devices ? QString::number(*plan.deviceLimit) : m.none());
  // Unlike the device limit, a missing or non-positive speed limit drops its part altogether, so
  // the line has two or three parts.
  if (plan.speedLimit && *plan.speedLimit > 0)
    parts << m.speedLimit() + QStringLiteral(": ") + QString::number(*plan.speedLimit) + QStringLiteral(" Mbps");
  return parts.join(QStringLiteral("  |  "));
}

QString inviteCodeTimeText(const std::optional<QDateTime>& createdAt) {
  if (!createdAt) return {};
  // Sixteen characters hold a ten-character date, one separator and the five of hh:mm; the seconds
  // after them are cut.
  return state::dateTimeText(*createdAt).left(16);
}

QString commissionRecordLine(const QString& orderAmountText, const std::optional<QDateTime>& createdAt) {
  const l10n::AppLocalizations m;
  QString line = m.orderAmount() + QStringLiteral(": ") + orderAmountText;
  // The time may be absent or its text empty; testing the text covers both, so the separator never
  // ends the line.
  const QString time = createdAt ? state::dateTimeText(*createdAt) : QString();
  if (!time.isEmpty()) line += QStringLiteral("  ·  ") + time;
  return line;
}

bool isSvgContent(const QByteArray& bytes, const QString& contentType) {
  // Only the part before the first ';' is compared, so "image/svg+xml; charset=utf-8" matches as
  // well.
  if (contentType.section(u';', 0, 0).trimmed().compare(QLatin1String("image/svg+xml"), Qt::CaseInsensitive) == 0)
    return true;
  // The first element of an XML document; a raster never parses that far.
  QXmlStreamReader xml(bytes.left(64 * 1024));
  // The loop passes over the declaration, comments and doctype up to the root element. Bytes that
  // are not XML put the reader in an error state, which makes atEnd() true and ends the loop with
  // false.
  while (!xml.atEnd()) {
    if (xml.readNext() == QXmlStreamReader::StartElement) return xml.name() == u"svg";
  }
  return false;
}

PaymentMethodIconItem::PaymentMethodIconItem(QQuickItem* parent) : QQuickPaintedItem(parent) {}

// Pending replies hold only a weak pointer to the counter, so they find it changed or gone and
// leave the item alone.
PaymentMethodIconItem::~PaymentMethodIconItem() { ++*generation_; }

void PaymentMethodIconItem::setIconUrl(const QString& url) {
  // An unchanged address returns early, so setting it again neither repeats the download nor
  // flashes the loading state.
  if (url == iconUrl_) return;
  iconUrl_ = url;
  emit iconUrlChanged();
  start();
}

QString PaymentMethodIconItem::stateName() const {
  switch (shown_) {
    case Shown::loading: return QStringLiteral("loading");
    case Shown::image: return QStringLiteral("image");
    case Shown::wallet: break;
  }
  return QStringLiteral("wallet");
}

void PaymentMethodIconItem::setShown(Shown s) {
  shown_ = s;
  // svg also notifies through stateChanged, so svg_ has to be set before this is called, as
  // start() and show() do.
  emit stateChanged();
  update();
}

void PaymentMethodIconItem::start() {
  // Counting up first makes every earlier download stale, even when the new address is empty. If
  // the first address began download 1 and the second raised the counter to 2, reply 1 sees 2 != 1
  // and is dropped.
  const int generation = ++*generation_;
  // Clearing the bytes keeps geometryChange() from decoding the previous icon again while the new
  // one loads.
  bytes_.clear();
  image_.reset();
  svg_ = false;
  if (iconUrl_.isEmpty()) return setShown(Shown::wallet);
  if (auto bytes = state::decodeBase64DataUri(iconUrl_)) return show(std::move(*bytes), {});
  // No bytes: an address, fetched only when it is a web address with a host.
  const QUrl url(iconUrl_);
  state::ProviderContainer* c = state::qml::stateContainer();
  QNetworkAccessManager* http = c ? c->read(panelNetworkProvider).http : nullptr;
  if (!ui_kit::isFetchableIconUrl(url) || !http) return setShown(Shown::wallet);
  setShown(Shown::loading);
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  QNetworkReply* reply = http->get(request);
  QPointer<PaymentMethodIconItem> self(this);
  std::weak_ptr<int> gen = generation_;
  // One byte past the cap, so an oversized file is seen as such.
  auto body = std::make_shared<QByteArray>();
  // The reply is the connection's context object, so the handler lives as long as the reply and
  // needs nothing from the item. Each read asks for no more than what is left up to cap + 1, and
  // passing the cap aborts the transfer, which leads to finished.
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, body] {
    body->append(reply->read(ui_kit::kMaxIconFileBytes + 1 - body->size()));
    if (body->size() > ui_kit::kMaxIconFileBytes) reply->abort();
  });
  QObject::connect(reply, &QNetworkReply::finished, reply, [self, gen, generation, reply, body] {
    // The reply is released before any early return, so stale and failed downloads free it too.
    reply->deleteLater();
    const auto g = gen.lock();
    if (!self || !g || *g != generation) return;
    if (reply->error() != QNetworkReply::NoError || body->size() > ui_kit::kMaxIconFileBytes)
      return self->setShown(Shown::wallet);
    body->append(reply->readAll());
    self->show(std::move(*body), reply->header(QNetworkRequest::ContentTypeHeader).toString());
  });
}

void PaymentMethodIconItem::show(QByteArray bytes, const QString& contentType) {
  bytes_ = std::move(bytes);
  // svg_ is settled before decoding because it selects the decoder here and tells geometryChange()
  // whether a resize needs a new picture.
  svg_ = isSvgContent(bytes_, contentType);
  const QSize size = QSizeF(width(), height()).toSize();
  // An item not yet laid out has an empty size; 48 x 48 stands in until geometryChange() brings
  // the real one.
  image_ = ui_kit::decodeIconFile(bytes_, svg_, size.isEmpty() ? QSize(48, 48) : size);
  if (!image_) bytes_.clear();
  setShown(image_ ? Shown::image : Shown::wallet);
}

// A raster picture needs no decoding here, since paint() scales it to the item. An SVG is drawn
// again from the kept bytes_.
void PaymentMethodIconItem::geometryChange(const QRectF& next, const QRectF& old) {
  QQuickPaintedItem::geometryChange(next, old);
  // An SVG picture is drawn at the view's size.
  if (next.size() != old.size() && svg_ && !bytes_.isEmpty()) {
    image_ = ui_kit::decodeIconFile(bytes_, true, next.size().toSize());
    update();
  }
}

void PaymentMethodIconItem::paint(QPainter* painter) {
  // image_ is tested apart from shown_ because geometryChange() replaces the picture without
  // touching the state.
  if (shown_ != Shown::image || !image_ || image_->isNull()) return;
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  // The picture keeps its proportions and is centred: 100 x 50 in a 40 x 40 item becomes 40 x 20,
  // drawn 10 down from the top.
  const QSizeF fitted = QSizeF(image_->size()).scaled(size(), Qt::KeepAspectRatio);
  const QRectF target(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
  painter->drawImage(target, *image_);
}

}  // namespace tarvolen::account
