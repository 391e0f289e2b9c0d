// The hosts map and the DNS override against the real core executable: a hosts entry stored as its editor
// stores it sends origin.test to a python3 origin after the next set-up; with the override on, the kernel's
// resolver asks a dnsmasq on loopback for dns.test, curl reaches it through the mixed port and a python3 query at
// the stored Listen address is answered.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <QDir>
#include <QFile>
#include <QProcess>

#include "app/core_link/actions/core_manager_root.h"
#include "app/state/providers/actions.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "app/state/qml/notifiers.h"
#include "app/state/qml/state_scope.h"
#include "tests/app/core_link/actions/real_core_fixture.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"

namespace tarvolen::state::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::lowFreePort;

// `command`'s standard output.
std::string output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The body curl fetches from http://`host`:`web`/page.txt through the SOCKS5 port `mixed`, names resolved by the
// kernel.
std::string curlThrough(int mixed, const std::string& host, int web) {
  return output("curl -s --max-time 20 -x socks5h://127.0.0.1:" + std::to_string(mixed) + " http://" + host + ":" +
                std::to_string(web) + "/page.txt 2>/dev/null");
}

// The IPv4 addresses of `name` in the answer of the DNS server on 127.0.0.1:`port`, one A query over UDP.
std::string askA(int port, const std::string& name) {
  const std::string script =
      "import socket,struct,sys\n"
      "name=sys.argv[2]\n"
      "q=struct.pack('>HHHHHH',0x4242,0x0100,1,0,0,0)+b''.join(bytes([len(p)])+p.encode() for p in name.split('.'))"
      "+b'\\0'+struct.pack('>HH',1,1)\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.settimeout(3)\n"
      "for _ in range(5):\n"
      "  s.sendto(q,('127.0.0.1',int(sys.argv[1])))\n"
      "  try: a=s.recv(4096); break\n"
      "  except socket.timeout: a=b''\n"
      "if len(a)<12: sys.exit(0)\n"
      "an=struct.unpack('>H',a[6:8])[0];i=len(q)\n"
      "for _ in range(an):\n"
      "  i+=2 if a[i]&0xc0==0xc0 else a.index(b'\\0',i)+1-i\n"
      "  t,c,ttl,l=struct.unpack('>HHIH',a[i:i+10]);i+=10\n"
      "  if t==1: print('.'.join(str(b) for b in a[i:i+4]))\n"
      "  i+=l\n";
  QFile file(QDir::temp().filePath(QStringLiteral("tarvolen_ask_a_%1.py").arg(::getpid())));
  if (!file.open(QIODevice::WriteOnly)) return "";
  file.write(script.c_str());
  file.close();
  const std::string out =
      output("/usr/bin/python3 " + file.fileName().toStdString() + " " + std::to_string(port) + " " + name);
  file.remove();
  return out;
}

class NetworkOnRealCore : public RealCoreFixture {
 protected:
  void SetUp() override {
    ensureApp();
    setUpCoreLink(QStringLiteral("\\\\.\\pipe\\tarvolenCore_network"));
  }
  void TearDown() override {
    qml::setStateContainer(nullptr);
    stopCore();
    releaseCoreLink();
    if (http_) {
      http_->kill();
      http_->waitForFinished(5000);
    }
    EXPECT_TRUE(waitUntil(corelink::testing::noChildren, 5000ms)) << "a child process was left behind";
  }

  int startHttpServer(const QString& root) {
    const int port = lowFreePort();
    http_ = std::make_unique<QProcess>();
    http_->setWorkingDirectory(root);
    http_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    http_->start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-m"), QStringLiteral("http.server"), QString::number(port), QStringLiteral("--bind"),
                  QStringLiteral("127.0.0.1")});
    if (!http_->waitForStarted(5000)) return 0;
    waitUntil([&] { return accepts(port) || http_->state() == QProcess::NotRunning; }, 30000ms);
    return accepts(port) ? port : 0;
  }
  bool store(const char* provider, const char* path, const QVariant& value) {
    return qml::Notifiers::instance().updateSetting(QString::fromLatin1(provider), QString::fromLatin1(path), value);
  }
  void setUp() {
    auto apply = container_->notifier(setupActionProvider)->applyProfile(ApplyOptions{.force = true});
    ASSERT_TRUE(waitUntil([&] { return apply.isReady(); }, 30000ms)) << trace();
    ASSERT_NO_THROW(run(apply));
  }

  std::unique_ptr<QProcess> http_;
};

