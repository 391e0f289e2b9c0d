// Before ldns, whose own fallback would define true and false as the integers 1 and 0 for the files after it.
#include <stdbool.h>

#include <ldns/ldns.h>
#include <spawn.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "korvel/common/base/base64.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/component/profile/cachefile/cachefile.h"
#include "korvel/component/resolver/enhancer.h"
#include "korvel/component/resolver/relay.h"
#include "korvel/component/resolver/resolver.h"
#include "korvel/component/updater/core_updater.h"
#include "korvel/component/updater/ui_updater.h"
#include "korvel/dns/msg.h"
#include "korvel/hub/executor/executor.h"
#include "korvel/hub/route/common.h"
#include "korvel/hub/route/websocket.h"
#include "korvel/log/log.h"
#include "korvel/tunnel/statistic/manager.h"

// POSIX leaves the declaration of environ to the program. restartExecutable passes it on, so the
// new process starts with the same environment.
extern char** environ;

namespace korvel::hub::route {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// Answers a plain GET with one snapshot; a websocket request gets a snapshot at once and then one
// per interval, in milliseconds, until a write or the timer fails.
Task<void> getConnections(http::ResponseWriter& w, Request& r) {
  if (r.R.Headers.Get("Upgrade") != "websocket") {
    json::value v = statistic::DefaultManager().Snapshot().MarshalJSON();
    co_await renderJSON(w, v);
    co_return;
  }
  auto up = co_await wsUpgrade(r.R, w);
  if (!up) co_return;
  auto conn = up->Conn;
  int64_t interval = 1000;
  if (auto text = r.Query("interval"); !text.empty()) {
    // The whole text must be a number: "500ms" parses as 500 but stops at the 'm', so p is not the
    // end. The upgrade is already done here, so the refusal is a close and not an HTTP error.
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), interval);
    // Not a number, or no positive pause: the stream ends before it starts.
    if (ec != std::errc() || p != text.data() + text.size() || interval <= 0) {
      conn->Close();
      co_return;
    }
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto at = std::chrono::steady_clock::now();
  std::string buf;
  for (;;) {
    buf = encodeJSON(statistic::DefaultManager().Snapshot().MarshalJSON());
    // Nothing here reads from the client, so a failed write is how the loop learns that it has
    // gone.
    if (co_await wsWriteServerText(*conn, bytesOf(buf))) break;
    // The deadline moves on from the last deadline, not from now, so the time spent on a snapshot
    // does not add up. With 1000 ms and 40 ms of work the wait is 960 ms; if the work outlasts the
    // interval, the wait ends at once.
    at += std::chrono::milliseconds(interval);
    timer.expires_at(at);
    // as_tuple hands the error over as a value; without it a failed wait would throw and skip the
    // Close below.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  conn->Close();
}

Task<void> closeAllConnections(http::ResponseWriter& w, Request&) {
  std::vector<statistic::TrackerPtr> all;
  // Collects first and closes afterwards, so no tracker is closed while Range is still walking
  // over them. Returning true keeps the walk going.
  statistic::DefaultManager().Range([&all](const statistic::TrackerPtr& t) {
    all.push_back(t);
    return true;
  });
  for (const auto& t : all) t->Close();
  co_await noContent(w);
}

Task<void> closeConnection(http::ResponseWriter& w, Request& r) {
  // An unknown id is no error: the reply is the same, so repeating the request does no harm.
  if (auto t = statistic::DefaultManager().Get(r.Param("id"))) t->Close();
  co_await noContent(w);
}

// An owned ldns packet.
struct pkt {
  // Freed when the scope ends, so the returns in queryDNS need no cleanup of their own. A copy
  // would share the pointer and free it twice, so keep this a plain local.
  ldns_pkt* p = nullptr;
  ~pkt() {
    if (p) ldns_pkt_free(p);
  }
};

std::string rdfText(const ldns_rdf* rdf) {
  if (!rdf) return {};
  // ldns allocates this string and leaves it to the caller to free. It may be null, which gives an
  // empty text, and free accepts null.
  char* s = ldns_rdf2str(rdf);
  std::string out = s ? s : "";
  free(s);
  return out;
}

// Turns one section of a reply into JSON, with the data fields of a record joined by single
// spaces: an MX record with preference 10 reads "10 mail.example.". A null list gives an empty
// array.
json::array records(ldns_rr_list* list) {
  json::array a;
  for (size_t i = 0; list && i < ldns_rr_list_rr_count(list); ++i) {
    ldns_rr* rr = ldns_rr_list_rr(list, i);
    std::string data;
    for (size_t k = 0; k < ldns_rr_rd_count(rr); ++k) {
      if (k) data += ' ';
      data += rdfText(ldns_rr_rdf(rr, k));
    }
    a.push_back(json::object{{"name", rdfText(ldns_rr_owner(rr))},
                             {"type", static_cast<int>(ldns_rr_get_type(rr))},
                             {"TTL", static_cast<uint32_t>(ldns_rr_ttl(rr))},
                             {"data", std::move(data)}});
  }
  return a;
}

// The standard mnemonic in upper case, exactly; 0 when unknown.
uint16_t typeByName(const std::string& name) {
  if (name.empty()) return 0;
  auto t = static_cast<uint16_t>(ldns_get_rr_type_by_name(name.c_str()));
  // Turning the number back into a name makes the match strict. If the lookup accepts "a" as 1,
  // TypeName gives "A", the two differ, and the result is 0.
  if (t == 0 || !dns::KnownType(t) || dns::TypeName(t) != name) return 0;
  return t;
}

// Sends one question through the primary resolver and describes the reply as JSON. The reply is
// used twice: ldns unpacks the records, while the status and flags come from the raw bytes.
Task<void> queryDNS(http::ResponseWriter& w, Request& r) {
  auto resolver = resolver::PrimaryResolver();
  if (!resolver) {
    co_await renderError(w, 500, newError("DNS section is disabled"));
    co_return;
  }
  auto name = r.Query("name");
  auto typeText = r.Query("type");
  if (typeText.empty()) typeText = "A";
  uint16_t qtype = typeByName(typeText);
  if (!qtype) {
    co_await renderError(w, 400, newError("invalid query type"));
    co_return;
  }
  auto query = dns::NewQuery(name, qtype);
  if (!query) {
    co_await renderError(w, 500, newError(query.error().Text()));
    co_return;
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), resolver::DnsQueryTimeout);
  auto ex = resolver->ExchangeContext(ctx, std::move(*query));
  auto reply = co_await std::move(ex);
  // Cancelled before the result is looked at, so the timeout is released on success and failure
  // alike.
  cancel();
  if (!reply) {
    co_await renderError(w, 500, newError(reply.error().Text()));
    co_return;
  }
  pkt p;
  if (ldns_wire2pkt(&p.p, reply->data(), reply->size()) != LDNS_STATUS_OK) {
    co_await renderError(w, 500, newError("dns: reply does not unpack"));
    co_return;
  }
  const auto& m = *reply;
  // Tests a bit in the flag bytes of the DNS header, and a reply too short to hold the byte counts
  // as false. If byte 2 is 0x81, RD (0x01) is true and TC (0x02) is false.
  auto flag = [&m](size_t byte, uint8_t bit) { return m.size() > byte && (m[byte] & bit) != 0; };
  json::object o;
  o["Status"] = dns::MsgRcode(m);
  json::array questions;
  ldns_rr_list* qs = ldns_pkt_question(p.p);
  for (size_t i = 0; qs && i < ldns_rr_list_rr_count(qs); ++i) {
    ldns_rr* q = ldns_rr_list_rr(qs, i);
    questions.push_back(json::object{{"Name", rdfText(ldns_rr_owner(q))},
                                     {"Qtype", static_cast<int>(ldns_rr_get_type(q))},
                                     {"Qclass", static_cast<int>(ldns_rr_get_class(q))}});
  }
  o["Question"] = std::move(questions);
  o["TC"] = flag(2, 0x02);
  o["RD"] = flag(2, 0x01);
  o["RA"] = flag(3, 0x80);
  o["AD"] = flag(3, 0x20);
  o["CD"] = flag(3, 0x10);
  // Empty sections are left out of the object, whereas "Question" is present even when empty.
  if (ldns_rr_list_rr_count(ldns_pkt_answer(p.p))) o["Answer"] = records(ldns_pkt_answer(p.p));
  if (ldns_rr_list_rr_count(ldns_pkt_authority(p.p))) o["Authority"] = records(ldns_pkt_authority(p.p));
  if (ldns_rr_list_rr_count(ldns_pkt_additional(p.p))) o["Additional"] = records(ldns_pkt_additional(p.p));
  json::value v(std::move(o));
  co_await renderJSON(w, v);
}

