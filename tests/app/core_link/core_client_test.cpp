/*
 * Drives CoreClient against a recorded transport and a clock moved by hand, so that replies,
 * silence and time limits can be played out exactly. Much of it is one table: a row holds a call,
 * the raw reply and the text its outcome should print as, and a shared loop sends, answers and
 * compares. The later tests cover what the table can't hold: a list too long to decode at once,
 * the exact limit of several calls, calls made before connecting, and the probe that shares TUN
 * queries. A test has to call connect() first if its requests are to reach the transport.
 */
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/core_link/core_client.h"
#include "app/core_link/tun_status_probe.h"
#include "tests/app/core_link/test_support.h"

namespace tarvolen::corelink {
namespace {

using namespace std::chrono_literals;
using testing::ControllerTest;

// Turns the three ways a call can end, a value, a CoreFailure or another exception, into one
// string, so that calls with different result types fit the same table. Both parameters are taken
// by value: the coroutine suspends at co_await, and references to the caller's temporaries would
// dangle by the time it resumes. CoreFailure is caught first so that its kind and message are
// printed apart instead of as one what() text.
template <class T>
QCoro::Task<std::string> described(QCoro::Task<T> task, std::function<std::string(const T&)> show) {
  try {
    co_return show(co_await task);
  } catch (const CoreFailure& f) {
    co_return "CoreFailure(" + std::string(models::valueName(f.kind())) + ", " + f.message().toStdString() + ")";
  } catch (const std::exception& e) {
    co_return std::string("throws ") + e.what();
  }
}

// The quotes keep an empty result visible: updateGeoData's success prints as '' and not as
// nothing.
std::string quoted(const std::string& s) { return "'" + s + "'"; }
std::string boolText(const bool& b) { return b ? "true" : "false"; }

// One call and its expected outcome. The reply has two layers of absence that must not be mixed
// up: nullopt lets the call run into its time limit, while "\"\"" is a reply that arrives and
// carries an empty text.
struct Row {
  const char* name;
  std::function<QCoro::Task<std::string>(CoreClient&)> call;
  std::optional<std::string> reply;  // data JSON of the reply, none for no reply at all
  // Handed to the transport along with the data. With -1 the getProfileConfig row throws the data,
  // "file not found", as its message.
  int code = 0;
  std::string expected;
  // An empty string turns the comparison off. Serialised JSON has at least one character, so no
  // real payload is lost to this convention.
  std::string sentData = "";  // the request's data, when checked
};

class CoreClientCalls : public ControllerTest {
 protected:
  // Made once the controller exists: the client keeps a reference to it.
  void SetUp() override {
    ControllerTest::SetUp();
    // This directory comes back in two expected requests: "/home/u/app/profiles/7.yaml" for
    // getProfileConfig(7) and the home-dir sent by initCore.
    client_.emplace(*controller_, [] { return QStringLiteral("/home/u/app"); });
  }
  void TearDown() override {
    ControllerTest::TearDown();
    client_.reset();
  }
  std::optional<CoreClient> client_;
};

// Silence has no common meaning across the calls, and the rows fix it one by one: startListener
// and getTunStatus throw a CoreFailure, getProfileConfig throws a plain message, setupConfig
// returns its error as text, getMemory gives 0 and isCoreInitialised gives false. A change to
// shared reply handling can easily shift one of these without touching the others.
TEST_F(CoreClientCalls, RepliesAndTheEmptyReply) {
  connect();
  // The tasks are moved along because a QCoro task can't be copied.
  const auto text = [](QCoro::Task<std::string> t) { return described<std::string>(std::move(t), quoted); };
  const auto flag = [](QCoro::Task<bool> t) { return described<bool>(std::move(t), boolText); };
  // Prints current up/down, then total up/down. A null counter reads as 0, so current 1 and 2 with
  // total 30 and null gives "1/2 30/0".
  const auto traffic = [](CoreClient& c) {
    return described<TrafficSnapshot>(c.getTrafficSnapshot(), [](const TrafficSnapshot& s) {
      return std::to_string(s.current.up) + "/" + std::to_string(s.current.down) + " " + std::to_string(s.total.up) +
             "/" + std::to_string(s.total.down);
    });
  };
  // The fallback of -2 differs from the -1 a silent core produces, so a delay that came back
  // without a value can't pass for a timed out one.
  const auto delay = [](CoreClient& c) {
    return described<models::Delay>(c.asyncTestDelay("hk", "http://t"), [](const models::Delay& d) {
      return d.name + " " + d.url + " " + std::to_string(d.value.value_or(-2));
    });
  };
  // Serialising the whole object also checks the keys: "rule" in the reply has to come out as
  // "rules", in the same place between "mode" and "ipv6".
  const auto config = [](CoreClient& c) {
    return described<json::object>(c.getProfileConfig(7), [](const json::object& o) { return json::serialize(o); });
  };
  // Many replies are JSON inside a JSON string, hence the escaped quotes: the outer string is the
  // reply's data and its content is parsed a second time. getProfileConfig differs, as its data is
  // the object itself.
  const std::vector<Row> rows = {
      {"startListener true", [&](CoreClient& c) { return flag(c.startListener()); }, "true", 0, "true", "true"},
      {"startListener empty text", [&](CoreClient& c) { return flag(c.startListener()); }, "\"\"", 0, "true"},
      {"startListener false", [&](CoreClient& c) { return flag(c.startListener()); }, "false", 0,
       "CoreFailure(listenerStart, false)"},
      {"startListener tun", [&](CoreClient& c) { return flag(c.startListener()); },
       "\"TUN_CREATE_FAILED: no adapter\"", 0, "CoreFailure(tunCreate, no adapter)"},
      {"startListener mixed", [&](CoreClient& c) { return flag(c.startListener()); },
       "\"MIXED_LISTENER_FAILED: port 7890: in use\"", 0,
       "CoreFailure(listenerStart, MIXED_LISTENER_FAILED: port 7890: in use)"},
      {"startListener silent", [&](CoreClient& c) { return flag(c.startListener()); }, std::nullopt, 0,
       "CoreFailure(listenerStart, No core response within 5 seconds)"},
      {"getTunStatus", [&](CoreClient& c) { return flag(c.getTunStatus()); }, "true", 0, "true"},
      {"getTunStatus silent", [&](CoreClient& c) { return flag(c.getTunStatus()); }, std::nullopt, 0,
       "CoreFailure(tunStatus, )"},
      {"traffic", traffic, R"("{\"current\":{\"up\":1,\"down\":2},\"total\":{\"up\":30,\"down\":null}}")", 0,
       "1/2 30/0", "true"},
      {"traffic empty text", traffic, "\"\"", 0, "0/0 0/0"},
      {"traffic silent", traffic, std::nullopt, 0, "0/0 0/0"},
      {"traffic without total", traffic, R"("{\"current\":{}}")", 0,
       "throws traffic snapshot lacks its current and total objects"},
      {"delay", delay, R"("{\"name\":\"hk\",\"url\":\"http://t\",\"value\":85}")", 0, "hk http://t 85",
       R"("{\"proxy-name\":\"hk\",\"timeout\":10000,\"test-url\":\"http://t\"}")"},
      {"delay silent", delay, std::nullopt, 0, "hk http://t -1"},
      {"setupConfig silent", [&](CoreClient& c) { return text(c.setupConfig({})); }, std::nullopt, 0,
       "'Core is unavailable'"},
      {"setupConfig error", [&](CoreClient& c) { return text(c.setupConfig({})); }, "\"not initialized\"", 0,
       "'not initialized'"},
      {"updateExternalProvider silent", [&](CoreClient& c) { return text(c.updateExternalProvider("p")); },
       std::nullopt, 0, "'Core is unavailable'"},
      {"sideLoadExternalProvider silent", [&](CoreClient& c) { return text(c.sideLoadExternalProvider("p", "x")); },
       std::nullopt, 0, "'Core is unavailable'"},
      {"deleteFile silent", [&](CoreClient& c) { return text(c.deleteFile("/f")); }, std::nullopt, 0,
       "'Core is unavailable'"},
      {"updateGeoData", [&](CoreClient& c) { return text(c.updateGeoData(models::GeoResource::GEOIP)); }, "\"\"", 0,
       "''", "\"GEOIP\""},
      {"updateGeoData silent", [&](CoreClient& c) { return text(c.updateGeoData(models::GeoResource::ASN)); },
       std::nullopt, 0, "'Core is unavailable'"},
      {"getProfileConfig", config, R"({"mode":"rule","rule":["MATCH,DIRECT"],"ipv6":false})", 0,
       R"({"mode":"rule","rules":["MATCH,DIRECT"],"ipv6":false})", "\"/home/u/app/profiles/7.yaml\""},
      {"getProfileConfig error", config, "\"file not found\"", -1, "throws file not found"},
      {"getProfileConfig silent", config, std::nullopt, 0, "throws Core is unavailable"},
      {"getMemory", [&](CoreClient& c) { return described<std::int64_t>(c.getMemory(), [](const std::int64_t& n) { return std::to_string(n); }); },
       "\"1048576\"", 0, "1048576"},
      {"getMemory silent", [&](CoreClient& c) { return described<std::int64_t>(c.getMemory(), [](const std::int64_t& n) { return std::to_string(n); }); },
       std::nullopt, 0, "0"},
      {"isCoreInitialised silent", [&](CoreClient& c) { return flag(c.isCoreInitialised()); }, std::nullopt, 0,
       "false"},
      {"initCore", [&](CoreClient& c) { return flag(c.initCore(5)); }, "true", 0, "true",
       R"("{\"home-dir\":\"/home/u/app\",\"version\":5}")"},
      {"getProxies silent",
       [&](CoreClient& c) {
         using Listing = models::Expected<models::ProxiesData>;
         // The listing is an Expected, so a failure would print as "error ...". Silence must give
         // an empty listing instead, "0 0".
         return described<Listing>(c.getProxies(), [](const Listing& d) {
           if (!d) return "error " + d.error().text();
           return std::to_string(d->proxies.size()) + " " + std::to_string(d->all.size());
         });
       },
       std::nullopt, 0, "0 0"},
      {"getConnections silent",
       [&](CoreClient& c) {
         // Unlike getProxies, silence isn't turned into an empty result here; the JSON error
         // reaches the caller.
         return described<std::vector<models::TrackerInfo>>(
             c.getConnections(), [](const std::vector<models::TrackerInfo>& l) { return std::to_string(l.size()); });
       },
       std::nullopt, 0, "throws invalid JSON: incomplete JSON"},
      // One entry that does not read is left out; the pass keeps the rest.
      {"getConnections one bad entry",
       [&](CoreClient& c) {
         // The metadata of entry "b" is the number 7 where an object belongs, so "a" alone remains
         // and the count is 1.
         return described<std::vector<models::TrackerInfo>>(
             c.getConnections(), [](const std::vector<models::TrackerInfo>& l) { return std::to_string(l.size()); });
       },
       R"("{\"connections\":[{\"id\":\"a\",\"start\":\"2026-12-14T10:00:00Z\",\"chains\":[],\"rule\":\"\",)"
       R"(\"rulePayload\":\"\",\"metadata\":{}},{\"id\":\"b\",\"metadata\":7}]}")",
       0, "1"},
      {"getExternalProviders empty",
       [&](CoreClient& c) {
         return described<std::vector<models::ExternalProvider>>(
             c.getExternalProviders(),
             [](const std::vector<models::ExternalProvider>& l) { return std::to_string(l.size()); });
       },
       "\"\"", 0, "0"},
      {"getExternalProvider unknown",
       [&](CoreClient& c) {
         // An empty text stands for a provider the core doesn't know, and becomes an empty
         // optional, not an error.
         return described<std::optional<models::ExternalProvider>>(
             c.getExternalProvider("x"),
             [](const std::optional<models::ExternalProvider>& p) { return p ? p->name : std::string("none"); });
       },
       "\"\"", 0, "none"},
      {"fetchSubscription silent",
       [&](CoreClient& c) {
         // Silence comes back as an outcome with the code "error" and a message. Were it thrown,
         // the row would print "throws ..." instead.
         return described<ActionOutcome>(c.fetchSubscription({"https://s", {}, true, 10000, 20000}),
                                         [](const ActionOutcome& o) {
                                           return std::string(models::valueName(o.code)) + " " + o.error;
                                         });
       },
       std::nullopt, 0, "error Core is unavailable"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Frames pile up over the whole table, so the count taken before the call is the index of this
    // row's request.
    const auto sent = transport_.frames.size();
    auto task = row.call(*client_);
    // The request has to be out as soon as the call returns. This is an ASSERT because the lines
    // below use that frame by index.
    ASSERT_EQ(transport_.frames.size(), sent + 1);
    if (!row.sentData.empty()) {
      EXPECT_EQ(json::serialize(transport_.frame(sent).at("data")), row.sentData);
    }
    // 181 s is past the longest limit checked in EachCallWaitsItsOwnLimit, the 180 s of
    // setupConfig, so a single jump ends a silent row's wait.
    if (row.reply) transport_.reply(sent, *row.reply, row.code);
    else clock_.advance(181s);
    // Waits because a result may need further turns of the event loop. A task that stays
    // unfinished ends the table here, whereas a wrong text below fails its own row and lets the
    // rest run.
    ASSERT_TRUE(testing::waitUntil([&] { return task.isReady(); }));
    EXPECT_EQ(testing::resultOf(task), row.expected);
  }
}

TEST_F(CoreClientCalls, LongProviderListIsDecodedOffTheUiLoop) {
  connect();
  json::array list;
  for (int i = 0; i < 400; ++i)
    list.push_back(json::object{{"name", "provider-" + std::to_string(i)}, {"type", "Proxy"}, {"path", nullptr},
                                {"count", i}, {"subscription-info", nullptr}, {"vehicle-type", "HTTP"},
                                {"update-at", "2024-05-01T10:00:00Z"}});
  const std::string text = json::serialize(list);
  // Keeps the premise true: 400 entries must average 128 characters to reach 51200, and the
  // shortest, number 0, takes 140. If entries are trimmed, the list may no longer be long enough
  // for the check that follows.
  ASSERT_GE(text.size(), 51200u);
  auto providers = client_->getExternalProviders();
  // Wrapping the text in a json::value before serialising encodes it twice, as the core's text
  // replies are. Index 0 is right because connect() leaves no frame behind.
  transport_.reply(0, json::serialize(json::value(text)));
  EXPECT_FALSE(providers.isReady());  // waits for the worker
  const auto got = testing::resultOf(providers);
  ASSERT_EQ(got.size(), 400u);
  // The last entry shows that the order and the fields survive the trip through the worker.
  EXPECT_EQ(got[399].name, "provider-399");
  EXPECT_EQ(got[399].count, 399);
}

TEST_F(CoreClientCalls, EachCallWaitsItsOwnLimit) {
  connect();
  struct Limit {
    const char* name;
    std::function<QCoro::Task<void>(CoreClient&)> call;
    std::chrono::milliseconds limit;
  };
  // Gives calls of different result types one signature and swallows their failures, since some of
  // them throw on a timeout and here the moment of finishing is what counts. It captures nothing,
  // so the coroutine doesn't depend on the lambda object while suspended.
  auto drop = [](auto task) -> QCoro::Task<void> {
    try {
      co_await std::move(task);
    } catch (...) {
    }
  };
  const std::vector<Limit> limits = {
      {"asyncTestDelay", [&](CoreClient& c) { return drop(c.asyncTestDelay("a", "u")); }, 6s},
      {"startListener", [&](CoreClient& c) { return drop(c.startListener()); }, 5s},
      {"stopListener", [&](CoreClient& c) { return drop(c.stopListener()); }, 5s},
      {"getTunStatus", [&](CoreClient& c) { return drop(c.getTunStatus()); }, 3s},
      {"fetchSubscription", [&](CoreClient& c) { return drop(c.fetchSubscription({"https://s", {}, true, 10000, 20000})); }, 32s},
      {"setupConfig", [&](CoreClient& c) { return drop(c.setupConfig({})); }, 180s},
  };
  for (const auto& l : limits) {
    SCOPED_TRACE(l.name);
    auto task = l.call(*client_);
    // Brackets the limit from both sides: startListener is still pending at 4999 ms and finished
    // at 5000 ms. There is no waitUntil in between, so the task must be complete when advance
    // returns.
    clock_.advance(l.limit - 1ms);
    EXPECT_FALSE(task.isReady());
    clock_.advance(1ms);
    EXPECT_TRUE(task.isReady());
    clock_.advance(1s);
  }
}

// connect() is left out on purpose. Both calls must be finished on return, without a frame being
// sent and without the clock moving.
TEST_F(CoreClientCalls, WithoutACoreListenerAndTunCallsFailAtOnce) {
  auto listener = client_->startListener();
  auto tun = client_->getTunStatus();
  ASSERT_TRUE(listener.isReady() && tun.isReady());
  EXPECT_TRUE(transport_.frames.empty());
  // Pointers, because an initializer list would have to copy the tasks.
  for (auto* t : {&listener, &tun}) {
    try {
      testing::resultOf(*t);
      ADD_FAILURE() << "no failure";
    } catch (const CoreFailure& f) {
      EXPECT_EQ(f.message(), QStringLiteral("Core IPC is disconnected"));
    }
  }
}

TEST_F(CoreClientCalls, TunProbeSharesARunAndForcedQueriesMakeOlderRunsStale) {
  connect();
  std::vector<bool> results;
  bool real = false;
  // The setter both logs a result and stores it in real, and the second lambda hands real back as
  // the last known state. An accepted result thus becomes the fallback of later queries.
  TunStatusProbe probe(clock_, {[&] { return controller_->isConnected(); }, [&] { return real; },
                                [&](bool v) {
                                  results.push_back(v);
                                  real = v;
                                },
                                nullptr, [&] { return client_->getTunStatus(); }, 3s});
  auto a = probe.query();
  auto b = probe.query();
  // Two plain queries made while one is pending share a single request.
  EXPECT_EQ(transport_.frames.size(), 1u);
  auto forced = probe.query(true);
  ASSERT_EQ(transport_.frames.size(), 2u);
  transport_.reply(0, "true");  // the stale run: its result is dropped
  ASSERT_TRUE(a.isReady() && b.isReady());
  // The reply said true, yet both callers get false: a dropped run answers with the last known
  // state, and real hasn't been set so far.
  EXPECT_FALSE(testing::resultOf(a));
  EXPECT_FALSE(testing::resultOf(b));
  EXPECT_TRUE(results.empty());
  transport_.reply(1, "true");
  EXPECT_TRUE(testing::resultOf(forced));
  EXPECT_EQ(results, std::vector<bool>{true});

  auto silent = probe.query();
  clock_.advance(3s);
  ASSERT_TRUE(silent.isReady());
  EXPECT_TRUE(testing::resultOf(silent));  // the fallback, the last known state

  // A lost connection is treated differently from silence: the last known true is not reused, and
  // false is both returned and recorded.
  transport_.event(ipc::TransportEventKind::disconnected);
  auto off = probe.query();
  ASSERT_TRUE(off.isReady());
  EXPECT_FALSE(testing::resultOf(off));
  EXPECT_EQ(results.back(), false);
}

}  // namespace
}  // namespace tarvolen::corelink
