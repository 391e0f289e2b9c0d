// The kernel's synchronous in-memory pipe: two ends that behave as a connected pair of stream connections
// with read and write deadlines. A write completes when readers have taken all of it; reads and writes
// suspend the calling coroutine, never its thread.
#pragma once

#include "korvel/common/net/conn.h"
#include "korvel/common/net/deadline/signal.h"

namespace korvel::net::deadline {

const Error& ErrShortBuffer();  // "short buffer"

// Head and tail room and the largest packet a read waiter's buffers must hold.
struct ReadWaitOptions {
  size_t FrontHeadroom = 0;
  size_t RearHeadroom = 0;
  size_t MTU = 0;
};

struct pipeShared;

class PipeEnd final : public net::Conn {
 public:
  PipeEnd(std::shared_ptr<pipeShared> s, int side);
  ~PipeEnd() override;

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  // The next chunk in a new pooled buffer shaped by the stored read-wait options.
  Task<Result<buf::Buffer>> WaitReadBuffer();
  // Stores the options; a pipe end offers no other read waiter, so the answer is false.
  bool InitializeReadWaiter(const ReadWaitOptions& o);
  Error Close() override;
  HostPort LocalAddr() const override;
  HostPort RemoteAddr() const override;
  Error SetDeadline(Deadline t) override;
  Error SetReadDeadline(Deadline t) override;
  Error SetWriteDeadline(Deadline t) override;

  // Where one read puts what it takes.
  struct readDst;

 private:
  Task<Result<size_t>> read(readDst& dst);

  std::shared_ptr<pipeShared> s_;
  int side_;
  PipeDeadline readDeadline_, writeDeadline_;
  ReadWaitOptions opts_;
};

// The two ends of a new pipe.
std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> Pipe();

}  // namespace korvel::net::deadline
