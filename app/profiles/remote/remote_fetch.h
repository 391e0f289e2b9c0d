// One HTTP exchange of the remote lookups on a caller's client, awaited: the status, the address it ended at
// after redirects and the body (a body over the limit is cut off and flagged).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <QByteArray>
#include <QNetworkRequest>
#include <QUrl>
#include <QCoro/QCoroTask>

class QNetworkAccessManager;

namespace tarvolen::profiles {

struct FetchedBytes {
  int status = 0;
  QUrl finalUrl;
  QByteArray body;
  bool oversize = false;
  // The transport's error text; empty when a response came (whatever its status).
  QString error;
};

// A GET, or a POST of `postBody` when one is given.
QCoro::Task<FetchedBytes> fetchBytes(QNetworkAccessManager& client, QNetworkRequest request,
                                     std::optional<QByteArray> postBody, std::size_t bodyLimit);

}  // namespace tarvolen::profiles
