// "fetchSubscription" in process against nginx on loopback, over HTTP and HTTPS with a test CA.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "core/host/subscription.h"
#include "core/host/subscription_body.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/resolver/resolver.h"
#include "tests/korvel/common/net/sync.h"
#include "tests/support/peer_process.h"
#include "tests/support/test_certs.h"

namespace tarvolen::core {
namespace {

using korvel::testing::Sync;
namespace fs = std::filesystem;

// Decodes padded base64, with an empty string as the result for malformed input. The output buffer
// is as long as the input, which is enough because four characters give three bytes.
std::string decode64(const std::string& s) {
  std::string out(s.size(), '\0');
  // EVP_DecodeBlock counts padding as decoded bytes and returns a negative number for bad input,
  // so the length still has to be corrected below.
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  // Drops one byte for each trailing '='; the break makes this run once at most. "aGVsbG8="
  // decodes to 6 bytes and one '=' takes it to the 5 of "hello".
  while (!s.empty() && s.size() >= 2 && !out.empty() && (s.end()[-1] == '=')) {
    out.pop_back();
    if (s.end()[-2] == '=') out.pop_back();
    break;
  }
  return out;
}

// Gives an empty string for a value of another type, so a wrong type shows up as a failed
// comparison and not as an exception.
std::string str(const boost::json::value& v) { return v.is_string() ? std::string(v.get_string()) : ""; }

// One nginx serves the whole suite from a temporary directory. The static members are filled in
// once before the first test and shared by all of them, so a test that changes process-wide state,
// such as the certificate pool or the IPv6 switch, has to put it back.
class FetchSubscription : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    dir_ = new std::string(fs::temp_directory_path() / ("core-fetch-" + std::to_string(::getpid())));
    fs::create_directories(*dir_ + "/www");
    ca_ = new testsupport::TestCert(testsupport::MakeCert("core test root", nullptr, true, -1, 10));
    testsupport::TestCert leaf = testsupport::MakeCert("localhost", ca_, false, -1, 10, "IP:127.0.0.1");
    const std::string& d = *dir_;
    testsupport::WriteFile(d + "/leaf.pem", leaf.CertPEM());
    testsupport::WriteFile(d + "/leaf.key", leaf.KeyPEM());
    // Three bodies around the limit: exactly at it, one byte over, and a run of zeros that is over
    // only once decoded, since gzip shrinks it to a small fraction on the wire.
    testsupport::WriteFile(d + "/www/exact.bin", std::string(kSubscriptionBodyLimit, 'e'));
    testsupport::WriteFile(d + "/www/over.bin", std::string(kSubscriptionBodyLimit + 1, 'o'));
    testsupport::WriteFile(d + "/www/zeros.txt", std::string(kSubscriptionBodyLimit + 4096, '0'));
    testsupport::WriteFile(d + "/www/text.txt", std::string(50000, 'g') + "end");
    // The ports are picked before the configuration is written because its text contains them,
    // both in the listen lines and in the redirect to [::1].
    http_ = testsupport::lowFreePort();
    https_ = testsupport::lowFreePort();
    const std::string hp = std::to_string(http_);
    // Each /cN redirects to /c(N-1) and /c0 answers 200, so a request for /cN needs exactly N
    // redirects: /c5 takes five, /c6 six.
    std::string chain;
    for (int i = 1; i <= 6; ++i)
      chain += "    location = /c" + std::to_string(i) + " { return 302 /c" + std::to_string(i - 1) + "; }\n";
    // Both servers share these locations. /echo returns four request headers joined by '|', and a
    // header that was not sent leaves its field empty. /to-v6 leads to the same port under another
    // host, which is what makes it a change of host for the credentials test.
    const std::string locations =
        "    root " + d + "/www;\n"
        "    location = /plain { return 200 \"hello\"; }\n"
        "    location = /empty { return 200 \"\"; }\n"
        "    location = /missing { return 404 \"gone\"; }\n"
        "    location = /moved { return 302 /plain; }\n"
        "    location = /c0 { return 200 \"end of chain\"; }\n" + chain +
        "    location = /echo { return 200 \"$http_authorization|$http_cookie|$http_x_custom_thing|$http_accept_encoding\"; }\n"
        "    location = /to-same { return 302 /echo; }\n"
        "    location = /to-v6 { return 302 http://[::1]:" + hp + "/echo; }\n"
        "    location = /text.txt { gzip on; gzip_types text/plain; gzip_min_length 1; }\n"
        "    location = /zeros.txt { gzip on; gzip_types text/plain; gzip_min_length 1; }\n"
        "    location / { gzip off; }\n";
    // Staying in the foreground as a single process keeps nginx the direct child that the fixture
    // holds. The pid, log and temporary paths all lie in the test directory, so nothing depends on
    // the system's nginx directories.
    testsupport::WriteFile(d + "/nginx.conf",
                           "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d +
                               "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                               "  default_type text/plain;\n  client_body_temp_path " + d + "/body;\n"
                               "  proxy_temp_path " + d + "/proxy;\n  fastcgi_temp_path " + d + "/fcgi;\n"
                               "  uwsgi_temp_path " + d + "/uwsgi;\n  scgi_temp_path " + d + "/scgi;\n"
                               "  server {\n    listen 127.0.0.1:" + hp + ";\n    listen [::1]:" + hp + ";\n" +
                               locations + "  }\n"
                               "  server {\n    listen 127.0.0.1:" + std::to_string(https_) + " ssl;\n"
                               "    ssl_certificate " + d + "/leaf.pem;\n    ssl_certificate_key " + d + "/leaf.key;\n" +
                               locations + "  }\n}\n");
    nginx_ = new testsupport::PeerProcess({"nginx", "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"});
    // Waits for both ports, so that no test races the server's start; the outcome is kept for
    // SetUp to check.
    ready_ = testsupport::WaitListening("127.0.0.1", http_) && testsupport::WaitListening("127.0.0.1", https_);
  }
  static void TearDownTestSuite() {
    // The server goes before the directory it works from.
    delete nginx_;
    fs::remove_all(*dir_);
    delete dir_;
    delete ca_;
  }
  // Checked before each test, so a server that did not start is reported as such and not as a
  // string of connection failures.
  void SetUp() override { ASSERT_TRUE(ready_) << "nginx did not start"; }

