// tls1.2_ticket_auth (and _fastauth): a client hello whose random and session id authenticate the client, a
// finish flight once the node's hello checks out, and every byte after it inside application-data records.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>

#include "korvel/common/base/chan.h"
#include "korvel/common/pool/pool.h"
#include "korvel/ntp/time.h"
#include "korvel/transport/ssr/obfs/obfs.h"
#include "korvel/transport/ssr/tools/tools.h"

namespace korvel::ssr::obfs {
namespace {

const Error& errTooShort() {
  static const Error e("tls1.2_ticket_auth too short data");
  return e;
}
const Error& errHMAC() {
  static const Error e("tls1.2_ticket_auth hmac verifying failed");
  return e;
}
const Error& errMagic() {
  static const Error e("tls1.2_ticket_auth incorrect magic number");
  return e;
}

// One object serves many connections. They share the client id, which is sent as the session id,
// and the HMAC key made from it.
class tls12Ticket final : public Obfs, public std::enable_shared_from_this<tls12Ticket> {
 public:
  explicit tls12Ticket(Base b) : base(std::move(b)) {
    tools::RandBytes(clientID);
    // The key is the node key followed by the 32 id bytes, so clientID has to be filled before
    // this point.
    hmacKey = base.Key;
    hmacKey.insert(hmacKey.end(), clientID, clientID + 32);
  }
  net::ConnPtr StreamConn(net::ConnPtr c) const override;

  // The first 10 bytes of HMAC-SHA1 under the key and the client id.
  std::array<uint8_t, 10> hmac10(std::span<const uint8_t> data) const {
    auto h = tools::HmacSHA1(hmacKey, data);
    std::array<uint8_t, 10> out;
    std::memcpy(out.data(), h.data(), 10);
    return out;
  }

  Base base;
  uint8_t clientID[32];
  std::vector<uint8_t> hmacKey;
};

// Appends one application-data record: type 0x17, version 0x0303, then the length in big-endian
// order. A body of 300 bytes gets 0x01 0x2C.
void putRecord(std::vector<uint8_t>& out, const uint8_t* d, size_t n) {
  const uint8_t h[5] = {0x17, 0x03, 0x03, uint8_t(n >> 8), uint8_t(n)};
  out.insert(out.end(), h, h + 5);
  out.insert(out.end(), d, d + n);
}

class tls12TicketConn final : public tools::WrapConn {
 public:
  tls12TicketConn(net::ConnPtr c, std::shared_ptr<const tls12Ticket> t) : WrapConn(std::move(c)), t_(std::move(t)) {}

  // The reader drives the handshake: it checks the node's hello and then sends the finish flight
  // with the data held so far. A writer waiting at the limit depends on somebody reading.
  net::Task<Result<size_t>> Read(std::span<std::byte> p) override {
    auto scratch = pool::Get(kReadSize);
    for (;;) {
      if (!decoded_.empty()) {
        size_t n = std::min(p.size(), decoded_.size());
        std::memcpy(p.data(), decoded_.data(), n);
        decoded_.erase(decoded_.begin(), decoded_.begin() + static_cast<ptrdiff_t>(n));
        co_return n;
      }
      auto got = co_await c_->Read(scratch.Full());
      if (!got) co_return Fail(got.error());
      const auto* b = reinterpret_cast<const uint8_t*>(scratch.data());
      // A read may end inside a record and decode nothing. The loop then reads on instead of
      // returning an empty result.
      if (status_.load() == 8) {
        if (auto e = records(b, *got)) co_return Fail(e);
        continue;
      }
      if (*got < 76) co_return Fail(errTooShort());
      // Two tags are checked. Bytes 33 to 42 authenticate the 22 bytes from offset 11, the same
      // layout that authBlock gives our own hello, and the last 10 bytes authenticate everything
      // before them in this read.
      if (t_->hmac10(std::span(b + 11, 22)) != hmac10At(b + 33) || t_->hmac10(std::span(b, *got - 10)) != hmac10At(b + *got - 10))
        co_return Fail(errHMAC());
      co_await lock_.Send(0);
      // The empty write makes writeLocked send the finish flight. The loop then goes back to
      // reading, now with status_ at 8.
      const std::span<const std::byte> nothing;
      (void)co_await writeLocked(nothing);
      lock_.TryRecv();
    }
  }