// Takes a DNS packet in wire form and returns the answer in the same form, without unpacking it.
// Errors go out as plain text, not as the JSON errors of the other handlers, and the method is
// checked here because dohHandler returns this function without a Router.
Task<void> doh(http::ResponseWriter& w, Request& r) {
  auto plain = [&w](int status, std::string_view text) -> Task<void> { co_await renderText(w, status, text); };
  if (!resolver::PrimaryResolver()) {
    co_await plain(500, "DNS section is disabled");
    co_return;
  }
  std::string query;
  if (r.R.Method == "GET") {
    // GET carries the packet as URL-safe base64 without padding.
    auto d = DecodeBase64(r.Query("dns"), Base64::RawURL, Base64Check::Exact);
    if (!d.ok) {
      co_await plain(500, log::RedactHosts("illegal base64 data at input byte " + std::to_string(d.faultAt)));
      co_return;
    }
    query = std::move(d.bytes);
  } else if (r.R.Method == "POST") {
    if (r.R.Headers.Get("Content-Type") != "application/dns-message") {
      co_await plain(500, "invalid content-type");
      co_return;
    }
    std::vector<std::byte> buf(65535);
    size_t got = 0;
    // One Read may bring only part of the body, so reading goes on until the end of the body or
    // until all 65535 bytes, the largest size of a DNS message, are filled.
    while (got < buf.size()) {
      auto n = co_await r.R.Body->Read(std::span(buf).subspan(got));
      if (!n) {
        if (n.error().Is(ErrEOF())) break;
        co_await plain(500, log::RedactHosts(n.error().Text()));
        co_return;
      }
      got += *n;
    }
    query.assign(reinterpret_cast<const char*>(buf.data()), got);
  } else {
    co_await plain(405, "method not allowed");
    co_return;
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), resolver::DnsQueryTimeout);
  // query and target are locals of this coroutine, so both buffers last through the relay and the
  // final Write.
  std::vector<std::byte> target(resolver::DnsPacketLimit);
  auto relay = resolver::relayDnsPacket(ctx, std::as_bytes(std::span(query.data(), query.size())), target,
                                        resolver::DnsPacketLimit);
  auto reply = co_await std::move(relay);
  cancel();
  if (!reply) {
    co_await plain(500, log::RedactHosts(reply.error().Text()));
    co_return;
  }
  w.Headers().Set("Content-Type", "application/dns-message");
  w.WriteHeader(200);
  co_await w.Write(reply->Bytes);
}

