/*
 * Walks NetworkManager's device list one D-Bus call at a time and gives the network name of the
 * first wireless device that has one. The calls are awaited, so the thread is free between them,
 * but their time-outs add up: one wireless device takes four calls, up to 8 s. A property that
 * cannot be read only rules out its device.
 */
#include "platform/wifi/wifi_ssid.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <qcoro/qcorodbuspendingcall.h>

namespace tarvolen::platform {

namespace {

constexpr int kTimeoutMs = 2000;
constexpr int kDeviceTypeWifi = 2;
const QString kService = QStringLiteral("org.freedesktop.NetworkManager");

// Any failure gives an invalid QVariant, which the caller's conversions turn into 0, an empty path
// or empty bytes. The reference parameters are used only before the co_await, so they need not
// outlive the suspension.
QCoro::Task<QVariant> property(const QString& path, const QString& interface, const QString& name) {
  QDBusMessage msg = QDBusMessage::createMethodCall(kService, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  msg << interface << name;
  QDBusPendingCall call = QDBusConnection::systemBus().asyncCall(msg, kTimeoutMs);
  const QDBusMessage reply = co_await call;
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) co_return QVariant();
  // Get wraps its result in a D-Bus variant, so the inner value has to be unwrapped.
  co_return reply.arguments().first().value<QDBusVariant>().variant();
}

}  // namespace

QCoro::Task<std::optional<QString>> NetworkManagerSsidSource::getSsid() {
  if (!QDBusConnection::systemBus().isConnected()) co_return std::nullopt;
  QDBusMessage msg = QDBusMessage::createMethodCall(kService, QStringLiteral("/org/freedesktop/NetworkManager"),
                                                    kService, QStringLiteral("GetDevices"));
  QDBusPendingCall call = QDBusConnection::systemBus().asyncCall(msg, kTimeoutMs);
  const QDBusMessage reply = co_await call;
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) co_return std::nullopt;
  const auto devices = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().first());
  for (const QDBusObjectPath& device : devices) {
    const QVariant type = co_await property(device.path(), kService + ".Device", QStringLiteral("DeviceType"));
    if (type.toUInt() != kDeviceTypeWifi) continue;
    const QVariant ap =
        co_await property(device.path(), kService + ".Device.Wireless", QStringLiteral("ActiveAccessPoint"));
    const QString apPath = ap.value<QDBusObjectPath>().path();
    // D-Bus has no null object path; "/" stands for no access point.
    if (apPath.isEmpty() || apPath == QStringLiteral("/")) continue;
    const QVariant ssid = co_await property(apPath, kService + ".AccessPoint", QStringLiteral("Ssid"));
    const QByteArray bytes = ssid.toByteArray();
    // An SSID is raw bytes, read here as UTF-8. An empty one moves on to the next device.
    if (!bytes.isEmpty()) co_return QString::fromUtf8(bytes);
  }
  co_return std::nullopt;
}

}  // namespace tarvolen::platform
