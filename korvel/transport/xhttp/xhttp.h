// One proxied stream carried by ordinary HTTP requests: one streaming request (stream-one), a download plus a
// streaming upload (stream-up), or a download plus a train of numbered posts (packet-up). The settings both
// sides share, the padding that varies request and response sizes, the browser-like request headers, the
// client and its transports, the reuse of transports between connections, and the server's request handler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/context.h"
#include "korvel/common/httputils/httputils.h"
#include "korvel/common/net/conn.h"
#include "korvel/component/http/message.h"
#include "korvel/component/http/server.h"

namespace korvel::quic {
class QuicConn;
}

namespace korvel::xhttp {

using Header = http::Header;
template <class T>
using Task = net::Task<T>;

// ---- ranges and settings ----

// An inclusive range; a value drawn from it is Min when Min == Max, else uniform over [Min, Max].
struct Range {
  int64_t Min = 0;
  int64_t Max = 0;
  int64_t Rand() const;
  bool operator==(const Range&) const = default;
};

// "n" or "a-b" (0 <= a <= b), blanks ignored; a blank text parses the fallback instead.
Result<Range> ParseRange(std::string_view text, std::string_view fallback);

struct ReuseConfig {
  std::string MaxConcurrency;
  std::string MaxConnections;
  std::string CMaxReuseTimes;
  std::string HMaxRequestTimes;
  std::string HMaxReusableSecs;
};
struct ManagerRanges {
  Range MaxConcurrency, MaxConnections;
};
struct EntryRanges {
  Range CMaxReuseTimes, HMaxRequestTimes, HMaxReusableSecs;
};
// An absent configuration gives zero ranges.
Result<ManagerRanges> ResolveManagerConfig(const ReuseConfig* c);
Result<EntryRanges> ResolveEntryConfig(const ReuseConfig* c);

struct XPaddingPlacement {
  std::string Placement;  // "header", "queryInHeader", "query", "cookie"
  std::string Key;
  std::string Header;
  std::string RawURL;
};
struct XPaddingConfig {
  int64_t Length = 0;
  XPaddingPlacement Placement;
  std::string Method;  // "tokenish"; anything else: a run of "X"
};

// A cookie a request carries: name and value only.
struct Cookie {
  std::string Name, Value;
};

// A request the client fills and sends.
using Request = http::Request;

struct Config {
  std::string Host;
  std::string Path;
  std::string Mode;
  std::map<std::string, std::string> Headers;
  bool NoGRPCHeader = false;
  std::string XPaddingBytes;
  bool XPaddingObfsMode = false;
  std::string XPaddingKey;
  std::string XPaddingHeader;
  std::string XPaddingPlacement;
  std::string XPaddingMethod;
  std::string UplinkHTTPMethod;
  std::string SessionPlacement;
  std::string SessionKey;
  std::string SeqPlacement;
  std::string SeqKey;
  std::string UplinkDataPlacement;
  std::string UplinkDataKey;
  std::string UplinkChunkSize;
  bool NoSSEHeader = false;
  std::string ScStreamUpServerSecs;
  std::string ScMaxBufferedPosts;
  std::string ScMaxEachPostBytes;
  std::string ScMinPostsIntervalMs;
  std::optional<xhttp::ReuseConfig> ReuseConfig;
  std::shared_ptr<const Config> DownloadConfig;

  std::string NormalizedMode() const;
  std::string EffectiveMode(bool reality) const;
  std::string NormalizedPath() const;
  std::string GetNormalizedUplinkHTTPMethod() const;
  std::string GetNormalizedSessionPlacement() const;
  std::string GetNormalizedSeqPlacement() const;
  std::string GetNormalizedUplinkDataPlacement() const;
  std::string GetNormalizedSessionKey() const;
  std::string GetNormalizedSeqKey() const;
  Result<Range> GetNormalizedScStreamUpServerSecs() const;
  Result<Range> GetNormalizedScMaxBufferedPosts() const;
  Result<Range> GetNormalizedScMaxEachPostBytes() const;
  Result<Range> GetNormalizedScMinPostsIntervalMs() const;
  Result<Range> GetNormalizedUplinkChunkSize() const;
  Result<Range> GetNormalizedXPaddingBytes() const;

  Header GetRequestHeader() const;
  Header GetRequestHeaderWithPayload(std::string_view payload, Range chunk) const;
  std::vector<Cookie> GetRequestCookiesWithPayload(std::string_view payload, Range chunk) const;
  void ApplyMetaToRequest(Request& req, std::string_view sessionID, std::string_view seq) const;
  struct Meta {
    std::string SessionID, Seq;
  };
  Meta ExtractMetaFromRequest(const http::ServerRequest& req, std::string_view path) const;
  Error FillStreamRequest(Request& req, std::string_view sessionID) const;
  Error FillDownloadRequest(Request& req, std::string_view sessionID) const { return FillStreamRequest(req, sessionID); }
  Error FillPacketRequest(Request& req, std::string_view sessionID, std::string_view seq, std::string payload) const;
  void WriteResponseHeader(http::ResponseWriter& w, std::string_view method, const Header& reqHeaders) const;

