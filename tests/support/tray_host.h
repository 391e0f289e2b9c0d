// What a desktop's tray host does, for tests: a StatusNotifierWatcher on a bus connection of the test's own
// (items register there) and a reader of an item's dbusmenu layout.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QStringList>

namespace tarvolen::testing {

// Stands in for the desktop side of a tray icon over D-Bus. An item registers with the watcher,
// which stores its bus name and passes it to onRegistered; that name then goes to trayMenuLayout,
// which finds the menu's path and decodes the whole tree. trayMenuRows turns the tree into text to
// compare, while trayMenuId picks the id that clickTrayMenu sends back. A layout is a snapshot, so
// it has to be fetched again to see what a click changed.
class TrayWatcher final : public QDBusVirtualObject {
 public:
  static constexpr const char* kService = "org.kde.StatusNotifierWatcher";
  static constexpr const char* kPath = "/StatusNotifierWatcher";

  // Registers the watcher's name and object on `bus`.
  bool start(QDBusConnection bus) {
    // Kept before anything is registered, so that stop() also cleans up after a start that got
    // only halfway. The object goes up before the name, so whoever sees the name appear can
    // already call it.
    bus_ = std::make_unique<QDBusConnection>(bus);
    return bus.registerVirtualObject(QString::fromLatin1(kPath), this, QDBusConnection::SingleNode) &&
           bus.registerService(QString::fromLatin1(kService));
  }
  // May be called repeatedly: the reset makes a later call, such as the destructor's, do nothing.
  void stop() {
    if (!bus_) return;
    bus_->unregisterService(QString::fromLatin1(kService));
    bus_->unregisterObject(QString::fromLatin1(kPath));
    bus_.reset();
  }
  ~TrayWatcher() override { stop(); }

  // The registered items' bus names, in order.
  QStringList items;
  // Runs once the item is in `items` and its registration has been answered.
  std::function<void(const QString&)> onRegistered;

  // Only describes the interface; handleMessage does not read it, so a new member must be added in
  // both places, and a new property in the GetAll list too.
  QString introspect(const QString&) const override {
    return QStringLiteral(
        "<interface name=\"org.kde.StatusNotifierWatcher\">"
        "<method name=\"RegisterStatusNotifierItem\"><arg type=\"s\" direction=\"in\"/></method>"
        "<method name=\"RegisterStatusNotifierHost\"><arg type=\"s\" direction=\"in\"/></method>"
        "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
        "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
        "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
        "<signal name=\"StatusNotifierItemRegistered\"><arg type=\"s\"/></signal>"
        "</interface>");
  }
  // True means the call was answered here; false makes Qt reply with a D-Bus error.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QString member = message.member();
    if (message.interface() == QLatin1String(kService) && member == u"RegisterStatusNotifierItem") {
      QString item = message.arguments().value(0).toString();
      // An item may register with an object path instead of a bus name; the sender's name is
      // stored then. "/StatusNotifierItem" sent by ":1.42" becomes ":1.42", and trayMenuPath uses
      // its own fixed path.
      if (item.startsWith(u'/')) item = message.service();
      items.push_back(item);
      connection.send(message.createReply());
      if (onRegistered) onRegistered(item);
      return true;
    }
    if (message.interface() == QLatin1String(kService) && member == u"RegisterStatusNotifierHost") {
      connection.send(message.createReply());
      return true;
    }
    if (message.interface() == u"org.freedesktop.DBus.Properties") {
      // The interface name is argument 0 and the property name argument 1; GetAll has no second
      // argument, which leaves this empty and unused.
      const QString name = message.arguments().value(1).toString();
      if (member == u"Get") {
        // Get must return a D-Bus variant, hence the wrapper; the map of GetAll wraps its values
        // by itself.
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(property(name)))));
        return true;
      }
      if (member == u"GetAll") {
        QVariantMap all;
        for (const char* p : {"IsStatusNotifierHostRegistered", "ProtocolVersion", "RegisteredStatusNotifierItems"})
          all.insert(QString::fromLatin1(p), property(QString::fromLatin1(p)));
        connection.send(message.createReply(QVariant::fromValue(all)));
        return true;
      }
    }
    return false;
  }

 private:
  QVariant property(const QString& name) const {
    // Reported whether or not a host has registered, so an item that checks for one finds it.
    if (name == u"IsStatusNotifierHostRegistered") return true;
    if (name == u"ProtocolVersion") return 0;
    if (name == u"RegisteredStatusNotifierItems") return items;
    return {};
  }
  std::unique_ptr<QDBusConnection> bus_;
};

