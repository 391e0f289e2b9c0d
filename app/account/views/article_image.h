// A picture of a help article: downloaded through the application's HTTP client (the panel's, from
// panelNetworkProvider) with its progress, decoded by the AVIF handler when the address's path ends in ".avif" (in
// any case) and by Qt's reader otherwise, drawn fitted with rounded corners. A failed download or an undecodable
// file shows the broken-picture box.
#pragma once

#include <memory>
#include <optional>

#include <QByteArray>
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

class QNetworkAccessManager;

namespace tarvolen::account {

// The AVIF decoder is used for this address.
bool usesAvifDecoder(const QUrl& uri);
// The picture in `bytes`, decoded as `usesAvifDecoder` says; none when it does not decode (or is over Qt's image
// allocation limit).
std::optional<QImage> decodeArticleImage(const QByteArray& bytes, bool avif);

class ArticleImageItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString imageUri READ imageUri WRITE setImageUri NOTIFY imageUriChanged)
  // "loading", "image" or "broken".
  Q_PROPERTY(QString state READ stateName NOTIFY stateChanged)
  // Received ÷ expected bytes; meaningful only while `determinate`.
  Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
  Q_PROPERTY(bool determinate READ determinate NOTIFY progressChanged)
  Q_PROPERTY(QSize imageSize READ imageSize NOTIFY stateChanged)
  Q_PROPERTY(bool avif READ avif NOTIFY stateChanged)

 public:
  explicit ArticleImageItem(QQuickItem* parent = nullptr);
  ~ArticleImageItem() override;

  const QString& imageUri() const { return imageUri_; }
  void setImageUri(const QString& uri);
  QString stateName() const;
  double progress() const { return progress_; }
  bool determinate() const { return determinate_; }
  QSize imageSize() const { return image_ ? image_->size() : QSize(); }
  bool avif() const { return avif_; }
  void paint(QPainter* painter) override;

  // The client used when the state container has none (tests, or before sign-in).
  static void setFallbackClient(QNetworkAccessManager* http);

 signals:
  void imageUriChanged();
  void stateChanged();
  void progressChanged();

 private:
  enum class Shown { loading, image, broken };
  void start();
  void setShown(Shown s);

  QString imageUri_;
  Shown shown_ = Shown::loading;
  double progress_ = 0;
  bool determinate_ = false;
  bool avif_ = false;
  std::optional<QImage> image_;
  std::shared_ptr<int> generation_ = std::make_shared<int>(0);
};

}  // namespace tarvolen::account
