/*
 * Carries a byte stream over another stream as sealed records. readFull and writeAll turn partial
 * stream operations into complete ones, and readRecord uses readFull to fetch a header, learn the
 * body length from it and then fetch and open the body. Conn::Read hands out opened payload piece
 * by piece, while Conn::Write cuts data into chunks, seals them and sends them. Each direction has
 * its own lock and record state, so one read and one write can run side by side; they share the
 * terminal error.
 */
#include "korvel/transport/harvelin/secure/conn.h"

#include <cstring>

namespace korvel::harvelin::secure {
namespace {

std::span<std::byte> asBytes(std::span<uint8_t> s) { return std::as_writable_bytes(s); }

// Unlocks on every way out of the holder's scope.
struct unlocker {
  net::packet::AsyncMutex& mu;
  ~unlocker() { mu.Unlock(); }
};

}  // namespace

net::Task<Error> readFull(net::Conn& c, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await c.Read(asBytes(buf.subspan(got)));
    if (!r) {
      if (r.error().Is(ErrEOF()) && got > 0) co_return ErrUnexpectedEOF();
      co_return r.error();
    }
    // Zero bytes without an error do not count as the end of the stream, so the read is tried
    // again.
    if (*r == 0) continue;
    got += *r;
  }
  co_return Error();
}

net::Task<Error> writeAll(net::Conn& c, std::span<const uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto rest = std::as_bytes(buf.subspan(done));
    auto r = co_await c.Write(rest);
    if (!r) co_return r.error();
    if (*r == 0 || *r > rest.size()) co_return ErrShortWrite();
    done += *r;
  }
  co_return Error();
}

net::Task<Result<std::span<const uint8_t>>> readRecord(net::Conn& c, recordState& st, std::span<const uint8_t> ad,
                                                        Bytes& scratch, Bytes& plain, Bytes* raw) {
  std::array<uint8_t, HeaderSize> header;
  if (auto e = co_await readFull(c, header)) co_return Fail(e);
  auto L = st.openHeader(header, ad);
  if (!L) co_return Fail(L.error());
  scratch.resize(*L);
  // The header has already arrived, so an end of stream here cuts a record in two and is reported
  // as unexpected. An end before the header keeps its plain ErrEOF.
  if (auto e = co_await readFull(c, scratch)) co_return Fail(e.Is(ErrEOF()) ? ErrUnexpectedEOF() : e);
  if (raw) {
    raw->insert(raw->end(), header.begin(), header.end());
    raw->insert(raw->end(), scratch.begin(), scratch.end());
  }
  co_return st.openBody(header, scratch, ad, plain);
}

Conn::Conn(net::ConnPtr underlying, recordState reader, recordState writer, PaddingOptions padding)
    : underlying_(std::move(underlying)), reader_(std::move(reader)), writer_(std::move(writer)) {
  padding_.options = padding;
}

Conn::~Conn() { ClearBytes(buffer_); }

Error Conn::failure() const {
  std::lock_guard lk(stateMu_);
  return terminal_;
}

// The first error wins and is returned to later callers too: after Close, a read that breaks off
// reports ErrNetClosing instead of its own error. The stream is closed outside stateMu_, so
// failure() does not wait for that call.
Error Conn::fail(Error err) {
  Error recorded;
  {
    std::lock_guard lk(stateMu_);
    if (!terminal_) terminal_ = std::move(err);
    recorded = terminal_;
  }
  std::call_once(closeOnce_, [this] { closeErr_ = underlying_->Close(); });
  return recorded;
}

Error Conn::Close() {
  fail(ErrNetClosing());
  // call_once returns after the closing call has finished, even when another caller ran it, so
  // closeErr_ is set by now.
  return closeErr_;
}

net::Task<Result<size_t>> Conn::Read(std::span<std::byte> buf) {
  co_await readMu_.Lock();
  unlocker u{readMu_};
  // Tested after the lock is held, so a reader that waited sees a failure recorded meanwhile.
  // Payload still buffered is not delivered after a failure.
  if (auto e = failure()) co_return Fail(e);
  if (buf.empty()) co_return size_t{0};
  // A loop, since a record may carry an empty payload; returning 0 for it would not give the
  // caller any data.
  while (bufOff_ == bufEnd_) {
    auto p = co_await readRecord(*underlying_, reader_, std::span<const uint8_t>(), rscratch_, buffer_);
    if (!p) co_return Fail(fail(p.error()));
    // The payload lies somewhere inside buffer_, so its place is kept as offsets.
    bufOff_ = static_cast<size_t>(p->data() - buffer_.data());
    bufEnd_ = bufOff_ + p->size();
  }
  size_t n = std::min(buf.size(), bufEnd_ - bufOff_);
  std::memcpy(buf.data(), buffer_.data() + bufOff_, n);
  bufOff_ += n;
  co_return n;
}

net::Task<Result<size_t>> Conn::Write(std::span<const std::byte> buf) {
  co_await writeMu_.Lock();
  unlocker u{writeMu_};
  if (auto e = failure()) co_return Fail(e);
  auto data = std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
  // Records of up to four chunks go to the stream in one write: each record still leaves whole.
  constexpr size_t kBatch = 4;
  size_t sent = 0;
  while (sent < data.size()) {
    wbuf_.clear();
    size_t batched = 0;
    // Data of five times MaxPayload goes out as four records in one write and a fifth in the next.
    for (size_t i = 0; i < kBatch && sent + batched < data.size(); ++i) {
      auto chunk = data.subspan(sent + batched, std::min(MaxPayload, data.size() - sent - batched));
      size_t pad = padding_.next(chunk.size());
      if (auto e = writer_.seal(chunk, {}, pad, wbuf_)) co_return Fail(fail(e));
      batched += chunk.size();
    }
    // padding_ is changed under writeMu_; the atomic copy lets paddingUsed() read the total
    // without that lock.
    paddingUsed_.store(padding_.used, std::memory_order_relaxed);
    if (auto e = co_await writeAll(*underlying_, wbuf_)) co_return Fail(fail(e));
    sent += batched;
  }
  co_return data.size();
}

}  // namespace korvel::harvelin::secure
