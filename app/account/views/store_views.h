// The texts of the store and commission views (plan header line, money, order rows, invite and commission rows)
// and the payment method's icon: data-URI bytes or the address's download through the application's HTTP
// client (the panel's, from panelNetworkProvider), drawn as SVG when the content is SVG (its type or its root element), else decoded as a raster image;
// the wallet stands in while there is nothing to draw.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QDateTime>
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "app/account/panel_records.h"

class QNetworkAccessManager;

namespace tarvolen::account {

// The symbol, then cents / 100 with two decimals, no grouping: "¥19.99", "¥-0.05".
QString formatMoney(std::int64_t cents, const QString& symbol);
// The current service configuration's symbol.
QString currencySymbol();
// "Traffic usage: 100 GB  |  Device limit: none[  |  Speed limit: 200 Mbps]".
QString planSummaryLine(const PanelPlan& plan);
// The date-time text cut to date, hours and minutes; "" without a time.
QString inviteCodeTimeText(const std::optional<QDateTime>& createdAt);
// "Order amount: <amount>", then "  ·  " and the time when there is one.
QString commissionRecordLine(const QString& orderAmountText, const std::optional<QDateTime>& createdAt);

// What an icon's bytes are: SVG when the type says "image/svg+xml" or the document's root element is <svg>.
bool isSvgContent(const QByteArray& bytes, const QString& contentType = {});

// The payment method's icon. `state` is "wallet" (empty address, or nothing could be drawn), "loading" (the
// download runs) or "image".
class PaymentMethodIconItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString iconUrl READ iconUrl WRITE setIconUrl NOTIFY iconUrlChanged)
  Q_PROPERTY(QString state READ stateName NOTIFY stateChanged)
  Q_PROPERTY(bool svg READ svg NOTIFY stateChanged)

 public:
  explicit PaymentMethodIconItem(QQuickItem* parent = nullptr);
  ~PaymentMethodIconItem() override;

  const QString& iconUrl() const { return iconUrl_; }
  void setIconUrl(const QString& url);
  QString stateName() const;
  bool svg() const { return svg_; }
  void paint(QPainter* painter) override;

 signals:
  void iconUrlChanged();
  void stateChanged();

 protected:
  void geometryChange(const QRectF& next, const QRectF& old) override;

 private:
  enum class Shown { wallet, loading, image };
  void start();
  void show(QByteArray bytes, const QString& contentType);
  void setShown(Shown s);

  QString iconUrl_;
  Shown shown_ = Shown::wallet;
  bool svg_ = false;
  QByteArray bytes_;
  std::optional<QImage> image_;
  std::shared_ptr<int> generation_ = std::make_shared<int>(0);
};

}  // namespace tarvolen::account
