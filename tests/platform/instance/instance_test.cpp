/*
 * Tests the per-home instance lock, the check and framing of activation links, and the socket by
 * which a second start reaches the first. A file lock is contested between processes, so the lock
 * test forks a child to be the other holder. The link and framing tests are plain calls on byte
 * arrays. The server test runs the server on this thread's event loop and the blocking client on a
 * second thread.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include "platform/instance/instance.h"

namespace tarvolen::instance {
namespace {

// QCoreApplication keeps references to argc and argv, so both must live as long as the object,
// which is not deleted.
QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "platform_instance_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* a = new QCoreApplication(argc, argv);
  return *a;
}

// A child process that takes the lock and waits; gives its pid once it holds it.
pid_t lockInChild(const QString& path) {
  // One byte through this pipe tells the parent that the child's lock attempt is over. Without it
  // the parent could try the lock first.
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    SingleInstanceLock lock;
    const char ok = lock.tryLockInstanceFile(path).result == LockResult::acquired ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    // The lock object must stay alive in the child, so the child sleeps until the test kills it.
    pause();
    _exit(0);
  }
  // With the parent's write end closed, read() sees end of file if the child dies before writing.
  // `ok` then stays 0 and the result is -1.
  close(ready[1]);
  char ok = 0;
  (void)!read(ready[0], &ok, 1);
  close(ready[0]);
  return ok == 'y' ? pid : -1;
}

TEST(SingleInstanceLock, HeldElsewhereOnlyWhileTheHolderLives) {
  QTemporaryDir home;
  const QString path = instanceLockPath(home.path());
  EXPECT_TRUE(path.endsWith(u"/tarvolen.lock"));
  const pid_t holder = lockInChild(path);
  ASSERT_GT(holder, 0);
  SingleInstanceLock mine;
  EXPECT_EQ(mine.tryLockInstanceFile(path).result, LockResult::heldElsewhere);
  EXPECT_FALSE(mine.held());
  // A crashed instance leaves its file but no lock.
  kill(holder, SIGKILL);
  // Once the child is reaped its descriptors are closed, so the next attempt cannot meet a lock
  // still being released.
  waitpid(holder, nullptr, 0);
  EXPECT_TRUE(QFile::exists(path));
  EXPECT_EQ(mine.tryLockInstanceFile(path).result, LockResult::acquired);
  EXPECT_TRUE(mine.held());
  EXPECT_EQ(mine.tryLockInstanceFile(path).result, LockResult::acquired);  // once held, no further attempt
}

TEST(SingleInstanceLock, AHomeUnderARegularFileIsAFailureNotAnotherInstance) {
  QTemporaryDir dir;
  QFile plain(dir.filePath(QStringLiteral("plain")));
  ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  plain.close();
  SingleInstanceLock lock;
  // "plain" is a regular file, so no directory can be made below it. That must read as `failed`,
  // because `heldElsewhere` would point to a running instance.
  const LockAttempt attempt = lock.tryLockInstanceFile(instanceLockPath(dir.filePath(QStringLiteral("plain/home"))));
  EXPECT_EQ(attempt.result, LockResult::failed);
  EXPECT_NE(attempt.error.find("Not a directory"), std::string::npos) << attempt.error;
}

TEST(ActivationLink, Checks) {
  struct Case {
    QByteArray bytes;
    bool ok;
  } cases[] = {
      {"vexlo://install-config?url=https%3A%2F%2Fexample.test%2Fs", true},
      {"KESTVANE://install-config?url=x", true},
      {"vexlokalvo://install-config?name=%E4%B8%AD", true},
      {"https://example.test/", false},
      {"vexlo", false},
      {"", false},
      {"vexlo://a\nb", false},
      {QByteArray("vexlo://\xff\xfe", 10), false},
      {"vexlo://x?u=" + QByteArray(8192 - 12, 'a'), true},
      {"vexlo://x?u=" + QByteArray(8192 - 11, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(checkActivationLink(c.bytes).has_value(), c.ok) << c.bytes.left(40).data();
}

TEST(ActivationMessage, Framing) {
  const QByteArray m = encodeActivationMessage(QStringLiteral("vexlo://x"));
  EXPECT_EQ(m.size(), 4 + 9);
  EXPECT_EQ(decodeActivationMessage(m.left(3)).state, DecodeState::incomplete);
  EXPECT_EQ(decodeActivationMessage(m.left(8)).state, DecodeState::incomplete);
  const auto whole = decodeActivationMessage(m);
  EXPECT_EQ(whole.state, DecodeState::complete);
  EXPECT_EQ(whole.link, "vexlo://x");
  EXPECT_EQ(decodeActivationMessage(m + "x").state, DecodeState::invalid);
  // Just the length has come, yet the answer is not `incomplete`: a length this large, 65535 or
  // more in either byte order, is refused without waiting for a body.
  EXPECT_EQ(decodeActivationMessage(QByteArray("\xff\xff\x00\x00", 4)).state, DecodeState::invalid);
  EXPECT_EQ(decodeActivationMessage(encodeActivationMessage({})).state, DecodeState::complete);
}

TEST(ActivationServer, ASecondStartActivatesTheFirstOnceWithItsLink) {
  app();
  QTemporaryDir runtime, home;
  qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
  QStringList log;
  ActivationServer server(home.path(), [&](const QString& l) { log << l; });
  ASSERT_FALSE(server.listen());
  std::vector<std::optional<QString>> got;
  QObject::connect(&server, &ActivationServer::activationRequested,
                   [&](const std::optional<QString>& link) { got.push_back(link); });

  auto ask = [&](const QString& link) {
    bool answered = false;
    std::thread client([&] { answered = requestWindowActivation(home.path(), link); });
    QElapsedTimer t;
    t.start();
    // `got` grows inside processEvents() on this thread, so reading its size after the client has
    // started misses nothing.
    const std::size_t before = got.size();
    while (got.size() == before && t.elapsed() < 3000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Let the reply reach the client.
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    client.join();
    return answered;
  };
  EXPECT_TRUE(ask(QStringLiteral("vexlo://install-config?url=a")));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], QStringLiteral("vexlo://install-config?url=a"));
  // A link that fails the check still activates the window: the client gets its answer, the signal
  // carries no link and one line is logged.
  EXPECT_TRUE(ask(QStringLiteral("javascript:alert(1)")));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[1]);
  ASSERT_EQ(log.size(), 1);
  EXPECT_TRUE(log[0].startsWith(u"activation link dropped")) << log[0].toStdString();
  EXPECT_TRUE(ask(QString()));
  EXPECT_EQ(got.size(), 3u);

  // Another home has another socket: nobody answers there.
  QTemporaryDir other;
  EXPECT_NE(activationSocketPath(other.path()), activationSocketPath(home.path()));
  EXPECT_FALSE(requestWindowActivation(other.path(), {}, 300));
}

}  // namespace
}  // namespace tarvolen::instance
