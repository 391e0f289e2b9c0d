// Splits the byte stream of the core's pipe into frames: a 4-byte little-endian length, then the body.
#pragma once

#include <cstddef>
#include <optional>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include "platform/ipc/frame_codec.h"

namespace tarvolen::ipc {

// "IPC frame exceeds 33554432 bytes"
QString frameTooLargeText();

// The frame of one message.
QByteArray encodeFrame(QByteArrayView body);

class FrameReader {
 public:
  void feed(QByteArrayView bytes);
  // The next complete body, or none until more bytes arrive. After a header over the limit it gives none for
  // good and failed() holds; the body is never buffered.
  std::optional<QByteArray> next();
  bool failed() const { return failed_; }
  std::size_t buffered() const { return static_cast<std::size_t>(buffer_.size()) - pos_; }

 private:
  QByteArray buffer_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace tarvolen::ipc
