/*
 * Wraps a dialled stream in a WebSocket and, when Mux is set, in a frame layer that carries a
 * single session. Mux prepares the opening frame in its constructor but holds it in buf_ until the
 * first Write, which sends it together with the data. Read strips the frame headers and hands out
 * a frame's payload over as many calls as the caller's buffer needs. Close leaves the end frame
 * and the closing of the stream to background tasks, which share only the stream and a flag.
 */
#include "korvel/transport/v2ray-plugin/v2ray_plugin.h"

#include <algorithm>
#include <cstring>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/http/message.h"
#include "korvel/transport/vmess/plugin_websocket.h"
#include "korvel/transport/vmess/websocket.h"

namespace korvel::v2rayplugin {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kStatusNew = 1, kStatusKeep = 2, kStatusEnd = 3, kStatusKeepAlive = 4;
constexpr uint8_t kOptionData = 1;
constexpr auto kCloseGrace = 1s;

void u16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

const Error& ErrInvalidMetalen() {
  static const Error e("invalid metalen");
  return e;
}

net::Task<Result<net::ConnPtr>> NewV2rayObfs(ContextPtr ctx, net::ConnPtr c, const Option& option) {
  auto built = vmess::PluginWebsocketConfig(option);
  if (!built) co_return Fail(built.error());
  vmess::WebsocketConfig& w = *built;
  w.V2rayHttpUpgrade = option.V2rayHttpUpgrade;
  w.V2rayHttpUpgradeFastOpen = option.V2rayHttpUpgradeFastOpen;
  auto ws = co_await vmess::StreamWebsocketConn(std::move(ctx), std::move(c), w);
  if (!ws) co_return Fail(ws.error());
  if (option.Mux) co_return NewMux(std::move(*ws), 0, "tcp", 0, "127.0.0.1");
  co_return std::move(*ws);
}

Mux::Mux(net::ConnPtr c, uint16_t id, std::string_view network, uint16_t port, std::string_view host)
    : c_(std::move(c)), id_(id) {
  // The first two bytes hold the place of the metadata length, which is known only once the
  // address is written. An IPv4 host gives 2 (id) + 1 (status) + 1 (option) + 1 (network) + 2
  // (port) + 1 (type) + 4 = 12, so they become 0x00 0x0C; an IPv6 host gives 24.
  buf_ = {0, 0};
  u16(buf_, id);
  buf_.push_back(kStatusNew);
  buf_.push_back(0);
  buf_.push_back(network == "udp" ? 2 : 1);
  u16(buf_, port);
  auto ip = IP::Parse(host);
  if (ip && ip->Unmap().Is4()) {
    buf_.push_back(1);
    const auto b = ip->Unmap().As4();
    buf_.insert(buf_.end(), b.begin(), b.end());
  } else {
    buf_.push_back(3);
    const auto b = ip ? ip->As16() : std::array<uint8_t, 16>{};
    buf_.insert(buf_.end(), b.begin(), b.end());
  }
  const size_t meta = buf_.size() - 2;
  buf_[0] = static_cast<uint8_t>(meta >> 8);
  buf_[1] = static_cast<uint8_t>(meta);
}

std::shared_ptr<Mux> NewMux(net::ConnPtr c, uint16_t id, std::string_view network, uint16_t port,
                            std::string_view host) {
  return std::make_shared<Mux>(std::move(c), id, network, port, host);
}

net::Task<Result<size_t>> Mux::Write(std::span<const std::byte> b) {
  auto self = shared_from_this();
  std::vector<uint8_t> out;
  out.swap(buf_);
  // A frame's data length is 16 bits: a larger write goes out as several frames.
  constexpr size_t kMaxFrameData = 0xFFFF;
  out.reserve(out.size() + 8 * (b.size() / kMaxFrameData + 1) + b.size());
  auto* p = reinterpret_cast<const uint8_t*>(b.data());
  size_t left = b.size();
  // A 70000-byte write becomes frames of 65535 and 4465 bytes, each behind an 8-byte header. The
  // loop runs at least once, so an empty write still puts out one frame with length 0.
  do {
    const size_t n = std::min(left, kMaxFrameData);
    u16(out, 4);
    u16(out, id_);
    out.push_back(kStatusKeep);
    out.push_back(kOptionData);
    u16(out, n);
    out.insert(out.end(), p, p + n);
    p += n;
    left -= n;
  } while (left > 0);
  if (auto e = co_await net::WriteFull(*c_, std::span<const uint8_t>(out))) co_return Fail(e);
  co_return b.size();
}

net::Task<Result<size_t>> Mux::Read(std::span<std::byte> b) {
  auto self = shared_from_this();
  if (remain_ > 0) {
    auto r = co_await c_->Read(b.first(std::min(b.size(), remain_)));
    if (!r) co_return Fail(r.error());
    remain_ -= *r;
    co_return *r;
  }
  if (ended_) co_return Fail(ErrEOF());
  for (;;) {
    uint8_t head[6];
    if (auto e = co_await net::ReadFull(*c_, std::span(head).first(2))) co_return Fail(e);
    const size_t meta = size_t{head[0]} << 8 | head[1];
    if (meta > kMaxMetaLen) co_return Fail(ErrInvalidMetalen());
    // Id, status and option take 4 bytes and are read unconditionally, so a smaller length would
    // make the next read take in bytes that follow the metadata.
    if (meta < 4) co_return Fail(ErrInvalidMetalen());
    if (auto e = co_await net::ReadFull(*c_, std::span(head).subspan(2, 4))) co_return Fail(e);
    const uint8_t status = head[4], option = head[5];
    // Metadata past the first 4 bytes (a new frame's destination) says nothing this side needs.
    if (meta > 4) {
      std::vector<uint8_t> skip(meta - 4);
      if (auto e = co_await net::ReadFull(*c_, std::span(skip))) co_return Fail(e);
    }
    size_t len = 0;
    if (option & kOptionData) {
      uint8_t l[2];
      if (auto e = co_await net::ReadFull(*c_, std::span(l))) co_return Fail(e);
      len = size_t{l[0]} << 8 | l[1];
    }
    if (status == kStatusEnd) {
      ended_ = true;
      co_return Fail(ErrEOF());
    }
    // A new frame that carries data is read like a keep frame. Empty frames are skipped, so the
    // caller is not handed a read of 0 bytes for them.
    if (status == kStatusKeepAlive || (status != kStatusKeep && status != kStatusNew) || len == 0) {
      // Data of a frame that carries none for this session is passed over with the frame.
      if (len > 0) {
        std::vector<uint8_t> skip(len);
        if (auto e = co_await net::ReadFull(*c_, std::span(skip))) co_return Fail(e);
      }
      continue;
    }
    remain_ = len;
    auto r = co_await c_->Read(b.first(std::min(b.size(), remain_)));
    if (!r) co_return Fail(r.error());
    remain_ -= *r;
    co_return *r;
  }
}

Error Mux::Close() {
  if (closed_.exchange(true)) return Error();
  auto c = c_;
  // Whichever task sets done first closes the stream, and the other leaves it alone. Both hold the
  // stream itself and not the Mux, which may be gone by then; they take it as an argument because
  // a lambda's captures end with the lambda object, while its coroutine runs on.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The end frame may wait behind a blocked write: the stream is closed after the grace in any case.
  runtime::Spawn([](net::ConnPtr c, std::shared_ptr<std::atomic<bool>> done) -> net::Task<void> {
    co_await Sleep(kCloseGrace);
    if (!done->exchange(true)) c->Close();
  }(c, done));
  std::vector<uint8_t> end;
  u16(end, 4);
  u16(end, id_);
  end.push_back(kStatusEnd);
  end.push_back(0);
  runtime::Spawn([](net::ConnPtr c, std::shared_ptr<std::atomic<bool>> done, std::vector<uint8_t> end)
                     -> net::Task<void> {
    // The result is not looked at: the stream is to be closed whether or not the end frame got
    // through.
    co_await net::WriteFull(*c, std::span<const uint8_t>(end));
    if (!done->exchange(true)) c->Close();
  }(c, done, std::move(end)));
  return Error();
}

}  // namespace korvel::v2rayplugin