Task<void> flushFakeIPPool(http::ResponseWriter& w, Request&) {
  if (Error e = co_await resolver::AwaitFlushFakeIP()) {
    co_await renderError(w, 400, newError(e.Text()));
    co_return;
  }
  co_await noContent(w);
}

Task<void> flushDnsCache(http::ResponseWriter& w, Request&) {
  resolver::ClearCache();
  co_await noContent(w);
}

// Counts bytes of JSON text as sent: 1048576 are accepted, 1048577 are not.
constexpr size_t kStorageLimit = 1048576;

// Without a cache, without the key or with an empty value the reply is still 200, with the JSON
// text null as its body. A stored value goes out byte for byte.
Task<void> getStorage(http::ResponseWriter& w, Request& r) {
  std::optional<std::vector<uint8_t>> v;
  if (auto c = co_await cachefile::AwaitCache(); c && *c) v = (*c)->GetStorage(getEscapeParam(r, "key"));
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  if (v && !v->empty()) co_await w.Write(std::as_bytes(std::span(*v)));
  else co_await w.Write(bytesOf("null"));
}

// Stores the body as it came. Parsing serves only to check that it is JSON and the parsed value is
// dropped, so spacing and number forms survive.
Task<void> setStorage(http::ResponseWriter& w, Request& r) {
  auto body = co_await readBody(r.R, 64 << 20);
  if (!body) {
    co_await renderError(w, 400, newError(body.error().Text()));
    co_return;
  }
  boost::system::error_code ec;
  (void)json::parse(*body, ec);
  if (ec) {
    co_await renderError(w, 400, ErrBadRequest());
    co_return;
  }
  // Comes after the JSON check, so a body that is both invalid and too large gets 400, not 413.
  if (body->size() > kStorageLimit) {
    co_await renderError(w, 413, newError("payload exceeds 1MB limit"));
    co_return;
  }
  if (auto c = co_await cachefile::AwaitCache(); c && *c)
    (*c)->SetStorage(getEscapeParam(r, "key"),
                     std::span(reinterpret_cast<const uint8_t*>(body->data()), body->size()));
  co_await noContent(w);
}

Task<void> deleteStorage(http::ResponseWriter& w, Request& r) {
  if (auto c = co_await cachefile::AwaitCache(); c && *c) (*c)->DeleteStorage(getEscapeParam(r, "key"));
  co_await noContent(w);
}

Result<std::string> executablePath() {
  std::error_code ec;
  // On Linux this link names the file the process was started from, whatever the working directory
  // or argv[0] say.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(ec.message());
  return p.string();
}

