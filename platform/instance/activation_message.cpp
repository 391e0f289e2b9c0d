// The activation request's wire form and the check of the link it carries: no system calls, so that the fuzzer
// can reach them alone.
#include <QStringDecoder>
#include <QUrl>

#include "platform/instance/instance.h"

namespace tarvolen::instance {

// Returns the text unchanged if it passes every check; the scheme is lowered only for the
// comparison, so "VEXLO:" is accepted too.
std::optional<QString> checkActivationLink(const QByteArray& bytes) {
  if (bytes.isEmpty() || bytes.size() > kMaxActivationLink) return std::nullopt;
  QStringDecoder decode(QStringDecoder::Utf8);
  const QString text = decode(bytes);
  if (decode.hasError()) return std::nullopt;
  for (QChar c : text) {
    if (c.category() == QChar::Other_Control) return std::nullopt;
  }
  // Covers both a missing colon (-1) and an empty scheme (0).
  const qsizetype colon = text.indexOf(u':');
  if (colon <= 0) return std::nullopt;
  const QString scheme = text.left(colon).toLower();
  if (scheme != u"vexlo" && scheme != u"vexlokalvo" && scheme != u"kestvane") return std::nullopt;
  if (!QUrl(text, QUrl::StrictMode).isValid()) return std::nullopt;
  return text;
}

QByteArray encodeActivationMessage(const QString& link) {
  const QByteArray body = link.toUtf8();
  QByteArray out(4, '\0');
  const auto n = static_cast<quint32>(body.size());
  // Lowest byte first: a body of 300 bytes (0x012C) starts with 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out + body;
}

DecodedActivation decodeActivationMessage(const QByteArray& buffer) {
  if (buffer.size() < 4) return {};
  quint32 n = 0;
  // The unsigned cast keeps bytes from 0x80 up from being sign-extended into the higher bits.
  for (int i = 0; i < 4; ++i) n |= quint32(static_cast<unsigned char>(buffer[i])) << (8 * i);
  // Refused as soon as the length is known, so the reader does not go on buffering for it.
  if (n > quint32(kMaxActivationLink)) return {DecodeState::invalid, {}};
  if (buffer.size() < 4 + qsizetype(n)) return {};
  // A connection carries exactly one message, so surplus bytes make it invalid. A length of 0 is
  // complete with an empty link.
  if (buffer.size() > 4 + qsizetype(n)) return {DecodeState::invalid, {}};
  return {DecodeState::complete, buffer.mid(4, n)};
}

}  // namespace tarvolen::instance