  // Padding.
  void ApplyXPaddingToHeader(Header& h, const XPaddingConfig& c) const;
  void ApplyXPaddingToRequest(Request& req, const XPaddingConfig& c) const;
  void ApplyXPaddingToResponse(http::ResponseWriter& w, const XPaddingConfig& c) const;
  std::string ExtractXPaddingFromRequest(const http::ServerRequest& req, bool obfsMode) const;
  bool IsPaddingValid(std::string_view p, int64_t min, int64_t max, std::string_view method) const;

 private:
  Error applyPadding(Request& req) const;
};

// ---- helpers of the request forms ----

// The path and the query of a request target.
std::pair<std::string, std::string> SplitTarget(std::string_view target);
// The first value of key in a query text ("a=1&b=2"), unescaped; none when absent.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);
// The query with key set to value (earlier values replaced), encoded with the keys in sorted order.
std::string SetQueryValue(std::string_view query, std::string_view key, std::string_view value);
// Adds a cookie to a request's "Cookie" header.
void AddCookie(Header& h, std::string_view name, std::string_view value);
// The HPACK Huffman coded size of s in bytes.
size_t HuffmanLen(std::string_view s);

std::string GeneratePadding(std::string_view method, int64_t length);
std::string GenerateTokenishPaddingBase62(int64_t target);
// Places value under name in the query of a request.
void ApplyPaddingToQuery(Request& req, std::string_view name, std::string_view value);

// ---- browser masquerade ----

// The word that drops the User-Agent altogether: the platform's own HTTP client.
inline constexpr std::string_view kPlatformClientKeyword = "korvel";

// Versions on a given day with a given jitter u in [0, 1).
int ChromeVersionAt(std::chrono::system_clock::time_point now, double u);
int FirefoxVersionAt(std::chrono::system_clock::time_point now, double u);
std::string CurlVersionAt(std::chrono::system_clock::time_point now, double u);
std::string SafariVersionAt(std::chrono::system_clock::time_point now, double u);
// The same on the clock and the process-wide random source.
int ChromeVersion();
int FirefoxVersion();
std::string CurlVersion();
std::string SafariVersion();

std::vector<std::string> getUngreasedChUa(int version, std::string_view browser);
std::string getGreasedChUa(int version, std::string_view browser);

// The identities, computed once per process.
struct Identities {
  std::string Curl, Firefox, Safari, Chrome, Edge, ChromeHint, EdgeHint;
};
Identities IdentitiesAt(std::chrono::system_clock::time_point now, double uChrome, double uFirefox, double uCurl,
                        double uSafari);
const Identities& ProcessIdentities();

void applyMasqueradedHeaders(Header& h, std::string_view browser, std::string_view kind);
void TryDefaultHeadersWith(Header& h, std::string_view kind);

// ---- upload queue ----

// A waitable condition on a std::mutex: Wait registers under the lock and suspends after releasing it.
class condition {
 public:
  // Call with lk held; returns with it held again.
  Task<void> Wait(std::unique_lock<std::mutex>& lk);
  void Broadcast();

 private:
  std::vector<std::shared_ptr<Chan<int>>> waiters_;
};

struct Packet {
  uint64_t Seq = 0;
  std::string Payload;
  net::ConnPtr Reader;  // the attached stream of stream-up
};

class UploadQueue {
 public:
  explicit UploadQueue(int maxPackets);
  Task<Error> Push(Packet p);
  Task<Result<size_t>> Read(std::span<std::byte> b);
  Error Close();