// Recovers the arguments from the NUL-separated command line, without the program name: "korvel",
// "-d", "/etc" gives "-d", "/etc". An unreadable file gives an empty list.
std::vector<std::string> processArgs() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    // An empty argument is kept as an empty string, since two NULs in a row give end == start;
    // dropping it would shift the ones after it.
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// Starts path again with the same arguments and environment, then ends this process, so the
// program goes on under a new process id. Shutdown runs first, so what it releases is free before
// the successor starts.
void restartExecutable(const std::string& path) {
  executor::Shutdown();
  auto args = processArgs();
  std::string quoted;
  for (const auto& a : args) quoted += (quoted.empty() ? "" : " ") + Sprintf("%q", a);
  log::Infoln("restarting: %q %s", path, "[" + quoted + "]");
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  // posix_spawn wants a null-terminated array of char pointers. They point into the strings of
  // argv, which must not change from here on.
  std::vector<char*> av;
  for (auto& s : argv) av.push_back(s.data());
  av.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, av.data(), environ);
  // posix_spawn returns the error number itself, so rc and not errno goes to strerror.
  if (rc != 0) log::Fatalln("restarting: %s", std::string(std::strerror(rc)));
  ::_exit(0);
}

// The reply reaches the client before the task that ends the process starts.
Task<void> replyThenRestart(http::ResponseWriter& w, std::string path) {
  json::value v{{"status", "ok"}};
  co_await renderJSON(w, v);
  co_await w.Flush();
  // path is captured by copy, because this coroutine's frame may be gone by the time the task
  // runs.
  runtime::Go([path] {
    // A moment for the server to finish the reply on its own task.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    restartExecutable(path);
  });
}

Task<void> restart(http::ResponseWriter& w, Request&) {
  auto path = executablePath();
  if (!path) {
    co_await renderError(w, 500, newError("getting path: " + path.error().Text()));
    co_return;
  }
  co_await replyThenRestart(w, *path);
}

Task<void> upgradeCore(http::ResponseWriter& w, Request& r) {
  log::Infoln("start update");
  // Read before the update and used again for the restart. Once the running file has been
  // replaced, Linux may show the link with " (deleted)" at its end, which could not be started.
  auto path = executablePath();
  if (!path) {
    co_await renderError(w, 500, newError("getting path: " + path.error().Text()));
    co_return;
  }
  const bool force = r.Query("force") == "true";
  auto update = updater::DefaultCoreUpdater().Update(*path, r.Query("channel"), force);
  // On failure the process keeps running and the client gets the error; only a successful update
  // leads to the restart.
  if (Error e = co_await std::move(update)) {
    log::Warnln("%s", e.Text());
    co_await renderError(w, 500, newError(e.Text()));
    co_return;
  }
  co_await replyThenRestart(w, *path);
}

Task<void> updateUI(http::ResponseWriter& w, Request&) {
  auto ui = updater::CurrentUIUpdater();
  // Starts out as the error for a missing UI and is overwritten by the download's result, so both
  // cases share one failure path.
  Error e("external UI is not configured");
  if (ui) e = co_await ui->DownloadUI();
  if (e) {
    log::Warnln("%s", e.Text());
    co_await renderError(w, 500, newError(e.Text()));
    co_return;
  }
  json::value v{{"status", "ok"}};
  co_await renderJSON(w, v);
  co_await w.Flush();
}

}  // namespace

Router connectionRouter() {
  Router r;
  r.Handle("GET", "/", getConnections);
  r.Handle("DELETE", "/", closeAllConnections);
  r.Handle("DELETE", "/{id}", closeConnection);
  return r;
}

Router dnsRouter() {
  Router r;
  r.Handle("GET", "/query", queryDNS);
  return r;
}

Router cacheRouter() {
  Router r;
  r.Handle("POST", "/fakeip/flush", flushFakeIPPool);
  r.Handle("POST", "/dns/flush", flushDnsCache);
  return r;
}

Router storageRouter() {
  Router r;
  r.Handle("GET", "/{key}", getStorage);
  r.Handle("PUT", "/{key}", setStorage);
  r.Handle("DELETE", "/{key}", deleteStorage);
  return r;
}

Router restartRouter() {
  Router r;
  r.Handle("POST", "/", restart);
  return r;
}

Router upgradeRouter() {
  Router r;
  r.Handle("POST", "/", upgradeCore);
  r.Handle("POST", "/ui", updateUI);
  // The same handler that configRouter offers under its own "/geo".
  r.Handle("POST", "/geo", updateGeoDatabases);
  return r;
}

// Gives out a bare handler for all methods, since doh tells GET from POST itself and answers
// others with 405.
HandlerFn dohHandler() { return doh; }

}  // namespace korvel::hub::route
