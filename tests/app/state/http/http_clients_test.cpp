/*
 * Runs the IP lookup table and the timed HTTP client against loopback servers. The table tests
 * turn origins into services, pairing each origin with the row at the same position, and send
 * requests through checkIpRace to see that path and keys belong together. The client tests measure
 * how long a silent or stalling server is tolerated before the request is aborted. The requests
 * need the Qt event loop, which QCoro::waitFor and waitUntil run, since client and server share
 * one thread.
 */
#include <QNetworkReply>
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include "app/state/http/ip_check.h"
#include "app/state/http/ip_lookup.h"
#include "app/state/http/ip_lookup_table.h"
#include "app/state/http/timed_http_client.h"
#include "app/state/logger/app_logger.h"
#include "app/state/utils/clock.h"
#include "tests/app/state/http/lookup_server.h"
#include "tests/app/state/providers/providers_test_support.h"

namespace tarvolen::state {
namespace {

using namespace std::chrono_literals;
using testing::LookupServer;
using testing::waitUntil;

// Drops the server's own "/ip" path, so that the path in the resulting lookup URL can come only
// from the table row.
QUrl origin(const LookupServer& s) {
  QUrl u = s.url();
  u.setPath(QString());
  return u;
}

TEST(IpLookupTableTest, EachRowAsksItsPathAndReadsItsKeys) {
  testing::ensureApp();
  VirtualClock clock;
  AppLogger logger{&clock};
  logger.setConsole([](const QString&) {});
  TimedHttpClient http;
  for (std::size_t i = 0; i < kIpLookupRows.size(); ++i) {
    const IpLookupRow& row = kIpLookupRows[i];
    const QByteArray body = "{\"" + QByteArray(row.ipKey.data()) + "\":\"192.0.2." + QByteArray::number(int(i)) +
                            "\",\"" + QByteArray(row.countryKey.data()) + "\":\"de\"}";
    LookupServer server(200, body);
    // Only row i has this server; the others point at a closed port.
    std::vector<QUrl> origins(kIpLookupRows.size(), QUrl(QStringLiteral("http://127.0.0.1:1")));
    origins[i] = origin(server);
    std::vector<IpLookupService> table = ipLookupTable(origins);
    ASSERT_EQ(table.size(), kIpLookupRows.size());
    // A race of one: no other service can supply the answer that is checked below.
    auto result = QCoro::waitFor(checkIpRace(http, {table[i]}, nullptr, logger));
    ASSERT_TRUE(result.info) << "row " << i;
    // The row that reads "query" and "countryCode" does not take the others' answers, nor they its.
    const std::size_t other = i == 4 ? 0 : 4;
    auto wrong = QCoro::waitFor(checkIpRace(http, {keyedIpLookup(table[i].url, std::string(kIpLookupRows[other].ipKey),
                                                                 std::string(kIpLookupRows[other].countryKey))},
                                            nullptr, logger));
    EXPECT_FALSE(wrong.info) << "row " << i;
    EXPECT_EQ(result.info->ip, "192.0.2." + std::to_string(i));
    // lastHead now holds the second request's head; both requests used table[i].url, so the path
    // is the row's in either case.
    EXPECT_TRUE(server.lastHead.startsWith("GET " + QByteArray(row.path.data()) + " HTTP/1.1")) << server.lastHead.constData();
  }
}

TEST(IpLookupTableTest, OnlyHttpsOriginsAreTakenBeyondLoopback) {
  const std::vector<QUrl> origins{QUrl(QStringLiteral("https://lookup.example")),
                                  QUrl(QStringLiteral("http://lookup.example")),
                                  QUrl(QStringLiteral("ftp://lookup.example")), QUrl(),
                                  QUrl(QStringLiteral("http://127.0.0.1:8080"))};
  // The plain HTTP name, the ftp origin and the empty URL are dropped. The loopback origin moves
  // up to table[1] but keeps the path of its original position, index 4, so rows are matched
  // before entries are dropped.
  const auto table = ipLookupTable(origins);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].url.toString(), QStringLiteral("https://lookup.example/"));
  EXPECT_EQ(table[1].url.toString(), QStringLiteral("http://127.0.0.1:8080/json")) << "row 5's path";
}

TEST(IpLookupTableTest, BuiltInServicesUnlessTheEnvironmentNamesOthers) {
  // Built in: one HTTPS service for each row.
  const auto builtIn = ipLookupTable(ipLookupOrigins(std::nullopt));
  ASSERT_EQ(builtIn.size(), kIpLookupRows.size());
  for (std::size_t i = 0; i < builtIn.size(); ++i) {
    EXPECT_EQ(builtIn[i].url.scheme(), QStringLiteral("https")) << i;
    EXPECT_EQ(builtIn[i].url.path().toStdString(), kIpLookupRows[i].path) << i;
  }
  // Named: row by row, an empty entry leaving its row out; named as empty, nobody is asked.
  const auto named = ipLookupTable(ipLookupOrigins(QStringLiteral(" http://127.0.0.1:8080 , ,https://lookup.test")));
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0].url.toString(), QStringLiteral("http://127.0.0.1:8080/"));
  EXPECT_EQ(named[1].url.toString(), QStringLiteral("https://lookup.test/json")) << "the third row's path";
  EXPECT_TRUE(ipLookupTable(ipLookupOrigins(QString())).empty());
}

class TimedHttpClientTest : public ::testing::Test {
 protected:
  // Ends with the reply's error and how long it took.
  std::pair<QNetworkReply::NetworkError, qint64> get(QNetworkAccessManager& http, const QUrl& url) {
    QElapsedTimer t;
    t.start();
    QNetworkReply* reply = http.get(QNetworkRequest(url));
    // EXPECT and not ASSERT, because a fatal GoogleTest assertion cannot be used in a function
    // that returns a value.
    EXPECT_TRUE(waitUntil([&] { return reply->isFinished(); }, 5s));
    const auto error = reply->error();
    reply->deleteLater();
    return {error, t.elapsed()};
  }
};

TEST_F(TimedHttpClientTest, SilenceBeforeOrDuringTheAnswerAbortsAtItsPhasesLimit) {
  testing::ensureApp();
  // The limit for receiving is three times the first one, so the elapsed time tells which limit
  // struck: under 880 ms for a server that never answers, at least 600 ms for one that stalls
  // after its head.
  TimedHttpClient http(nullptr, HttpTimeouts{300ms, 900ms, 300ms});
  http.setDefaultUserAgent(kIpLookupUserAgent);
  LookupServer silent(200, {}, true);
  const auto [e1, t1] = get(http, silent.url());
  EXPECT_EQ(e1, QNetworkReply::OperationCanceledError);
  EXPECT_GE(t1, 280);
  EXPECT_LT(t1, 880);
  // The hanging server still records the request head, so the default user agent can be checked
  // without an answer.
  EXPECT_TRUE(silent.lastHead.contains(
      "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36\r\n"));

  // The answer began: receiving may stay silent longer.
  LookupServer stalling(200, {}, false, true);
  const auto [e2, t2] = get(http, stalling.url());
  EXPECT_EQ(e2, QNetworkReply::OperationCanceledError);
  // Well past the first phase's 300 ms; Qt's coarse timers may fire up to 5 % early, so not measured to 900.
  EXPECT_GE(t2, 600);

  // A complete answer within the limits must not be aborted by them.
  LookupServer fine(200, R"({"ip":"192.0.2.1"})");
  EXPECT_EQ(get(http, fine.url()).first, QNetworkReply::NoError);
}

}  // namespace
}  // namespace tarvolen::state
