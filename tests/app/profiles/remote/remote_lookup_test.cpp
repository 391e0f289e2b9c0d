// The remote lookups against servers on loopback: unbound 1.17 answering DNS-over-HTTPS from its local data, a
// scripted python3 endpoint (wrong ids, delays, HTTPS documents and redirects), the resolution's race on a
// virtual clock with its cache in a real preference file, and the update check over unbound's TXT record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QCoro/QCoroTask>

#include <boost/json.hpp>

#include "app/account/panel_providers.h"
#include "app/account/session/service_config_checks.h"
#include "app/models/view_state.h"
#include "app/profiles/remote/dns_txt.h"
#include "app/profiles/remote/service_config_resolver.h"
#include "app/profiles/remote/update_check.h"
#include "app/profiles/subscription/subscription_fetch.h"
#include "app/state/global/global_app_state.h"
#include "app/state/logger/app_logger.h"
#include "app/state/preferences/preference_store.h"
#include "app/state/preferences/preferences_service.h"
#include "app/state/providers/settings.h"
#include "app/state/utils/clock.h"
#include "platform/secret/secret.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"
#include "tests/support/test_certs.h"

namespace tarvolen::profiles {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// QCoreApplication keeps references to argc and argv, so they are static like the object itself.
// The instance is never deleted and serves the tests of the whole process.
QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "app_remote_lookup_test";
  static char* argv[] = {name, nullptr};
  static auto* a = new QCoreApplication(argc, argv);
  return *a;
}

// Runs the Qt event loop in slices of up to 20 ms until `done` holds. The limit is real time, even
// in tests with a virtual clock. The condition is tested before the time, so one that holds is
// reported as true however late it is.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

template <class T>
T await(QCoro::Task<T>& task) {
  // Not ready after 30 s is recorded as a failure, yet the code goes on into waitFor, which blocks
  // until the task finishes. The task is taken by reference, so callers keep it in a named
  // variable.
  EXPECT_TRUE(pumpUntil([&] { return task.isReady(); }, 30s));
  return QCoro::waitFor(task);
}

std::string base64(const std::string& in) { return QByteArray::fromStdString(in).toBase64().toStdString(); }