  static std::string url(const std::string& path, bool tls = false) {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(tls ? https_ : http_) + path;
  }
  // Builds the JSON record the handler takes. The defaults are 2 s to connect and 5 s to receive,
  // and redirects are not followed unless asked for.
  static std::string request(const std::string& u, bool follow = false, boost::json::object headers = {},
                             std::int64_t connect = 2000, std::int64_t receive = 5000) {
    return boost::json::serialize(boost::json::object{{"url", u},
                                                      {"headers", std::move(headers)},
                                                      {"followRedirects", follow},
                                                      {"connectTimeoutMs", connect},
                                                      {"receiveTimeoutMs", receive}});
  }
  static Result<json::object> fetch(const std::string& data) { return Sync(handleFetchSubscription(data)); }
  // The handler returns the body as base64 text, which lets arbitrary bytes travel in JSON.
  static std::string body(const json::object& r) { return decode64(std::string(r.at("body").get_string())); }

  static inline std::string* dir_;
  static inline testsupport::TestCert* ca_;
  static inline int http_, https_;
  static inline testsupport::PeerProcess* nginx_;
  static inline bool ready_;
};

// An HTTP error status is still a successful fetch: 404 comes back with its body, and only a
// failure to get an answer is an error. Header values are arrays, hence the at(0).
TEST_F(FetchSubscription, ReturnsStatusHeadersBodyAndAnyStatusIsAnAnswer) {
  auto ok = fetch(request(url("/plain")));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->at("statusCode"), 200);
  EXPECT_EQ(body(*ok), "hello");
  EXPECT_EQ(ok->at("headers").at("Content-Type").at(0), "text/plain");
  EXPECT_EQ(ok->at("redirects"), boost::json::array());
  auto missing = fetch(request(url("/missing")));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->at("statusCode"), 404);
  EXPECT_EQ(body(*missing), "gone");
  auto empty = fetch(request(url("/empty")));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->at("body"), "");
}