  net::Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    const auto* d = reinterpret_cast<const uint8_t*>(p.data());
    for (;;) {
      // This tests flushed_ and not status_, because status_ turns 8 before the flight is written.
      // A writer going by status_ could overtake the data held back.
      if (flushed_.load()) co_return co_await writeRecords(d, p.size());
      co_await lock_.Send(0);
      // The first write is exempt, since it has to send the hello. Later, with 65000 bytes held, a
      // write of 1000 makes 66005 with its record header, which is over 65536, so it waits.
      if (!flushed_.load() && status_.load() != 0 && sendBuf_.size() + 5 + p.size() > kMaxHeldBack) {
        // Held back without bound otherwise: wait for the handshake, which sends what is held.
        lock_.TryRecv();
        (void)co_await finished_.Recv();
        if (closed_.load()) co_return Fail(ErrNetClosing());
        continue;
      }
      auto r = co_await writeLocked(p);
      lock_.TryRecv();
      co_return r;
    }
  }

  Error Close() override {
    // closed_ is set before the channel is closed, so a writer woken by it sees the flag and gives
    // up.
    closed_ = true;
    finished_.Close();
    return c_->Close();
  }

  // What is held back goes out first: the half-close follows the finish flight.
  Error CloseWrite() override {
    {
      // The mutex joins the test of flushed_ with the setting of closeWriteLater_. writeLocked
      // changes one and reads the other under the same mutex, so a half-close is either carried
      // out here or picked up there, not lost between.
      std::lock_guard lk(closeWriteMu_);
      if (!flushed_.load()) {
        closeWriteLater_ = true;
        return {};
      }
    }
    return c_->CloseWrite();
  }

 private:
  static std::array<uint8_t, 10> hmac10At(const uint8_t* p) {
    std::array<uint8_t, 10> a;
    std::memcpy(a.data(), p, 10);
    return a;
  }

  // Moves complete records to decoded_ and keeps the tail. If 250 bytes arrive of two records with
  // bodies of 100 and 200, the first 105 are consumed and 145 wait for the rest. A wrong header
  // drops all raw bytes buffered so far.
  Error records(const uint8_t* b, size_t n) {
    underDecoded_.insert(underDecoded_.end(), b, b + n);
    size_t at = 0;
    while (underDecoded_.size() - at > 5) {
      const uint8_t* h = underDecoded_.data() + at;
      if (h[0] != 0x17 || h[1] != 0x03 || h[2] != 0x03) {
        underDecoded_.clear();
        return errMagic();
      }
      const size_t len = tools::BE16(h + 3);
      if (underDecoded_.size() - at < 5 + len) break;
      decoded_.insert(decoded_.end(), h + 5, h + 5 + len);
      at += 5 + len;
    }
    // Consumed records are erased once at the end, since erasing inside the loop would move the
    // tail for each record.
    underDecoded_.erase(underDecoded_.begin(), underDecoded_.begin() + static_cast<ptrdiff_t>(at));
    return {};
  }

  net::Task<Result<size_t>> writeRecords(const uint8_t* d, size_t n) {
    if (n == 0) co_return 0;
    std::vector<uint8_t> out;
    // Except for the last, records hold at least 100 bytes, so n / 100 + 1 headers of 5 bytes are
    // enough.
    out.reserve(n + (n / 100 + 1) * 5);
    size_t at = 0;
    // Long data is cut into random pieces of 100 to 4195 bytes until 2048 or fewer remain, which
    // go out as one record. With 5000 bytes and a first piece of 3000, the other 2000 follow
    // whole. A piece may also take everything left, hence the test after the loop.
    while (n - at > 2048) {
      size_t take = std::min<size_t>(100 + rnd_.Intn(4096), n - at);
      putRecord(out, d + at, take);
      at += take;
    }
    if (at < n) putRecord(out, d + at, n - at);
    auto w = co_await c_->Write(std::as_bytes(std::span(out)));
    if (!w) co_return Fail(w.error());
    co_return n;
  }

