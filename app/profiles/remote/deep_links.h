// Install links ("<scheme>://install-config?url=<subscription address>") handed to the application by the
// system: the links queued by the shell (the first argument, a second start's hand-over) reach one handler once
// the root has started listening.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QString>
#include <QStringList>

namespace tarvolen::profiles {

// The subscription address of an install link: host "install-config" (any case), its "url" parameter decoded
// as a form value, and only an http(s) address with a host.
std::optional<std::string> installLinkAddress(const QString& uri);

class DeepLinkService {
 public:
  using Handler = std::function<void(std::string url)>;
  static DeepLinkService& instance();

  // A link from the system; held until someone listens.
  void deliver(const QString& uri);
  // Logs "initAppLinksListen"; replaces an earlier handler; the links held so far go to it in order.
  void listenDeepLinks(Handler handler);
  void cancelDeepLinkListening();
  bool isListening() const { return static_cast<bool>(handler_); }

 private:
  void onDeepLink(const QString& uri);
  Handler handler_;
  QStringList held_;
};

}  // namespace tarvolen::profiles