TEST_F(FetchSubscription, GzipIsAskedForAndDecodedUnlessTheCallerChoseAnEncoding) {
  auto r = fetch(request(url("/text.txt")));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(body(*r), std::string(50000, 'g') + "end");
  // The body was decoded, so the header that described its encoding must be gone too, or a reader
  // would try to decode it again.
  EXPECT_FALSE(r->at("headers").as_object().contains("Content-Encoding"));
  auto raw = fetch(request(url("/text.txt"), false, {{"accept-encoding", "identity"}}));
  ASSERT_TRUE(raw);
  EXPECT_EQ(body(*raw), std::string(50000, 'g') + "end");
  // The fields read: no Authorization, no Cookie, "two" for the custom header, and the gzip that
  // the fetch adds by itself when the caller names no encoding.
  auto echo = fetch(request(url("/echo"), false, {{"x-custom-thing", "one"}, {"X-CUSTOM-THING", "two"}}));
  ASSERT_TRUE(echo);
  EXPECT_EQ(body(*echo), "||two|gzip");  // names canonical, the later value replaces the earlier
}

TEST_F(FetchSubscription, RedirectsAreReturnedOrFollowedUpToFive) {
  auto unfollowed = fetch(request(url("/moved")));
  ASSERT_TRUE(unfollowed);
  EXPECT_EQ(unfollowed->at("statusCode"), 302);
  // nginx turns the relative target in its configuration into an absolute URL, so the comparison
  // is with the full address.
  EXPECT_EQ(str(unfollowed->at("headers").at("Location").at(0)), url("/plain"));
  EXPECT_EQ(unfollowed->at("redirects"), boost::json::array());

  auto five = fetch(request(url("/c5"), true));
  ASSERT_TRUE(five) << five.error().Text();
  EXPECT_EQ(five->at("statusCode"), 200);
  EXPECT_EQ(body(*five), "end of chain");
  // One entry for each redirect followed, in order, holding the address it led to and not the one
  // asked: the first is /c4, the last /c0.
  const auto& list = five->at("redirects").as_array();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0], (boost::json::object{{"statusCode", 302}, {"method", "GET"}, {"location", url("/c4")}}));
  EXPECT_EQ(str(list[4].at("location")), url("/c0"));

  // The sixth redirect is over the limit. The whole fetch fails; the last 302 is not handed back
  // as an answer.
  auto six = fetch(request(url("/c6"), true));
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().Text(), "subscription direct connection failed");
}

TEST_F(FetchSubscription, CredentialsStayWithTheirHost) {
  boost::json::object creds{{"Authorization", "Bearer x"}, {"Cookie", "c=1"}};
  auto same = fetch(request(url("/to-same"), true, creds));
  ASSERT_TRUE(same);
  EXPECT_EQ(body(*same), "Bearer x|c=1||gzip");
  // IPv6 on, as the kernel configuration's "ipv6" sets it: with it off the resolver facade refuses IPv6
  // literals as well.
  korvel::resolver::SetSkipIPv6(false);
  auto other = fetch(request(url("/to-v6"), true, creds));
  // Restored ahead of the assertion, which leaves the test when it fails and would otherwise keep
  // IPv6 on for the tests that follow.
  korvel::resolver::SetSkipIPv6(true);
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(str(other->at("redirects").at(0).at("location")), "http://[::1]:" + std::to_string(http_) + "/echo");
  EXPECT_EQ(body(*other), "|||gzip");
}

TEST_F(FetchSubscription, BodyLimitCountsDecodedBytes) {
  // 20 MiB bodies: the longest receive time allowed, as an unoptimised sanitizer build on a loaded machine can
  // take more than the default's 5 s to read one, and the deadline would fail it first.
  auto exact = fetch(request(url("/exact.bin"), false, {}, 2000, 60000));
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_EQ(body(*exact).size(), kSubscriptionBodyLimit);
  // over.bin is one byte past the limit as sent. zeros.txt is far below it on the wire, so it
  // fails only if the count is taken after decompression.
  for (const char* path : {"/over.bin", "/zeros.txt"}) {
    auto over = fetch(request(url(path), false, {}, 2000, 60000));
    ASSERT_FALSE(over) << path;
    EXPECT_EQ(over.error().Text(), "subscription exceeds 20971520 bytes") << path;
  }
}

