/*
 * Wraps the frame format in Qt types and splits received bytes into bodies. FrameReader appends
 * what it is fed to one buffer, and next moves pos_ past each frame it returns. Callers therefore
 * feed once and then call next until it gives nothing.
 */
#include "platform/ipc/frame_reader.h"

#include <cstdint>

namespace tarvolen::ipc {

QString frameTooLargeText() { return QString::fromStdString(frameTooLargeMessage()); }

QByteArray encodeFrame(QByteArrayView body) {
  unsigned char header[kFrameHeaderBytes];
  encodeFrameLength(static_cast<std::uint32_t>(body.size()), header);
  QByteArray out;
  out.reserve(4 + body.size());
  out.append(reinterpret_cast<const char*>(header), kFrameHeaderBytes);
  out.append(body.data(), body.size());
  return out;
}

void FrameReader::feed(QByteArrayView bytes) {
  if (failed_) return;
  // Drop what was consumed before growing, so a long stream of small frames keeps the buffer small.
  if (pos_ > 0 && pos_ * 2 >= static_cast<std::size_t>(buffer_.size())) {
    // With 100 bytes held, pos_ at 50 triggers the removal; at 49 the consumed bytes stay and no
    // move is paid for.
    buffer_.remove(0, static_cast<qsizetype>(pos_));
    pos_ = 0;
  }
  buffer_.append(bytes.data(), bytes.size());
}

std::optional<QByteArray> FrameReader::next() {
  if (failed_ || buffered() < 4) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(buffer_.constData()) + pos_;
  const std::uint32_t n = decodeFrameLength(p);
  if (n > kMaxFrameBytes) {
    failed_ = true;
    buffer_.clear();
    pos_ = 0;
    return std::nullopt;
  }
  if (buffered() < 4 + std::size_t(n)) return std::nullopt;
  // The body is a copy, so it outlives the clearing of the buffer below.
  QByteArray body = buffer_.mid(static_cast<qsizetype>(pos_ + 4), static_cast<qsizetype>(n));
  pos_ += 4 + n;
  if (pos_ == static_cast<std::size_t>(buffer_.size())) {
    buffer_.clear();
    pos_ = 0;
  }
  return body;
}

}  // namespace tarvolen::ipc
