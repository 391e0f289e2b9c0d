/*
 * Runs the local pipe server and its QLocalSocket clients in one thread, with a private runtime
 * directory for each test. The server reports through a sink, which a Recorder turns into a list
 * of events. Tests pump the event loop until the expected event is in that list, then check its
 * payload or the socket's state. The first tests cover where the socket lies and who may enter its
 * directory.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/ipc/frame_reader.h"
#include "platform/ipc/local_pipe_server.h"
#include "platform/ipc/socket_path.h"

namespace tarvolen::ipc {
namespace {

// A process may have one QCoreApplication, so an existing one is kept. Its arguments are static
// because it refers to them for its whole life.
void ensureApp() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "platform_ipc_test";
  static char* argv[] = {name, nullptr};
  new QCoreApplication(argc, argv);
}

// Server and clients share this thread, so a plain blocking wait would stop both. Gives false
// after about 10 seconds.
bool waitUntil(const std::function<bool()>& done) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > 10000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A runtime directory of the test's own, so sockets never meet another run's.
class RuntimeDir : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApp();
    ASSERT_TRUE(dir_.isValid());
    // Both values are read before the variable is replaced. qgetenv() gives an empty array for an
    // unset variable as well as an empty one, so `hadOld_` tells TearDown() whether to restore or
    // unset.
    old_ = qgetenv("XDG_RUNTIME_DIR");
    hadOld_ = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir_.path()));
  }
  void TearDown() override {
    if (hadOld_) qputenv("XDG_RUNTIME_DIR", old_);
    else qunsetenv("XDG_RUNTIME_DIR");
  }
  QTemporaryDir dir_;
  QByteArray old_;
  bool hadOld_ = false;
};

using SocketPath = RuntimeDir;

TEST_F(SocketPath, RuntimeDirectoryOrPrivateTemporaryDirectory) {
  const QString name = QStringLiteral("\\\\.\\pipe\\tarvolenCore_00112233445566778899aabbccddeeff");
  const QString path = socketPathForPipe(name);
  EXPECT_EQ(QFileInfo(path).path(), QDir(dir_.path()).filePath("tarvolen"));
  // The file name is 20 hex digits and a suffix, so neither the backslashes nor the length of the
  // pipe name reach the file system. The same name gives the same path, which lets both ends find
  // it on their own.
  EXPECT_TRUE(QFileInfo(path).fileName().contains(QRegularExpression("^[0-9a-f]{20}\\.sock$"))) << path.toStdString();
  EXPECT_EQ(path, socketPathForPipe(name));
  EXPECT_NE(path, socketPathForPipe(name + "_1700000000000000abcdefgh"));
  // A fallback name is far longer than a socket path may be; its socket is not.
  EXPECT_LT(socketPathForPipe(name + QString(300, 'x')).toUtf8().size(), 108);

  qunsetenv("XDG_RUNTIME_DIR");
  // The temporary directory is shared between users, so the name carries the effective user id to
  // keep theirs apart.
  EXPECT_EQ(socketDirectory(), QDir(QDir::tempPath()).filePath(QStringLiteral("tarvolen-%1").arg(geteuid())));
}

TEST_F(SocketPath, DirectoryIsPrivateAndOnlyOurs) {
  auto made = ensureSocketDirectory();
  ASSERT_TRUE(made) << made.error().toStdString();
  struct stat st {};
  ASSERT_EQ(stat(QFile::encodeName(*made).constData(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
  // clear too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A directory that already exists with wider permissions is narrowed again, not just accepted.
  chmod(QFile::encodeName(*made).constData(), 0755);
  ASSERT_TRUE(ensureSocketDirectory());
  ASSERT_EQ(stat(QFile::encodeName(*made).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A symbolic link planted under the name is refused, not followed.
  ASSERT_TRUE(QDir(*made).removeRecursively());
  QDir(dir_.path()).mkdir("elsewhere");
  // The link's target is a real directory, so a check that followed the link would pass.
  ASSERT_EQ(symlink(QFile::encodeName(dir_.filePath("elsewhere")).constData(), QFile::encodeName(*made).constData()), 0);
  auto refused = ensureSocketDirectory();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().contains("not a directory")) << refused.error().toStdString();
}

// Keeps the events in order of arrival. An event's `kind` is a plain byte, hence the casts of the
// enumerators.
struct Recorder {
  std::vector<TransportEvent> events;
  TransportSink sink() {
    return [this](const TransportEvent& e) { events.push_back(e); };
  }
  int count(TransportEventKind k) const {
    int n = 0;
    for (const auto& e : events) n += e.kind == static_cast<std::uint8_t>(k);
    return n;
  }
  // Searches from the newest event back; empty when no error has come.
  QString lastError() const {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->kind == static_cast<std::uint8_t>(TransportEventKind::error)) return QString::fromUtf8(it->payload);
    return {};
  }
  std::vector<QByteArray> data() const {
    std::vector<QByteArray> out;
    for (const auto& e : events)
      if (e.kind == static_cast<std::uint8_t>(TransportEventKind::data)) out.push_back(e.payload);
    return out;
  }
};

using LocalPipeServerTest = RuntimeDir;

TEST_F(LocalPipeServerTest, OneClientExchangesFramesAndASecondIsRefused) {
  LocalPipeServer server;
  Recorder rec;
  server.startServer(QStringLiteral("pipe-a"), rec.sink());
  ASSERT_TRUE(waitUntil([&] { return rec.count(TransportEventKind::ready) == 1; }));
  EXPECT_FALSE(server.sendFrame("nobody there"));

  QLocalSocket first;
  first.connectToServer(server.socketPath());
  ASSERT_TRUE(waitUntil([&] { return rec.count(TransportEventKind::connected) == 1; }));
  // Both frames go out in one write, yet each must arrive as its own data event.
  first.write(encodeFrame("one") + encodeFrame("two"));
  ASSERT_TRUE(waitUntil([&] { return rec.data().size() == 2; }));
  EXPECT_EQ(rec.data(), (std::vector<QByteArray>{"one", "two"}));

  ASSERT_TRUE(server.sendFrame("reply"));
  FrameReader reader;
  ASSERT_TRUE(waitUntil([&] {
    reader.feed(first.readAll());
    // Nine bytes are the four of the length and the five of "reply". The wait looks at buffered()
    // because next() would take the frame out.
    return reader.buffered() >= 9;
  }));
  EXPECT_EQ(reader.next(), QByteArray("reply"));

  QLocalSocket second;
  second.connectToServer(server.socketPath());
  // Both conditions are needed: a socket is also unconnected before it connects, and the error may
  // be recorded before this client notices the close.
  ASSERT_TRUE(waitUntil([&] { return second.state() == QLocalSocket::UnconnectedState && !rec.lastError().isEmpty(); }));
  EXPECT_EQ(rec.lastError(), QStringLiteral("IPC peer refused: a client is already connected"));
  EXPECT_EQ(rec.count(TransportEventKind::connected), 1);
  EXPECT_EQ(first.state(), QLocalSocket::ConnectedState);

  // The server goes on listening after its client leaves.
  first.disconnectFromServer();
  ASSERT_TRUE(waitUntil([&] { return rec.count(TransportEventKind::disconnected) == 1; }));
  QLocalSocket third;
  third.connectToServer(server.socketPath());
  ASSERT_TRUE(waitUntil([&] { return rec.count(TransportEventKind::connected) == 2; }));

  // Read before the stop, so the check does not depend on what socketPath() gives afterwards.
  const QString path = server.socketPath();
  server.stopServer();
  EXPECT_FALSE(QFile::exists(path));
  const auto before = rec.events.size();
  // An event still queued at the stop would be delivered in this pass.
  QCoreApplication::processEvents();
  EXPECT_EQ(rec.events.size(), before);  // nothing after stop
}

TEST_F(LocalPipeServerTest, OversizedFrameIsReportedAndEndsTheConnection) {
  LocalPipeServer server;
  Recorder rec;
  server.startServer(QStringLiteral("pipe-b"), rec.sink());
  ASSERT_TRUE(waitUntil([&] { return rec.count(TransportEventKind::ready) == 1; }));
  QLocalSocket client;
  client.connectToServer(server.socketPath());
  ASSERT_TRUE(waitUntil([&] { return rec.count(TransportEventKind::connected) == 1; }));
  // Lowest byte first this is 0x02000001, or 33554433, one over the limit. The length alone must
  // end the connection, and no data event may follow.
  client.write(QByteArray::fromHex("01000002") + "body never read");
  ASSERT_TRUE(waitUntil([&] { return rec.count(TransportEventKind::disconnected) == 1; }));
  EXPECT_EQ(rec.lastError(), QStringLiteral("IPC frame exceeds 33554432 bytes"));
  EXPECT_TRUE(rec.data().empty());
}

TEST_F(LocalPipeServerTest, UnusableDirectoryIsAnErrorEvent) {
  // A regular file takes the name of the socket directory. The failure comes through the sink as
  // an error event, with no `ready` before it.
  ASSERT_TRUE(QFile(QDir(dir_.path()).filePath("tarvolen")).open(QIODevice::WriteOnly));
  LocalPipeServer server;
  Recorder rec;
  server.startServer(QStringLiteral("pipe-c"), rec.sink());
  ASSERT_TRUE(waitUntil([&] { return !rec.events.empty(); }));
  EXPECT_EQ(rec.count(TransportEventKind::ready), 0);
  EXPECT_TRUE(rec.lastError().contains("not a directory")) << rec.lastError().toStdString();
}

}  // namespace
}  // namespace tarvolen::ipc