TEST_F(FetchSubscription, HttpsTrustsTheKernelPool) {
  // Has to come before the CA is added: it shows that the later success is due to the added
  // certificate.
  auto untrusted = fetch(request(url("/plain", true)));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().Text(), "subscription direct connection failed");
  // The call returns an error value, so false means the certificate was accepted.
  ASSERT_FALSE(korvel::ca::AddCertificate(ca_->CertPEM()));
  auto trusted = fetch(request(url("/plain", true)));
  // The pool is shared by the process, so it is reset before an assertion can end the test.
  korvel::ca::ResetCertificate();
  ASSERT_TRUE(trusted) << trusted.error().Text();
  EXPECT_EQ(body(*trusted), "hello");
}

TEST_F(FetchSubscription, RequestUrlAndTimeoutRefusals) {
  struct Case {
    std::string data;
    const char* want;  // none: accepted
  };
  const std::string hp = std::to_string(http_);
  // Malformed records, URLs and timeouts each have their own message. The limits show at their
  // edges: 0 and 30001 ms are refused for connecting, 0 and 60001 ms for receiving, while 1 ms for
  // both is allowed. The scheme may be in upper case. A header value with a line break ends in the
  // general connection failure.
  const Case cases[] = {
      {"[]", "invalid subscription request"},
      {"{\"url\": 5}", "invalid subscription request"},
      {"{\"url\": \"" + url("/plain") + "\", \"headers\": {\"a\": 1}}", "invalid subscription request"},
      {"{\"url\": \"" + url("/plain") + "\", \"connectTimeoutMs\": 1.5}", "invalid subscription request"},
      {request("ftp://127.0.0.1/x"), "invalid subscription URL"},
      {request("http:///nohost"), "invalid subscription URL"},
      {request("not a url"), "invalid subscription URL"},
      {request("HTTP://127.0.0.1:" + hp + "/plain"), nullptr},
      {request(url("/plain"), false, {}, 0, 5000), "invalid subscription timeout"},
      {request(url("/plain"), false, {}, 30001, 5000), "invalid subscription timeout"},
      {request(url("/plain"), false, {}, 30000, 60001), "invalid subscription timeout"},
      {request(url("/plain"), false, {}, 2000, 0), "invalid subscription timeout"},
      {request(url("/plain"), false, {}, 1, 1), nullptr},  // loopback is fast enough, or a connection failure
      {request(url("/plain"), false, {{"X-Bad", "a\r\nInjected: 1"}}), "subscription direct connection failed"},
  };
  for (const auto& c : cases) {
    auto r = fetch(c.data);
    // An accepted request may still fail to connect, as with the 1 ms limits, so this only makes
    // sure that the failure is not one of the refusals.
    if (!c.want) {
      if (!r) {
        EXPECT_EQ(r.error().Text(), "subscription direct connection failed") << c.data;
      }
      continue;
    }
    ASSERT_FALSE(r) << c.data;
    EXPECT_EQ(r.error().Text(), c.want) << c.data;
  }
}

TEST(FetchSubscriptionDeadline, ServerThatNeverAnswersEndsAtTheReceiveLimit) {
  // A listener that never accepts: the connection completes in the backlog and no byte comes back.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the system picks a free one at bind; getsockname then reads back
  // which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  // The two limits differ so that the elapsed time tells which one ended the fetch: connecting
  // succeeds at once and the 300 ms receive limit has to run out.
  const std::string data = boost::json::serialize(boost::json::object{
      {"url", "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"},
      {"connectTimeoutMs", 100},
      {"receiveTimeoutMs", 300}});
  const auto start = std::chrono::steady_clock::now();
  auto r = Sync(handleFetchSubscription(data));
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "subscription direct connection failed");
  // The lower bound rules out an early failure, such as the 100 ms connect limit, with 50 ms of
  // slack. The upper one leaves room for a slow machine yet stays below the default of 5 s, so the
  // limit given must have been used.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
}

}  // namespace
}  // namespace tarvolen::core