TEST_F(NetworkOnRealCore, HostsAndTheDnsOverrideReachTheKernelAtTheNextSetUp) {
  const QString www = QDir(dir_.path()).filePath(QStringLiteral("www"));
  QDir().mkpath(www);
  {
    QFile page(QDir(www).filePath(QStringLiteral("page.txt")));
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    page.write("named origin\n");
  }
  const int web = startHttpServer(www);
  ASSERT_NE(web, 0) << "python3 http.server did not start";
  const int mixed = lowFreePort();
  const int profileDns = lowFreePort();
  const int dnsmasqPort = lowFreePort();
  const int listen = lowFreePort();
  testsupport::PeerProcess dnsmasq{{"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                                    "--bind-interfaces", "--pid-file=", "--log-facility=/dev/null",
                                    "--port=" + std::to_string(dnsmasqPort), "--listen-address=127.0.0.1",
                                    "--host-record=dns.test,127.0.0.1",
                                    ::geteuid() == 0 ? "--user=root" : "--local-ttl=1"}};
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", dnsmasqPort)) << "dnsmasq did not start";

  constexpr std::int64_t kProfile = 5;
  QDir(home_).mkpath(QStringLiteral("profiles"));
  {
    QFile profile(QDir(home_).filePath(QStringLiteral("profiles/5.yaml")));
    ASSERT_TRUE(profile.open(QIODevice::WriteOnly));
    profile.write("mixed-port: 7890\n"
                  "dns:\n  enable: true\n  nameserver: [127.0.0.1]\n  default-nameserver: [127.0.0.1]\n"
                  "rules:\n  - MATCH,DIRECT\n");
  }
  makeContainer(loopbackConfig(kProfile, mixed, profileDns), kProfile);
  ASSERT_TRUE(waitUntil([&] { return profileRowStored(*container_, kProfile); }));
  qml::setStateContainer(container_.get());

  auto init = container_->notifier(coreActionProvider)->initCoreQueued();
  ASSERT_TRUE(waitUntil([&] { return init.isReady(); }, 60000ms)) << trace();
  ASSERT_NO_THROW(run(init));
  container_->notifier(initProvider)->setState(true);
  auto on = container_->notifier(setupActionProvider)->updateRunStatus(true, true);
  ASSERT_TRUE(waitUntil([&] { return on.isReady(); }, 30000ms));
  ASSERT_NO_THROW(run(on));
  ASSERT_TRUE(waitUntil([&] { return accepts(mixed); }, 10000ms)) << trace();
  EXPECT_EQ(curlThrough(mixed, "origin.test", web), "") << "no such name yet";

  // What the hosts editor hands back on leave.
  ASSERT_TRUE(store("patchVexloConfigProvider", "hosts",
                    QVariantList{QVariantMap{{"key", "origin.test"}, {"value", "127.0.0.1"}}}));
  setUp();
  EXPECT_EQ(curlThrough(mixed, "origin.test", web), "named origin\n") << trace();

  EXPECT_EQ(curlThrough(mixed, "dns.test", web), "") << "the profile's resolver does not know it";

  // The DNS page's override with a Listen of its own and dnsmasq as the only nameserver.
  ASSERT_TRUE(store("overrideDnsProvider", "", true));
  ASSERT_TRUE(store("patchVexloConfigProvider", "dns.listen", QStringLiteral("127.0.0.1:%1").arg(listen)));
  ASSERT_TRUE(store("patchVexloConfigProvider", "dns.enhancedMode", QStringLiteral("normal")));
  ASSERT_TRUE(store("patchVexloConfigProvider", "dns.nameserver",
                    QVariantList{QStringLiteral("127.0.0.1:%1").arg(dnsmasqPort)}));
  setUp();
  EXPECT_EQ(curlThrough(mixed, "dns.test", web), "named origin\n") << trace();
  EXPECT_EQ(askA(listen, "dns.test"), "127.0.0.1\n") << trace();
  EXPECT_TRUE(notices_.notices.empty()) << notices_.notices.front().text.toStdString();

  auto off = container_->notifier(setupActionProvider)->updateRunStatus(false);
  ASSERT_TRUE(waitUntil([&] { return off.isReady(); }, 30000ms));
  ASSERT_NO_THROW(run(off));
}

}  // namespace
}  // namespace tarvolen::state::testing