// One entry of a dbusmenu layout.
struct MenuNode {
  int id = 0;
  // Holds just what the item sent; readers must supply the default for a missing key.
  QVariantMap props;
  std::vector<MenuNode> children;
};

// Reads the fields in wire order, as the argument is a cursor that each read moves on. Every child
// comes as a variant around another such structure, so it is unwrapped and read by recursion; a
// leaf has an empty array, which ends the recursion.
inline MenuNode readMenuNode(const QDBusArgument& arg) {
  MenuNode n;
  arg.beginStructure();
  arg >> n.id >> n.props;
  arg.beginArray();
  while (!arg.atEnd()) {
    QDBusVariant v;
    arg >> v;
    n.children.push_back(readMenuNode(v.variant().value<QDBusArgument>()));
  }
  arg.endArray();
  arg.endStructure();
  return n;
}

// The item's menu path (its "Menu" property), "" when it cannot be read.
inline QString trayMenuPath(QDBusConnection& bus, const QString& item) {
  QDBusMessage get = QDBusMessage::createMethodCall(item, QStringLiteral("/StatusNotifierItem"),
                                                    QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Menu");
  // With the GUI loop running: the item may live in this very process.
  QDBusMessage reply = bus.call(get, QDBus::BlockWithGui, 10000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  // The property's variant sits inside the reply's own; a value of another type ends up as an
  // empty path.
  return reply.arguments().at(0).value<QDBusVariant>().variant().value<QDBusObjectPath>().path();
}

// Nullopt means the menu could not be fetched, while an empty menu gives a node without children.
inline std::optional<MenuNode> trayMenuLayout(QDBusConnection& bus, const QString& item) {
  const QString path = trayMenuPath(bus, item);
  if (path.isEmpty()) return std::nullopt;
  QDBusMessage call = QDBusMessage::createMethodCall(item, path, QStringLiteral("com.canonical.dbusmenu"),
                                                     QStringLiteral("GetLayout"));
  // Asks from the root entry (0), at unlimited depth (-1), for all properties (empty list).
  call << 0 << -1 << QStringList();
  QDBusMessage reply = bus.call(call, QDBus::BlockWithGui, 10000);
  // The layout is the second value of the reply, after the revision number.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return std::nullopt;
  return readMenuNode(reply.arguments().at(1).value<QDBusArgument>());
}

// A row as a tray host draws it: "-" for a separator, "[label]" for a check box ("*" when checked), "label >"
// for a submenu; hidden rows are left out.
inline std::vector<std::string> trayMenuRows(const MenuNode& root) {
  std::vector<std::string> out;
  for (const MenuNode& c : root.children) {
    // A missing "visible" counts as shown, so only an explicit false hides the row.
    if (c.props.contains(QStringLiteral("visible")) && !c.props.value(QStringLiteral("visible")).toBool()) continue;
    if (c.props.value(QStringLiteral("type")).toString() == u"separator") {
      out.push_back("-");
      continue;
    }
    std::string label = c.props.value(QStringLiteral("label")).toString().toStdString();
    if (c.props.value(QStringLiteral("toggle-type")).toString() == u"checkmark") {
      // Any state but 1, a missing one included, is drawn unchecked: "Sound" gives "[Sound*]" at 1
      // and "[Sound]" at 0.
      const bool on = c.props.value(QStringLiteral("toggle-state")).toInt() == 1;
      label = "[" + label + (on ? "*" : "") + "]";
    }
    if (c.props.value(QStringLiteral("children-display")).toString() == u"submenu") label += " >";
    out.push_back(label);
  }
  return out;
}

// The top-level entry labelled `label`, -1 for none.
inline int trayMenuId(const MenuNode& root, const std::string& label) {
  // Compares the plain label, not the drawn row: "Sound" matches where "[Sound*]" does not. Hidden
  // entries count too, submenus are not searched, and the first of equal labels wins.
  for (const MenuNode& c : root.children)
    if (c.props.value(QStringLiteral("label")).toString().toStdString() == label) return c.id;
  return -1;
}

// The host's click on an entry.
inline void clickTrayMenu(QDBusConnection& bus, const QString& item, int id) {
  QDBusMessage click = QDBusMessage::createMethodCall(item, trayMenuPath(bus, item),
                                                      QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"));
  // The types must match the method's signature, so the closing timestamp is an unsigned 0u.
  click << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
  // Waits for the answer with the GUI loop running, so an item in this same process can handle the
  // click.
  bus.call(click, QDBus::BlockWithGui, 10000);
}

}  // namespace tarvolen::testing
