// NoticeMarkdown: what the notice view renders: the notice text as Markdown (HTML converted), its pictures taken
// out and resolved against the base address (http(s) or image data only), and the link policy.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace tarvolen::screens::dashboard {

class NoticeMarkdown : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString text MEMBER text_ NOTIFY changed)
  Q_PROPERTY(QString baseUrl MEMBER baseUrl_ NOTIFY changed)
  // The Markdown without its pictures; "" shows nothing.
  Q_PROPERTY(QString markdown READ markdown NOTIFY changed)
  // One map per usable picture in text order: source, alt, svg.
  Q_PROPERTY(QVariantList images READ images NOTIFY changed)

 public:
  explicit NoticeMarkdown(QObject* parent = nullptr);
  QString markdown() const;
  QVariantList images() const;
  // A tapped link: opened outside when it is http(s) with a host, else "This link is not supported in the app".
  Q_INVOKABLE void openLink(const QString& href);

 signals:
  void changed();

 private:
  QString text_, baseUrl_;
};

}  // namespace tarvolen::screens::dashboard
