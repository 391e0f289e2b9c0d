// The input is records of one byte kind (0 a stream, 1 a unidirectional stream, 2 a datagram; the kind modulo
// 3), a two-byte length and that many bytes. They come in order from a stand-in connection to the server's
// routing with a version 4 and a version 5 handler; the connection's exporter is SHA-256 of label and context, so a
// seed can carry a valid Authenticate. Relayed streams are answered and closed, packets answered back. Checked:
// only the configured user is ever relayed as, only the two authentication codes close the connection, and
// every task lets go of the connection once it ends.
#include <openssl/sha.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <thread>

#include "fuzz/stream_support.h"
#include "korvel/common/base/chan.h"
#include "korvel/transport/tuic/server.h"

namespace {
using namespace korvel;
using namespace std::chrono_literals;
using fuzzsupport::check;
using fuzzsupport::run;

const utils::UUID kUser = utils::UUIDMap("5e0b2a51-7c36-4f4e-9a0d-3f1b8c2d4e6f");

class fakeSession final : public tuic::QuicSession {
 public:
  explicit fakeSession(std::deque<std::string> (&items)[3]) {
    for (int k = 0; k < 3; ++k) items_[k] = std::move(items[k]);
  }
  Error CloseWithError(uint64_t code, std::string) override {
    check(code == 0xFFFFFFF1 || code == 0xFFFFFFF2);
    std::lock_guard lk(mu_);
    closed_ = true;
    return {};
  }
  Result<std::string> ExportKeyingMaterial(std::string_view label, std::string_view context,
                                           size_t len) const override {
    std::string in = std::string(label) + std::string(context);
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), md);
    check(len <= sizeof(md));
    return std::string(reinterpret_cast<const char*>(md), len);
  }
  Error SendDatagram(std::span<const uint8_t> d) override {
    if (isClosed()) return ErrNetClosing();
    if (d.size() > MaxDatagramPayload()) return quic::ErrDatagramTooLarge();
    return {};
  }
  size_t MaxDatagramPayload() const override { return 1200; }
  Result<net::ConnPtr> OpenUniStream() override {
    if (isClosed()) return Fail(ErrNetClosing());
    return net::ConnPtr(std::make_shared<fuzzsupport::ScriptedConn>("", 1, false));
  }
  net::Task<Result<net::ConnPtr>> AcceptStream() override { co_return next(0); }
  net::Task<Result<net::ConnPtr>> AcceptUniStream() override { co_return next(1); }
  net::Task<Result<std::vector<uint8_t>>> ReceiveDatagram() override {
    std::string d;
    if (!take(2, d)) co_return Fail(ErrNetClosing());
    co_return std::vector<uint8_t>(d.begin(), d.end());
  }
  net::Task<Error> HandshakeDone() override { co_return Error(); }
  // The peer goes once everything it sent was taken.
  net::Task<Error> Done() override {
    co_await drained_.Recv();
    co_return Error();
  }
  HostPort LocalAddr() const override { return HostPort(IP::V4(127, 0, 0, 1), 443); }
  HostPort RemoteAddr() const override { return HostPort(IP::V4(127, 0, 0, 1), 50000); }

 private:
  bool isClosed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  bool take(int kind, std::string& out) {
    std::lock_guard lk(mu_);
    if (closed_ || items_[kind].empty()) {
      if (!ended_[kind]) {
        ended_[kind] = true;
        if (++endedCount_ == 3) drained_.Close();
      }
      return false;
    }
    out = std::move(items_[kind].front());
    items_[kind].pop_front();
    return true;
  }
  Result<net::ConnPtr> next(int kind) {
    std::string s;
    if (!take(kind, s)) return Fail(ErrNetClosing());
    return net::ConnPtr(std::make_shared<fuzzsupport::ScriptedConn>(std::move(s), 7, false));
  }

  std::mutex mu_;
  std::deque<std::string> items_[3];
  bool ended_[3] = {false, false, false};
  int endedCount_ = 0;
  bool closed_ = false;
  Chan<bool> drained_{0};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  std::deque<std::string> items[3];
  for (size_t at = 0, n = 0; at + 3 <= size && n < 32; ++n) {
    size_t len = std::min<size_t>(size_t(data[at + 1]) << 8 | data[at + 2], size - at - 3);
    items[data[at] % 3].emplace_back(reinterpret_cast<const char*>(data + at + 3), len);
    at += 3 + len;
  }
  auto v5 = std::make_shared<tuic::v5::ServerOption>();
  auto v4 = std::make_shared<tuic::v4::ServerOption>();
  v5->Users[kUser.bytes] = "pw";
  v4->Tokens = {tuic::v4::GenTKN("tok")};
  auto tcp = [](net::ConnPtr c, tuic::v5::Bytes dst, std::string user) -> net::Task<Error> {
    check(!dst.empty());
    check(user.empty() || user == kUser.String());
    // Taken over, as the kernel does: version 4 holds the relay's writes until its Response is out.
    runtime::Spawn([](net::ConnPtr c) -> net::Task<void> {
      co_await c->Write(std::as_bytes(std::span(std::string_view("ok"))));
      c->Close();
    }(std::move(c)));
    co_return Error();
  };
  auto udp = [](tuic::v5::Bytes dst, constant::UDPPacketPtr p, tuic::UDPSource src,
                std::string user) -> net::Task<Error> {
    check(!dst.empty());
    check(user.empty() || user == kUser.String());
    check(src.Network == "tuic" && src.Name.starts_with("tuic-"));
    std::vector<std::byte> back(p->Data().begin(), p->Data().end());
    (void)co_await p->WriteBack(back, HostPort(IP::V4(192, 0, 2, 1), 53));
    p->Drop();
    co_return Error();
  };
  v5->HandleTcp = v4->HandleTcp = tcp;
  v5->HandleUdp = v4->HandleUdp = udp;
  auto conn = std::make_shared<fakeSession>(items);
  run(tuic::ServeSession(conn, v4, v5, 3ms));
  // Whatever waited for a decision ended with the connection.
  for (int i = 0; i < 5000 && conn.use_count() > 1; ++i) std::this_thread::sleep_for(1ms);
  check(conn.use_count() == 1);
  return 0;
}
