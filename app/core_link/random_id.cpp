/*
 * Makes request ids from the clock plus pseudo-random letters, and pipe names from the system's
 * random device, with the base name built once and reused.
 */
#include "app/core_link/random_id.h"

#include <chrono>
#include <random>

#include <QByteArray>
#include <QFile>

namespace tarvolen::corelink {

namespace {

QByteArray secureRandomBytes(int n) {
  QByteArray out;
  QFile f(QStringLiteral("/dev/urandom"));
  if (f.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) out = f.read(n);
  // A failed open leaves the array empty, so this one size check catches it as well as a short
  // read; the program stops instead of using a weaker name.
  if (out.size() != n) qFatal("the secure random source is unavailable");
  return out;
}

}  // namespace

QString newRandomId() {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::mt19937 gen(std::random_device{}());
  std::uniform_int_distribution<int> letter(0, 25);
  QString out = QString::number(micros);
  for (int i = 0; i < 8; ++i) out += QChar(u'a' + letter(gen));
  return out;
}

const QString& basePipeName() {
  // Initialised on the first call only, so later calls give the same name.
  static const QString name = QStringLiteral("\\\\.\\pipe\\tarvolenCore_") + QString::fromLatin1(secureRandomBytes(16).toHex());
  return name;
}

QString fallbackPipeName() { return basePipeName() + u'_' + newRandomId(); }

}  // namespace tarvolen::corelink
