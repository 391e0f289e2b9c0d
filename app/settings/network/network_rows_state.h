// What the basic, network and DNS rows cannot do by binding alone: the keep-alive and delay-test URL checks, the
// ordered entries of the hosts and nameserver-policy maps for their editors, the system-proxy and TUN switches
// handed to the set-up notifier, and the DNS block's reset.
#pragma once

#include <cstdint>
#include <optional>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/models/patch.h"
#include "app/state/container/container.h"

namespace tarvolen::settings {

// The keep-alive interval typed in the dialog: a whole number with an optional sign that the kernel can read (it
// takes the interval as a 32-bit number and refuses the whole configuration past it); none otherwise.
std::optional<std::int64_t> keepAliveFromText(const QString& text);
// The dialog's message for `text`, none when it passes: empty, then not a number (for "Interval").
std::optional<QString> keepAliveError(const QString& text);
// The delay-test URL's message, none when it passes: empty, then not an http(s) URL with a host (the kernel's
// delay test fetches over HTTP only).
std::optional<QString> testUrlError(const QString& text);
// The map as [{key, value}] in its stored order, the key-value editor's input.
QVariantList mapEntries(const models::Map<std::string, std::string>& map);

class NetworkRowsState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The dialog's Reset value of the delay-test URL: the settings record's own default.
  Q_PROPERTY(QString defaultTestUrl READ defaultTestUrl CONSTANT)

 public:
  explicit NetworkRowsState(QObject* parent = nullptr);
  NetworkRowsState(state::ProviderContainer& container, QObject* parent = nullptr);

  // "" when the text passes.
  Q_INVOKABLE QString keepAliveMessage(const QString& text) const;
  Q_INVOKABLE QString testUrlMessage(const QString& text) const;
  // The dialog's result stored as keepAliveInterval; false (nothing stored) for a text that does not pass.
  Q_INVOKABLE bool storeKeepAlive(const QString& text);
  QString defaultTestUrl() const;
  // The map at "hosts" or "dns.nameserverPolicy" of the kernel patch as [{key, value}], in order.
  Q_INVOKABLE QVariantList patchMapEntries(const QString& path) const;
  // Not awaited: a refusal or failure is shown as a quickConnection failure by the set-up notifier.
  Q_INVOKABLE void setSystemProxy(bool enable);
  // Queued by the TUN switch; the row keeps showing the core's real state.
  Q_INVOKABLE void setTun(bool enable);
  // The DNS part back to its defaults; the override flag and every other field stay. False when nothing changed.
  Q_INVOKABLE bool resetDns();

 private:
  state::ProviderContainer* container_ = nullptr;
};

}  // namespace tarvolen::settings