// TXT data as unbound's local-data writes it.
std::string quoted(const std::string& text) {
  // Quotes and backslashes get a backslash in front, so {"a":1} becomes "{\"a\":1}" with the outer
  // quotes included.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// It has 107 bytes, and its Base64 144, so either form fits in a single TXT character-string of at
// most 255 bytes.
const std::string kDoc = R"({"hosts":["https://panel-a.test","https://panel-b.test"],"Authentication":"Remote","userAgent":"remote-ua"})";

class RemoteLookup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app();
    // One CA serves the whole suite; SetUp signs a new server certificate with it for each test.
    ca_ = new testsupport::TestCert(testsupport::MakeCert("lookup test CA", nullptr, true, -1, 2));
    // The process' TLS trusts the test CA: the seam every client of these lookups goes through.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    auto cas = tls.caCertificates();
    cas.append(QSslCertificate(QByteArray::fromStdString(ca_->CertPEM()), QSsl::Pem));
    tls.setCaCertificates(cas);
    // The default applies to the whole process and to connections made later, so it is set before
    // a test opens any. Teardown leaves it in place.
    QSslConfiguration::setDefaultConfiguration(tls);
  }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    const auto leaf = testsupport::MakeCert("127.0.0.1", ca_, false, -1, 2, "IP:127.0.0.1,DNS:localhost");
    cert_ = path("cert.pem");
    key_ = path("key.pem");
    testsupport::WriteFile(cert_, leaf.CertPEM());
    testsupport::WriteFile(key_, leaf.KeyPEM());
  }

  std::string path(const std::string& name) const { return dir_.filePath(QString::fromStdString(name)).toStdString(); }

  // unbound answering DNS-over-HTTPS on its own port from `localData` lines; its /dns-query URL.
  std::string startUnbound(const std::vector<std::string>& localData) {
    const int port = testsupport::lowFreePort();
    // `interface` and `https-port` must name the same port, since unbound speaks HTTPS only on
    // interfaces bound to its https-port. The zone is static: a name without data there gets the
    // "no such name" result, while a name that exists with other types gets an empty successful
    // answer. The tests rely on both.
    std::string conf = "server:\n  interface: 127.0.0.1@" + std::to_string(port) + "\n  https-port: " +
                       std::to_string(port) + "\n  tls-service-key: \"" + key_ + "\"\n  tls-service-pem: \"" + cert_ +
                       "\"\n  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  directory: \"" +
                       dir_.path().toStdString() + "\"\n  pidfile: \"\"\n  use-syslog: no\n  logfile: \"\"\n" +
                       "  access-control: 127.0.0.0/8 allow\n  module-config: \"iterator\"\n" +
                       // Records come back in the order written: the split document is joined in answer order.
                       "  rrset-roundrobin: no\n" +
                       "  local-zone: \"cfg.test.\" static\n";
    // The data has double quotes of its own from quoted(), so single quotes enclose it. A line
    // containing a single quote would break the configuration.
    for (const auto& d : localData) conf += "  local-data: '" + d + "'\n";
    testsupport::WriteFile(path("unbound.conf"), conf);
    unbound_.Start({"unbound", "-d", "-c", path("unbound.conf")});
    // Waiting for the port before returning keeps a test's first query from racing the server's
    // start. A failure here is recorded but does not stop the test.
    EXPECT_TRUE(testsupport::WaitListening("127.0.0.1", port)) << "unbound did not start";
    return "https://127.0.0.1:" + std::to_string(port) + "/dns-query";
  }

  // The scripted endpoint with `script`; its base URL. Each call makes another one.
  std::string startScripted(const json::object& script) {
    const int port = testsupport::lowFreePort();
    // With the port in the file name, several endpoints can share the directory, and scriptedLog
    // can find the right log from the base URL alone.
    const std::string file = path("script" + std::to_string(port) + ".json");
    testsupport::WriteFile(file, json::serialize(script));
    scripted_.emplace_back(std::make_unique<testsupport::PeerProcess>(std::vector<std::string>{
        "/usr/bin/python3", SCRIPTED_DOH, std::to_string(port), cert_, key_, file}));
    EXPECT_TRUE(testsupport::WaitListening("127.0.0.1", port)) << "the scripted endpoint did not start";
    return "https://127.0.0.1:" + std::to_string(port);
  }
  std::string scriptedLog(const std::string& base) {
    // Takes what follows the last colon as the port, so `base` must be the value from
    // startScripted, without a path added. A log that does not exist yet reads as an empty string,
    // which lets a test poll it.
    const std::string port = base.substr(base.rfind(':') + 1);
    std::ifstream in(path("script" + port + ".json.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The arguments are taken by value: the coroutine can be suspended after the caller's full
  // expression has ended, when references to temporaries would dangle.
  QCoro::Task<std::expected<std::vector<std::string>, std::string>> lookup(std::string name,
                                                                         std::vector<std::string> endpoints) {
    co_return co_await dohTxtLookup(client_, std::move(name), std::move(endpoints));
  }

  static testsupport::TestCert* ca_;
  // Members are destroyed in reverse order, so the network client and the process objects go
  // before the directory holding the servers' files.
  QTemporaryDir dir_;
  std::string cert_, key_;
  testsupport::PeerProcess unbound_;
  std::vector<std::unique_ptr<testsupport::PeerProcess>> scripted_;
  QNetworkAccessManager client_;
};
testsupport::TestCert* RemoteLookup::ca_ = nullptr;

TEST_F(RemoteLookup, UnboundServesTheDocumentAsJsonAsBase64AndSplitOverTwoRecords) {
  const std::string b64 = base64(kDoc);
  // The cut at 73 of 144 characters is not on a four-character boundary, so the pieces of 73 and
  // 71 decode properly only when joined in order.
  const std::size_t half = b64.size() / 2 + 1;
  const std::string doh = startUnbound({
      "json.cfg.test. TXT " + quoted(kDoc),
      "spf.cfg.test. TXT \"v=spf1 -all\"",
      "spf.cfg.test. TXT " + quoted(kDoc),
      "b64.cfg.test. TXT " + quoted(b64),
      "split.cfg.test. TXT " + quoted(b64.substr(0, half)),
      "split.cfg.test. TXT " + quoted(b64.substr(half)),
      "none.cfg.test. A 127.0.0.1",
  });
  // The first name is in capitals with a trailing dot, while the zone has it in lower case without
  // one.
  for (const std::string name : {"JSON.cfg.test.", "spf.cfg.test", "b64.cfg.test", "split.cfg.test"}) {
    SCOPED_TRACE(name);
    auto task = lookup(name, {doh});
    auto records = await(task);
    ASSERT_TRUE(records) << records.error();
    auto text = selectTxtConfigText(*records);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, kDoc);
  }
  // An endpoint that answers without TXT records, twice: nothing to remember but "null".
  auto none = lookup("none.cfg.test", {doh, doh});
  // The name exists but has only an address record, so each answer is a success with no TXT in it.
  // No endpoint leaves an error behind, and the message ends in "null".
  auto records = await(none);
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error(), "Unable to resolve DNS TXT config: null");
  // A name that is not there is a failed query.
  auto missing = lookup("missing.cfg.test", {doh});
  auto failed = await(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Unable to resolve DNS TXT config: DNS TXT query failed");
}

TEST_F(RemoteLookup, AWrongIdFailsTheFirstEndpointAndTheNextOneIsAskedWithANewId) {
  const std::string doh = startUnbound({"json.cfg.test. TXT " + quoted(kDoc)});
  // This endpoint replies, but under another id. It is listed first below, so the lookup succeeds
  // only by moving on to unbound.
  const std::string wrong = startScripted(json::object{{"doh", json::object{{"mode", "wrong-id"}, {"records", json::array{"{}"}}}}});
  auto task = lookup("json.cfg.test", {wrong + "/dns-query", doh});
  auto records = await(task);
  ASSERT_TRUE(records) << records.error();
  EXPECT_EQ(*records, std::vector<std::string>{kDoc});
  // The scripted server's log shows what was really sent: a POST to the given path that asks for
  // DNS wire format.
  const std::string log = scriptedLog(wrong);
  EXPECT_NE(log.find("POST /dns-query "), std::string::npos) << log;
  EXPECT_NE(log.find(" application/dns-message"), std::string::npos) << "the Accept header: " << log;

  // Only the wrong id answered: its mismatch is the error the lookup ends with.
  auto alone = lookup("json.cfg.test", {wrong + "/dns-query"});
  auto failed = await(alone);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Unable to resolve DNS TXT config: DNS response ID mismatch");
  // Refused before anything is sent.
  auto bad = lookup("a_b.cfg.test", {wrong + "/dns-query"});
  auto refused = await(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Invalid DNS TXT query");
}

// The resolution over a real preference file, on a virtual clock for its 7 s limit.
class Resolution : public RemoteLookup {
 protected:
  void SetUp() override {
    // The base class goes first, because it checks the temporary directory and writes the
    // certificate files. An ASSERT failing in there returns only from that function, not from this
    // one.
    RemoteLookup::SetUp();
    protector_ = std::move(*secret::OpenUserProtector(std::filesystem::path(path("key"))));
    prefs_ = std::make_unique<state::PreferencesService>(dir_.path(), *protector_, state::AppLogger::instance(),
                                                         clock_);
    ASSERT_TRUE(prefs_->canOpenPreferences());
    // The holder is one object for the process, so it is emptied before and after each test; a
    // configuration applied by one test would otherwise be seen by the next.
    account::ServiceConfigHolder::instance().clear();
  }
  void TearDown() override { account::ServiceConfigHolder::instance().clear(); }

  // The built-in configuration pointing at `doc` and `domain`.
  static account::ServiceConfig builtIn(std::string doc, std::string domain) {
    account::ServiceConfig c = account::defaultServiceConfig();
    c.remoteConfigUrl = std::move(doc);
    c.dnsTxtDomain = std::move(domain);
    return c;
  }

  // Reads the cache through a store of its own on the same file, so it sees what was written to
  // disk and not what the service may hold in memory. A file that does not open, a failed read and
  // an absent key all give nullopt.
  std::optional<std::string> cached() {
    state::PreferenceStore store(prefs_->getPreferencesFilePath().toStdString());
    if (!store.open()) return std::nullopt;
    auto v = store.getString(kRemoteConfigCacheKey);
    return v ? *v : std::nullopt;
  }

  QCoro::Task<account::ServiceConfig> resolve(account::ServiceConfig config, std::vector<std::string> endpoints) {
    auto shared = std::make_shared<QNetworkAccessManager>();
    // Both adapters add what the resolver's callback lacks: the network manager and, for DNS, the
    // endpoint list. They share ownership of the manager, so it lives as long as any copy of them.
    // They are plain functions that return a task, so no coroutine frame depends on their
    // captures.
    ServiceConfigResolver::Fetch https = [shared](std::string url, account::ServiceConfig b) {
      return fetchFromHttps(*shared, std::move(url), std::move(b));
    };
    ServiceConfigResolver::Fetch dns = [shared, endpoints](std::string domain, account::ServiceConfig b) {
      return fetchFromDns(*shared, std::move(domain), std::move(b), endpoints);
    };
    ServiceConfigResolver resolver(https, dns, *prefs_, clock_);
    // Awaiting here, instead of returning the resolver's task, keeps this frame and the local
    // resolver alive until the result is there.
    co_return co_await resolver.resolve(std::move(config));
  }

  // The preferences service is built on the clock and the protector, so it is declared after them
  // and destroyed first.
  state::VirtualClock clock_;
  std::unique_ptr<secret::Protector> protector_;
  std::unique_ptr<state::PreferencesService> prefs_;
};

TEST_F(Resolution, NothingReachableAppliesTheBuiltInConfigurationAndWritesNothing) {
  // The port is free and nothing is started on it, so connections fail quickly instead of running
  // into a timeout.
  const int closed = testsupport::lowFreePort();
  const std::string nowhere = "https://127.0.0.1:" + std::to_string(closed);
  SubscriptionService subscriptions;
  ServiceConfigEnvironment env;
  // The environment holds plain pointers to objects of this test and the callbacks capture locals
  // by reference. The background part therefore has to finish before the test returns, which the
  // second wait makes sure of.
  env.preferences = prefs_.get();
  env.clock = &clock_;
  env.subscriptions = &subscriptions;
  env.dohEndpoints = {nowhere + "/dns-query"};
  env.builtIn = [&] { return builtIn(nowhere + "/config", "cfg.test"); };
  // Empty means the callback has not run, which a plain bool could not tell apart from a call with
  // false.
  std::optional<bool> background;
  env.onBackgroundDone = [&](bool applied) { background = applied; };
  auto start = resolveServiceConfig(env);
  // The task is ready once a configuration can be used for startup; the network attempts may still
  // be going on. The first check sees that early value, the later ones the state after the
  // background work.
  ASSERT_TRUE(pumpUntil([&] { return start.isReady(); }));
  QCoro::waitFor(start);
  ASSERT_TRUE(account::ServiceConfigHolder::instance().value());
  EXPECT_EQ(*account::ServiceConfigHolder::instance().value(), env.builtIn()) << "startup-fallback";
  ASSERT_TRUE(pumpUntil([&] { return background.has_value(); }));
  // True even though no source answered: the built-in configuration was applied again, and nothing
  // went into the cache.
  EXPECT_TRUE(*background);
  EXPECT_EQ(*account::ServiceConfigHolder::instance().value(), env.builtIn());
  EXPECT_FALSE(cached());
  // Applied does not mean usable, as the built-in configuration has no valid API address.
  EXPECT_FALSE(account::hasValidApiBaseUrl(*account::ServiceConfigHolder::instance().value()));
}

TEST_F(Resolution, ADnsAnswerAfterTheLimitIsIgnoredAndTheCacheStands) {
  const std::string cachedDoc = R"({"hosts":["https://cached.test"]})";
  {
    std::function<bool(state::PreferenceStore&)> write = [&](state::PreferenceStore& s) {
      return s.setString(kRemoteConfigCacheKey, cachedDoc);
    };
    auto w = prefs_->enqueuePreferencesTask(std::move(write));
    // The write has to be on record before the resolution starts, since the test expects its
    // fallback to come from this cache.
    ASSERT_TRUE(await(w).value_or(false));
  }
  const std::string slow =
      startScripted(json::object{{"doh", json::object{{"delay", 3}, {"records", json::array{kDoc}}}}});
  auto task = resolve(builtIn("", "cfg.test"), {slow + "/dns-query"});
  // The answer comes 3 s later in real time; the 7 s limit passes at once on the virtual clock.
  ASSERT_TRUE(pumpUntil([&] { return scriptedLog(slow).find("POST") != std::string::npos; }));
  // Advancing only after the POST is in the log means the query is under way when the limit
  // passes, so the answer that is dropped is a real one.
  clock_.advance(7s);
  const account::ServiceConfig got = await(task);
  EXPECT_EQ(got.apiBaseUrl, "https://cached.test");
  QElapsedTimer waited;
  waited.start();
  // The condition never holds, so this always runs the full 4 s, a second more than the server's
  // delay. The false result is expected and ignored.
  pumpUntil([] { return false; }, 4s);  // the late answer arrives and is dropped
  EXPECT_EQ(cached(), cachedDoc) << "nothing was written";
}

TEST_F(Resolution, AnInvalidDnsAnswerLosesToAValidHttpsDocumentWhichIsCached) {
  const std::string httpsDoc = R"({"data":")" + base64(kDoc) + R"("})";
  // One server plays both sources. Its DNS answer is well-formed JSON, but its only host is plain
  // http, so it yields no usable API address and must not win the race by being first.
  const std::string server = startScripted(json::object{
      {"doh", json::object{{"records", json::array{R"({"hosts":["http://plain.test"]})"}}}},
      {"paths", json::object{{"/config", json::object{{"body", httpsDoc}}}}}});
  auto task = resolve(builtIn(server + "/config", "cfg.test"), {server + "/dns-query"});
  const account::ServiceConfig got = await(task);
  EXPECT_EQ(got.apiBaseUrl, "https://panel-a.test");
  EXPECT_EQ(got.appName, "Remote");
  ASSERT_TRUE(cached());
  // Both sides are parsed, so differences in spacing or key order in the cached text do not
  // matter.
  EXPECT_EQ(json::parse(*cached()), json::parse(kDoc)) << "the decoded document is cached, not its envelope";

  // Applied: the subscriptions carry the label and try the hosts.
  SubscriptionService subscriptions;
  applyServiceConfig(got, "forced-refresh", subscriptions);
  EXPECT_EQ(subscriptions.embeddedHosts(), (std::vector<std::string>{"https://panel-a.test", "https://panel-b.test"}));
  EXPECT_EQ(subscriptions.buildUserAgent().rfind("remote-ua", 0), 0u) << subscriptions.buildUserAgent();
  // The address belongs to a host that is not configured, yet the first candidate is on the first
  // configured host. Here rfind with position 0 tests for a prefix.
  const auto candidates = subscriptions.subscriptionCandidateUrls("https://elsewhere.test/api/v1/client/subscribe?token=t");
  ASSERT_FALSE(candidates.empty());
  EXPECT_EQ(candidates.front().rfind("https://panel-a.test", 0), 0u) << candidates.front();
  // applyServiceConfig also sets the holder, so both places now agree on the same configuration.
  EXPECT_EQ(*account::ServiceConfigHolder::instance().value(), got);
}

TEST_F(Resolution, ADocumentRedirectedToPlainHttpIsRefused) {
  const std::string server = startScripted(json::object{
      {"paths", json::object{{"/config", json::object{{"status", 302}, {"location", "http://127.0.0.1:9/config"}}}}}});
  auto task = resolve(builtIn(server + "/config", ""), {});
  const account::ServiceConfig got = await(task);
  // A refused document leaves the built-in configuration as it was, and nothing is cached.
  EXPECT_EQ(got, builtIn(server + "/config", ""));
  EXPECT_FALSE(cached());
  // Shows that the document was really requested, so the refusal comes from the redirect and not
  // from a fetch that never took place.
  EXPECT_NE(scriptedLog(server).find("GET /config"), std::string::npos);
}

// The update check: unbound's TXT record for the endpoint's host is the manifest.
TEST_F(Resolution, TheUpdateCheckReadsUnboundsRecordAndDontRemindAgainClearsTheSetting) {
  const std::string doh =
      startUnbound({"upd.cfg.test. TXT " + quoted(base64(R"({"version":"v2.1.0","body":"- Fix A\n- Fix B","download_url":"https://dl.test/x"})"))});
  auto container = state::makeStartupContainer(models::initialAppState(3, models::Brightness::light), models::Config{});
  std::vector<std::pair<QString, std::optional<QString>>> asked;
  // Stands for the user's choice: false is the cancel button, true is confirm, and empty is a
  // dialog closed without a choice. The callback reads it by reference, so changing it here steers
  // the next dialog.
  std::optional<bool> answer = false;
  std::vector<QUrl> opened;
  UpdateCheckServices services;
  services.client = &client_;
  services.dohEndpoints = {doh};
  services.currentVersion = "2.0.9";
  services.endpoint = "upd.cfg.test";
  services.container = container.get();
  services.openUrl = [&](const QUrl& u) { opened.push_back(u); };
  // This lambda is itself a coroutine, and its captures live in the closure and not in the frame.
  // `services` holds the closure and must therefore outlive any dialog task.
  services.confirm = [&](QString title, QString message, QString, std::optional<QString> cancel)
      -> QCoro::Task<std::optional<bool>> {
    asked.emplace_back(title + "|" + message, cancel);
    co_return answer;
  };
  // The endpoint is a bare host name, which is looked up as a TXT record. The record holds the
  // manifest in Base64, and "v2.1.0" loses its "v".
  auto fetch = fetchUpdateManifest(services);
  auto release = await(fetch);
  ASSERT_TRUE(release);
  EXPECT_EQ((*release)["tag_name"], "2.1.0");

  // Manual: Cancel keeps the setting.
  auto manual = showUpdateDialog(release, services, true);
  await(manual);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_FALSE(asked[0].second) << "the dialog's own Cancel";
  EXPECT_TRUE(asked[0].first.contains("- Fix B"));
  EXPECT_TRUE(container->read(state::appSettingProvider).autoCheckUpdate);
  // Automatic: "Don't remind again" turns it off.
  auto automatic = showUpdateDialog(release, services, false);
  await(automatic);
  ASSERT_EQ(asked.size(), 2u);
  ASSERT_TRUE(asked[1].second);
  EXPECT_FALSE(container->read(state::appSettingProvider).autoCheckUpdate);
  // Confirmed: the download page opens.
  answer = true;
  // The setting is off by now, yet the dialog still appears and acts, so showUpdateDialog does not
  // consult it.
  auto go = showUpdateDialog(release, services, false);
  await(go);
  EXPECT_EQ(opened, std::vector<QUrl>{QUrl("https://dl.test/x")});
  // Dismissed: nothing happens.
  answer.reset();
  auto dismissed = showUpdateDialog(release, services, false);
  await(dismissed);
  // Still the one page from the confirmed dialog, so closing without a choice does not count as
  // consent.
  EXPECT_EQ(opened.size(), 1u);

  // Nothing newer: the manual check says so.
  services.currentVersion = "2.1.0";
  auto same = fetchUpdateManifest(services);
  EXPECT_FALSE(await(same));
}

}  // namespace
}  // namespace tarvolen::profiles