 private:
  std::mutex mu_;
  condition condPushed_, condPopped_;
  std::map<uint64_t, std::string> packets_;
  uint64_t nextSeq_ = 0;
  std::string buf_;
  size_t bufOff_ = 0;
  bool closed_ = false;
  int maxPackets_;
  net::ConnPtr reader_;
};
using UploadQueuePtr = std::shared_ptr<UploadQueue>;

// ---- the client ----

// An HTTP transport: RoundTrip, and the optional abilities of httputils::Transport.
class Transport : public httputils::Transport {
 public:
  virtual Task<Result<http::Response>> RoundTrip(ContextPtr ctx, Request req) = 0;
};
using TransportPtr = std::shared_ptr<Transport>;
using TransportMaker = std::function<TransportPtr()>;

using DialRawFunc = std::function<Task<Result<net::ConnPtr>>(ContextPtr)>;
using WrapTLSFunc = std::function<Task<Result<net::ConnPtr>>(ContextPtr, net::ConnPtr, bool h2)>;
struct QUICSettings {
  int64_t MaxIncomingStreams = -1;
  std::chrono::seconds IdleTimeout{300};
  std::chrono::seconds KeepAlivePeriod{0};
};
// The QUIC connection HTTP/3 runs on (established, or early with 0-RTT).
using DialQUICFunc = std::function<Task<Result<std::shared_ptr<quic::QuicConn>>>(ContextPtr, QUICSettings)>;

// HTTP/3 on one QUIC connection for an alpn of "h3" alone (redialled when it breaks), HTTP/1.1 for "http/1.1"
// alone, HTTP/2 with prior knowledge otherwise.
TransportPtr NewTransport(DialRawFunc dialRaw, WrapTLSFunc wrapTLS, DialQUICFunc dialQUIC,
                          std::vector<std::string> alpn, std::chrono::seconds keepAlive);

class ReuseManager;
using ReuseManagerPtr = std::shared_ptr<ReuseManager>;

class reuseEntry {
 public:
  TransportPtr transport;
  std::atomic<int32_t> openUsage{0};
  std::atomic<int32_t> leftRequests{0};
  std::atomic<int32_t> reuseCount{0};
  int32_t maxReuseTimes = 0;
  std::chrono::steady_clock::time_point unreusableAt{};
  std::atomic<bool> closed{false};
  void release(std::chrono::steady_clock::time_point now);
  void close();
};

class ReuseManager : public std::enable_shared_from_this<ReuseManager> {
 public:
  using ClockFn = std::function<std::chrono::steady_clock::time_point()>;
  // None (and no error) when c is absent.
  static Result<ReuseManagerPtr> New(const ReuseConfig* c, TransportMaker maker, ClockFn clock = nullptr);
  TransportPtr GetTransport();
  void Close();
  size_t EntryCount();

  int maxConcurrency = 0;
  int maxConnections = 0;

 private:
  void cleanupLocked(std::chrono::steady_clock::time_point now);
  std::shared_ptr<reuseEntry> pickLocked();
  std::shared_ptr<reuseEntry> newEntryLocked(std::chrono::steady_clock::time_point now);

  Range cMaxReuseTimes_, hMaxRequestTimes_, hMaxReusableSecs_;
  TransportMaker maker_;
  ClockFn clock_;
  std::vector<std::shared_ptr<reuseEntry>> entries_;

 public:
  // Guards entries and every lending decision; giving an entry back takes it too.
  std::mutex mu_;
};

struct ClientOptions {
  std::shared_ptr<const Config> Cfg;
  TransportMaker Upload;
  TransportMaker Download;  // may be absent
  bool Reality = false;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static Result<std::shared_ptr<Client>> New(ClientOptions o);
  ~Client();
  // The context bounds only the dialling; the connection lives until closed or the client closes.
  Task<Result<net::ConnPtr>> Dial(ContextPtr ctx);
  Error Close();
  const std::string& Mode() const { return mode_; }

  struct Private {};
  explicit Client(Private) {}

 private:
  Task<Result<net::ConnPtr>> dialStreamOne(ContextPtr ctx);
  Task<Result<net::ConnPtr>> dialStreamUp(ContextPtr ctx);
  Task<Result<net::ConnPtr>> dialPacketUp(ContextPtr ctx);
  std::pair<TransportPtr, TransportPtr> getTransport();
  const Config& downloadCfg() const { return cfg_->DownloadConfig ? *cfg_->DownloadConfig : *cfg_; }

  ContextPtr ctx_;
  CancelFunc cancel_;
  std::string mode_;
  std::shared_ptr<const Config> cfg_;
  Range scMaxEachPostBytes_, scMinPostsIntervalMs_;
  TransportMaker makeTransport_, makeDownloadTransport_;
  ReuseManagerPtr uploadManager_, downloadManager_;
};
using ClientPtr = std::shared_ptr<Client>;

std::string newSessionID();

// ---- the server ----

struct ServerOptions {
  // How long a session waits for its download before it is dropped.
  std::chrono::steady_clock::duration SessionTimeout = std::chrono::seconds(30);
  // Sessions that have no download yet, at most; a request for a new one beyond is refused.
  size_t MaxUnconnectedSessions = 1024;
};

using ConnHandler = std::function<Task<void>(net::ConnPtr)>;

// Fails on bad range settings. fallback (may be empty) serves requests outside the path.
Result<http::Handler> NewServerHandler(const Config& cfg, ConnHandler connHandler, http::Handler fallback,
                                       ServerOptions opt = {});

bool equalHost(std::string_view a, std::string_view b);

}  // namespace korvel::xhttp
