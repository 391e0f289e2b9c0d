// The cost of reading the core's messages: pushed events decoded and dispatched as they arrive, and a long reply
// through the worker thread, each against a bare Boost.JSON parse of the same texts.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <QCoreApplication>

#include "app/core_link/core_controller.h"
#include "app/core_link/core_event_handler.h"
#include "app/state/logger/app_logger.h"
#include "app/state/utils/clock.h"
#include "platform/ipc/pipe_transport.h"

namespace {

using namespace tarvolen;

// Takes the pipe's place without any I/O: it keeps the sink so that Link can raise transport
// events by hand, and the last frame so that a benchmark can answer it.
class NullTransport final : public ipc::PipeTransport {
 public:
  void startServer(const QString&, ipc::TransportSink s) override { sink = std::move(s); }
  // Reports success for every frame. Keeping just the latest is enough, as the reply benchmark has
  // one request open at a time.
  bool sendFrame(const QByteArray& m) override {
    last = m.toStdString();
    return true;
  }
  void stopServer() override {}
  ipc::TransportSink sink;
  std::string last;
};

// Counts every callback alike, so the benchmark can tell whether all its events came through.
class CountingListener final : public corelink::CoreEventListener {
 public:
  void onLog(const models::Log&) override { ++count; }
  void onDelay(const models::Delay&) override { ++count; }
  void onRequest(const models::TrackerInfo&) override { ++count; }
  void onLoaded(const std::string&) override { ++count; }
  void onCrash(const std::string&) override { ++count; }
  void setUpdating(const QString&, bool) override { ++count; }
  std::size_t count = 0;
};

// A request event of about 1 KB, as the core pushes one per new connection.
std::string requestEvent(int i) {
  // This filler ends up as the file name in processPath and brings the event to about 1 KB.
  std::string process(600, 'p');
  return R"({"method":"message","id":"","data":{"type":"request","data":{"id":"c)" + std::to_string(i) +
         R"(","upload":1024,"download":4096,"start":"2024-05-01T10:00:00Z","chains":["HK 01","Proxy"],"rule":"DomainSuffix","rulePayload":"example.com","metadata":{"network":"tcp","type":"HTTP","sourceIP":"127.0.0.1","sourcePort":"50123","destinationIP":"127.0.0.2","destinationPort":"443","host":"www.example.com","dnsMode":"normal","processPath":"/usr/bin/)" +
         process + R"(","remoteDestination":"127.0.0.2:443"}}}})";
}

std::vector<std::string> events() {
  std::vector<std::string> out;
  for (int i = 0; i < 2000; ++i) out.push_back(requestEvent(i));
  return out;
}

// Wires a controller to the null transport, a virtual clock and one counting listener. The
// constructor body runs after all members exist, and its sink calls need the controller to have
// registered with the transport by then.
struct Link {
  Link() {
    // An empty console function keeps log output from being printed and timed.
    state::AppLogger::instance().setConsole([](const QString&) {});
    transport.sink(ipc::TransportEvent{0, {}});
    transport.sink(ipc::TransportEvent{1, {}});
    handler.addListener(&listener);
  }
  ~Link() {
    // Moves virtual time on without waiting, so work due on the clock within 400 seconds comes up
    // while the controller, handler and listener are all still alive.
    clock.advance(std::chrono::seconds(400));
    handler.removeListener(&listener);
  }
  state::VirtualClock clock;
  NullTransport transport;
  corelink::CoreEventHandler handler;
  CountingListener listener;
  // Declared last because it refers to the members above; it is thus built after them and
  // destroyed before them.
  corelink::CoreController controller{transport, handler, clock, QStringLiteral("bench")};
};

// 2,000 request events of ~1 KB: decode, queue and dispatch to one listener.
void BM_EventsDecodedAndDispatched(benchmark::State& state) {
  const auto texts = events();
  Link link;
  for (auto _ : state) {
    for (const auto& t : texts) link.controller.handleTransportText(t);
    // Runs once per batch, after all 2,000 texts have been handed in, and delivers what they
    // queued on this thread's event loop.
    QCoreApplication::processEvents();
  }
  // The count must match exactly, so lost and doubled events both fail the run: 50 iterations need
  // 100,000 callbacks.
  if (link.listener.count != texts.size() * state.iterations()) state.SkipWithError("events lost");
  state.SetItemsProcessed(static_cast<int64_t>(texts.size() * state.iterations()));
  // Uses the first text's length for all. Ids run from c0 to c1999, so a text is at most three
  // bytes longer.
  state.SetBytesProcessed(static_cast<int64_t>(texts[0].size() * texts.size() * state.iterations()));
}
BENCHMARK(BM_EventsDecodedAndDispatched)->Unit(benchmark::kMillisecond);

// The floor for the benchmark above: the same texts and the same totals, but no decoding into
// models, queue or listener.
void BM_EventsBareParse(benchmark::State& state) {
  const auto texts = events();
  for (auto _ : state)
    for (const auto& t : texts) benchmark::DoNotOptimize(boost::json::parse(t));
  state.SetItemsProcessed(static_cast<int64_t>(texts.size() * state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(texts[0].size() * texts.size() * state.iterations()));
}
BENCHMARK(BM_EventsBareParse)->Unit(benchmark::kMillisecond);

// A row takes about 110 bytes, so the row count sets the size of the reply.
std::string bigReplyData() {
  boost::json::array rows;
  for (int i = 0; i < 11'000; ++i)
    rows.push_back(boost::json::object{{"name", "provider-" + std::to_string(i)}, {"type", "Proxy"},
                                       {"vehicle-type", "HTTP"}, {"count", 120}, {"update-at", "2024-05-01T10:00:00Z"}});
  return boost::json::serialize(rows);  // about 1 MB
}

// A 1 MB reply: decoded on the worker and handed back to the UI loop, until its caller has it.
void BM_MegabyteReplyThroughWorker(benchmark::State& state) {
  const std::string data = bigReplyData();
  Link link;
  for (auto _ : state) {
    auto call = link.controller.sendActionRequest(models::ActionMethod::getProxies);
    // The id is chosen by the controller for each call, so it is read from the frame just sent;
    // the reply has to carry it to reach this call.
    const auto request = boost::json::parse(link.transport.last).as_object();
    // The data is already JSON and goes in unquoted, as an array. The loop that follows sleeps
    // until an event arrives, so waiting for the worker does not spin.
    link.controller.handleTransportText(R"({"method":"getProxies","id":")" +
                                        std::string(request.at("id").as_string()) + R"(","data":)" + data + "}");
    while (!call.isReady()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  // Counts the data without its envelope, as the bare parse does, so both rates rest on the same
  // bytes.
  state.SetBytesProcessed(static_cast<int64_t>(data.size() * state.iterations()));
}
// The decoding runs on a worker thread, whose time the main thread's CPU clock would miss.
BENCHMARK(BM_MegabyteReplyThroughWorker)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MegabyteBareParse(benchmark::State& state) {
  const std::string data = bigReplyData();
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(data));
  state.SetBytesProcessed(static_cast<int64_t>(data.size() * state.iterations()));
}
BENCHMARK(BM_MegabyteBareParse)->Unit(benchmark::kMillisecond);

}  // namespace

// Written out instead of using the library's macro, because the event loop calls need a
// QCoreApplication that exists before the first benchmark and outlives the last.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
