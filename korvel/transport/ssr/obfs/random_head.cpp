// random_head: a random block with its complemented CRC-32 goes first; the data waits until the node's first
// answer (which is dropped), then both directions pass through.
#include <zlib.h>

#include <atomic>
#include <mutex>

#include "korvel/common/base/chan.h"
#include "korvel/common/pool/pool.h"
#include "korvel/transport/ssr/obfs/obfs.h"
#include "korvel/transport/ssr/tools/tools.h"

namespace korvel::ssr::obfs {
namespace {

class randomHead final : public Obfs {
 public:
  net::ConnPtr StreamConn(net::ConnPtr c) const override;
};

class randomHeadConn final : public tools::WrapConn {
 public:
  using WrapConn::WrapConn;

  net::Task<Result<size_t>> Read(std::span<std::byte> p) override {
    if (!rawTransRecv_) {
      {
        auto scratch = pool::Get(kReadSize);
        (void)co_await c_->Read(scratch.Full());
      }
      co_await lock_.Send(0);
      rawTransRecv_ = true;
      const std::span<const std::byte> nothing;
      (void)co_await writeLocked(nothing);
      lock_.TryRecv();
      answered_.Close();
    }
    // The node's answer carries nothing for the caller: the first bytes are those that follow it.
    co_return co_await c_->Read(p);
  }

  net::Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    for (;;) {
      if (rawTransSent_.load()) co_return co_await c_->Write(p);
      co_await lock_.Send(0);
      if (!rawTransSent_.load() && !rawTransRecv_ && hasSentHeader_ && buf_.size() + p.size() > kMaxHeldBack) {
        // Held back without bound otherwise: wait for the node's answer, which flushes what is held.
        lock_.TryRecv();
        (void)co_await answered_.Recv();
        if (closed_.load()) co_return Fail(ErrNetClosing());
        continue;
      }
      auto r = co_await writeLocked(p);
      lock_.TryRecv();
      co_return r;
    }
  }

  Error Close() override {
    closed_ = true;
    answered_.Close();
    return c_->Close();
  }

  // What is held back goes out first: the half-close follows the flush.
  Error CloseWrite() override {
    {
      std::lock_guard lk(closeWriteMu_);
      if (!rawTransSent_.load()) {
        closeWriteLater_ = true;
        return {};
      }
    }
    return c_->CloseWrite();
  }

 private:
  // Under lock_.
  net::Task<Result<size_t>> writeLocked(std::span<const std::byte> p) {
    if (rawTransSent_.load()) co_return co_await c_->Write(p);
    const auto* d = reinterpret_cast<const uint8_t*>(p.data());
    buf_.insert(buf_.end(), d, d + p.size());
    if (!hasSentHeader_) {
      hasSentHeader_ = true;
      const size_t r = tools::Rand().Intn(96);
      std::vector<uint8_t> head(r + 8);
      tools::RandBytes(std::span(head).first(r + 4));
      const uint32_t crc = ~static_cast<uint32_t>(crc32(0, head.data(), static_cast<uInt>(r + 4)));
      tools::PutLE32(head.data() + r + 4, crc);
      auto w = co_await c_->Write(std::as_bytes(std::span(head)));
      if (!w) co_return Fail(w.error());
      co_return p.size();
    }
    if (!rawTransRecv_) co_return p.size();
    std::vector<uint8_t> out = std::move(buf_);
    buf_.clear();
    auto w = co_await c_->Write(std::as_bytes(std::span(out)));
    bool closeWrite = false;
    {
      std::lock_guard lk(closeWriteMu_);
      rawTransSent_ = true;
      closeWrite = closeWriteLater_;
    }
    if (closeWrite) c_->CloseWrite();
    if (!w) co_return Fail(w.error());
    co_return p.size();
  }

  Chan<int> lock_{1};
  Chan<int> answered_{0};
  std::atomic<bool> rawTransSent_{false}, closed_{false};
  std::mutex closeWriteMu_;
  bool closeWriteLater_ = false;
  bool hasSentHeader_ = false;
  bool rawTransRecv_ = false;
  std::vector<uint8_t> buf_;
};

net::ConnPtr randomHead::StreamConn(net::ConnPtr c) const { return std::make_shared<randomHeadConn>(std::move(c)); }

}  // namespace

ObfsPtr newRandomHead(const Base&) { return std::make_shared<randomHead>(); }

}  // namespace korvel::ssr::obfs
