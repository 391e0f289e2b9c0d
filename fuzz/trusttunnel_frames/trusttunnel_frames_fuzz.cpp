// Any bytes as a tunnel body, read as server frames (by the client) and as client frames (by the server): each
// frame read takes exactly its header and announced length, a length too small or too large for the buffer is
// an error and never a datagram, and a frame read back writes into the same bytes. The ICMP readers and the
// 16-byte address form decode and encode back into their input.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/stream_support.h"
#include "korvel/transport/trusttunnel/conn.h"

using namespace korvel;
using namespace korvel::trusttunnel;
using fuzzsupport::check;
using fuzzsupport::run;

namespace {

class body final : public tunnelBody {
 public:
  explicit body(std::string in) : in_(std::move(in)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (off_ >= in_.size()) co_return Fail(ErrEOF());
    size_t n = std::min({b.size(), in_.size() - off_, size_t(11)});
    std::memcpy(b.data(), in_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  Error Close() override { return {}; }

 private:
  std::string in_;
  size_t off_ = 0;
};

class sink final : public tunnelWriter {
 public:
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
    co_return b.size();
  }
  std::string out;
};

uint32_t be32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
         uint8_t(s[at + 3]);
}

httpConnPtr end(std::shared_ptr<sink> w, std::string in) {
  auto c = std::make_shared<httpConn>(std::move(w), HostPort(), HostPort());
  c->setup(std::make_shared<body>(std::move(in)), Error());
  return c;
}

// Reads frames until the body fails; each is written back by the other side's writer and compared.
template <class Reader, class Writer>
void frames(const std::string& in, size_t header, size_t bufSize) {
  Reader r(end(std::make_shared<sink>(), in));
  std::vector<std::byte> b(bufSize);
  size_t at = 0;
  for (int i = 0; i < 64; ++i) {
    auto got = run(r.ReadFrom(b));
    if (!got) return;
    check(got->first <= bufSize);
    const size_t nameLen = header == ClientFrameHeaderBase ? uint8_t(in[at + 40]) : 0;
    const uint32_t length = be32(in, at);
    check(length == got->first + 36 + (header == ClientFrameHeaderBase ? 1 + nameLen : 0));
    check(got->second.IsIP());
    auto w = std::make_shared<sink>();
    Writer back(end(w, ""));
    check(bool(run(back.WriteTo(std::span(b.data(), got->first), got->second))));
    // The address and payload come back as they were; the client's name is the kernel's own.
    const size_t payloadAt = at + header + nameLen;
    check(w->out.substr(w->out.size() - got->first) == in.substr(payloadAt, got->first));
    at = payloadAt + got->first;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  // A small buffer as well as a full one: a frame larger than the buffer must fail, not truncate.
  for (size_t bufSize : {size_t(16), size_t(16384)}) {
    frames<clientPacketConn, serverPacketConn>(in, ServerFrameHeader, bufSize);
    frames<serverPacketConn, clientPacketConn>(in, ClientFrameHeaderBase, bufSize);
  }
  if (size >= 16) {
    std::span<const uint8_t, 16> b(data, 16);
    auto ip = parse16BytesIP(b);
    auto back = buildPaddingIP(ip);
    check(std::memcmp(back.data(), data, 16) == 0);
  }
  if (size >= IcmpRequestSize) {
    auto r = decodeIcmpRequest(std::span<const uint8_t, IcmpRequestSize>(data, IcmpRequestSize));
    auto back = encodeIcmpRequest(r);
    check(std::memcmp(back.data(), data, IcmpRequestSize) == 0);
  }
  if (size >= IcmpReplySize) {
    auto r = decodeIcmpReply(std::span<const uint8_t, IcmpReplySize>(data, IcmpReplySize));
    auto back = encodeIcmpReply(r);
    check(std::memcmp(back.data(), data, IcmpReplySize) == 0);
  }
  return 0;
}
