/*
 * Sends one query over a connection and waits for the reply that belongs to it. A datagram carries
 * the message as it is, while a stream puts a length in front and leaves the id check to
 * checkStreamReply. The connection is not closed here on success or failure, so closing or pooling
 * it is up to the caller.
 */
#include "korvel/dns/exchange.h"

#include "korvel/dns/replies.h"

#include <cstring>

#include "korvel/common/base/format.h"
#include "korvel/log/log.h"

namespace korvel::dns {
namespace {

constexpr auto kExchangeTimeout = std::chrono::seconds(5);
constexpr size_t kDefaultUDPSize = 4096;

std::span<const std::byte> bytes(const Msg& m) { return std::as_bytes(std::span<const uint8_t>(m)); }

}  // namespace

Task<Result<Msg>> connExchange(net::ConnPtr conn, bool datagram, Msg query) {
  auto deadline = net::Clock::now() + kExchangeTimeout;
  // One absolute deadline covers the write and all the reads, so skipped datagrams do not lengthen
  // the wait.
  conn->SetDeadline(deadline);
  uint16_t id = MsgID(query);
  if (datagram) {
    size_t size = EdnsUDPSize(query);
    // A query whose size comes out below 512 gets a 4096-byte buffer instead.
    if (size < 512) size = kDefaultUDPSize;
    if (auto w = co_await conn->Write(bytes(query)); !w) co_return Fail(w.error());
    std::vector<std::byte> buf(size);
    for (;;) {
      auto n = co_await conn->Read(buf);
      if (!n) co_return Fail(n.error());
      auto data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), *n);
      auto v = Unpack(data);
      if (!v) co_return Fail(v.error());
      if (v->ID != id) continue;  // a late or forged reply: keep reading until ours or the deadline
      co_return Msg(data.begin(), data.end());
    }
  }
  Msg framed(2 + query.size());
  // The length goes high byte first: a 300-byte query starts with 0x01 0x2c.
  framed[0] = static_cast<uint8_t>(query.size() >> 8);
  framed[1] = static_cast<uint8_t>(query.size());
  std::memcpy(framed.data() + 2, query.data(), query.size());
  if (auto w = co_await conn->Write(bytes(framed)); !w) co_return Fail(w.error());
  std::byte lenBuf[2];
  if (auto e = co_await net::ReadFull(*conn, lenBuf)) co_return Fail(e);
  size_t len = size_t(std::to_integer<uint8_t>(lenBuf[0])) << 8 | std::to_integer<uint8_t>(lenBuf[1]);
  Msg reply(len);
  if (auto e = co_await net::ReadFull(*conn, reply)) co_return Fail(e);
  co_return checkStreamReply(reply, id);
}

}  // namespace korvel::dns