  // Under lock_.
  net::Task<Result<size_t>> writeLocked(std::span<const std::byte> p) {
    const auto* d = reinterpret_cast<const uint8_t*>(p.data());
    if (status_.load() == 8) co_return co_await writeRecords(d, p.size());
    // The data is framed and held even on the first write: the hello carries none of it, and it
    // leaves with the finish flight. The caller still gets p.size(), as the bytes count as
    // accepted.
    if (!p.empty()) putRecord(sendBuf_, d, p.size());
    if (status_.load() == 0) {
      status_ = 1;
      auto hello = clientHello();
      auto w = co_await c_->Write(std::as_bytes(std::span(hello)));
      if (!w) co_return Fail(w.error());
      co_return p.size();
    }
    if (p.empty()) {
      auto flight = finishFlight();
      status_ = 8;
      auto w = co_await c_->Write(std::as_bytes(std::span(flight)));
      bool closeWrite = false;
      {
        std::lock_guard lk(closeWriteMu_);
        // Set even if the flight's write failed, so that waiting writers are released and meet the
        // connection's own error instead of waiting on.
        flushed_ = true;
        closeWrite = closeWriteLater_;
      }
      finished_.Close();
      // A half-close requested during the handshake is done now, behind the held data.
      if (closeWrite) c_->CloseWrite();
      if (!w) co_return Fail(w.error());
      co_return 0;
    }
    co_return p.size();
  }

  std::string host() {
    const auto& b = t_->base;
    const std::string& list = b.Param.empty() ? b.Host : b.Param;
    if (list.empty() || std::isdigit(static_cast<unsigned char>(list.back()))) return "";
    std::vector<std::string> hosts;
    size_t at = 0;
    for (;;) {
      auto c = list.find(',', at);
      hosts.push_back(list.substr(at, c == std::string::npos ? std::string::npos : c - at));
      if (c == std::string::npos) break;
      at = c + 1;
    }
    return hosts[rnd_.Intn(hosts.size())];
  }

  std::vector<uint8_t> clientHello() {
    const std::string name = host();
    const size_t n = name.size();
    // A multiple of 16 between 128 and 384 bytes.
    const size_t ticket = 16 * (8 + rnd_.Intn(17));
    std::vector<uint8_t> ext;
    auto u16 = [&ext](uint32_t v) {
      ext.push_back(uint8_t(v >> 8));
      ext.push_back(uint8_t(v));
    };
    u16(0xFF01), u16(1), ext.push_back(0);
    // The server name extension nests its lengths: an 11-byte name gives 16 for the body, 14 for
    // the list and 11 for the name.
    u16(0x0000), u16(n + 5), u16(n + 3), ext.push_back(0), u16(n);
    ext.insert(ext.end(), name.begin(), name.end());
    u16(0x0017), u16(0);
    u16(0x0023), u16(ticket);
    ext.resize(ext.size() + ticket);
    tools::RandBytes(std::span(ext).last(ticket));
    u16(0x000D), u16(22), u16(20);
    for (uint32_t a : {0x0601, 0x0603, 0x0501, 0x0503, 0x0401, 0x0403, 0x0301, 0x0303, 0x0201, 0x0203}) u16(a);
    u16(0x0005), u16(5), ext.push_back(1), u16(0), u16(0);
    u16(0x0012), u16(0);
    u16(0x7550), u16(0);
    u16(0x000B), u16(2), ext.push_back(1), ext.push_back(0);
    u16(0x000A), u16(6), u16(4), u16(0x0017), u16(0x0018);

    std::vector<uint8_t> out(110);
    // Nine bytes precede the handshake body: 5 of record header and 4 of handshake header. With
    // 300 bytes of extensions, hs is 401, the record length 405 and the whole message 410. The
    // extensions are built first because these lengths depend on them.
    const size_t hs = 110 - 9 + ext.size();
    out[0] = 0x16, out[1] = 0x03, out[2] = 0x01;
    tools::PutBE16(&out[3], static_cast<uint32_t>(hs + 4));
    out[5] = 0x01, out[6] = 0x00;
    tools::PutBE16(&out[7], static_cast<uint32_t>(hs));
    out[9] = 0x03, out[10] = 0x03;
    // Fills the 32-byte random field, out[11] to out[42]; the session id length follows at 43.
    authBlock(&out[11]);
    out[43] = 0x20;
    std::memcpy(&out[44], t_->clientID, 32);
    // 0x1C is 28, two bytes for each of the 14 suites below.
    out[76] = 0x00, out[77] = 0x1C;
    const uint16_t suites[] = {0xC02B, 0xC02F, 0xCCA9, 0xCCA8, 0xCC14, 0xCC13, 0xC00A,
                               0xC014, 0xC009, 0xC013, 0x009C, 0x0035, 0x002F, 0x000A};
    for (size_t i = 0; i < 14; ++i) tools::PutBE16(&out[78 + 2 * i], suites[i]);
    out[106] = 0x01, out[107] = 0x00;
    tools::PutBE16(&out[108], static_cast<uint32_t>(ext.size()));
    out.insert(out.end(), ext.begin(), ext.end());
    return out;
  }

  // Four bytes of Unix time, 18 random bytes and a 10-byte tag over those 22. The tag has to be
  // computed last.
  void authBlock(uint8_t* p) {
    tools::PutBE32(p, static_cast<uint32_t>(ntp::Now().time_since_epoch() / std::chrono::seconds(1)));
    tools::RandBytes(std::span(p + 4, 18));
    auto h = t_->hmac10(std::span(p, 22));
    std::memcpy(p + 22, h.data(), 10);
  }

  std::vector<uint8_t> finishFlight() {
    // A 6-byte change-cipher-spec record, then the header of a 32-byte handshake record. Its body
    // is 22 random bytes and a 10-byte tag over all 33 bytes before it, which gives 43. The held
    // records are appended so that everything leaves in one write.
    std::vector<uint8_t> out = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20};
    out.resize(43);
    tools::RandBytes(std::span(out).subspan(11, 22));
    auto h = t_->hmac10(std::span(out).first(33));
    std::memcpy(&out[33], h.data(), 10);
    out.insert(out.end(), sendBuf_.begin(), sendBuf_.end());
    sendBuf_.clear();
    return out;
  }

  std::shared_ptr<const tls12Ticket> t_;
  tools::Rand rnd_;
  // Used as a mutex that can be held across co_await: Send takes the single slot and TryRecv frees
  // it.
  Chan<int> lock_{1};
  Chan<int> finished_{0};
  // 0 before the hello, 1 once it is being sent, 8 from the moment the finish flight is built.
  std::atomic<int> status_{0};
  std::atomic<bool> flushed_{false}, closed_{false};
  std::mutex closeWriteMu_;
  bool closeWriteLater_ = false;
  // decoded_ is payload the caller has not read yet, underDecoded_ raw bytes of an incomplete
  // record, and sendBuf_ framed records waiting for the finish flight.
  std::vector<uint8_t> decoded_, underDecoded_, sendBuf_;
};

net::ConnPtr tls12Ticket::StreamConn(net::ConnPtr c) const {
  return std::make_shared<tls12TicketConn>(std::move(c), shared_from_this());
}

}  // namespace

ObfsPtr newTLS12Ticket(const Base& b) { return std::make_shared<tls12Ticket>(b); }

}  // namespace korvel::ssr::obfs
