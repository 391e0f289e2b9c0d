/*
 * Runs the client's side of the key exchange over an open stream and returns a connection that
 * seals and opens records. ClientHandshake sets the deadline, watches for cancellation and closes
 * the stream on failure. clientStep does the exchange itself: it sends the flight, reads the
 * node's random bytes and the reply, and builds the Conn from the traffic states.
 */
#include "korvel/transport/harvelin/secure/handshake.h"

namespace korvel::harvelin::secure {
namespace {

using namespace std::chrono_literals;

net::Task<Result<net::ConnPtr>> clientStep(net::ConnPtr conn, std::span<const uint8_t> nodeStaticKey,
                                           PaddingOptions padding) {
  if (auto e = padding.Validate()) co_return Fail(e);
  auto flight = buildFlight(nodeStaticKey);
  if (!flight) co_return Fail(flight.error());
  // One write: header and record together.
  if (auto e = co_await writeAll(*conn, flight->wire)) co_return Fail(e);
  std::array<uint8_t, 32> nodeRandom;
  if (auto e = co_await readFull(*conn, nodeRandom)) co_return Fail(e);
  // Read exactly the reply record: its length is only known after opening the header.
  auto [rctx, rdigest] = responseContext(nodeRandom, flight->pending.flightDigest);
  // This pair serves to open the header for its length. finishReply derives its own pair from the
  // same inputs and opens the whole record from the start.
  auto rs = derive(flight->pending.staticSecret, rdigest, "response");
  Bytes record(HeaderSize);
  if (auto e = co_await readFull(*conn, record)) co_return Fail(e);
  auto L = rs.B.openHeader(std::span<const uint8_t, HeaderSize>(record.data(), HeaderSize), rctx);
  if (!L) co_return Fail(L.error());
  record.resize(HeaderSize + *L);
  if (auto e = co_await readFull(*conn, std::span(record).subspan(HeaderSize)))
    co_return Fail(e.Is(ErrEOF()) ? ErrUnexpectedEOF() : e);
  auto traffic = finishReply(flight->pending, nodeRandom, record);
  if (!traffic) co_return Fail(traffic.error());
  // B goes in as the reader and A as the writer; swapped, neither side could open the other's
  // records.
  net::ConnPtr out = std::make_shared<Conn>(conn, std::move(traffic->B), std::move(traffic->A), padding);
  co_return out;
}

}  // namespace

net::Task<Result<net::ConnPtr>> ClientHandshake(ContextPtr ctx, net::ConnPtr conn,
                                                std::span<const uint8_t> nodeStaticKey,
                                                std::chrono::nanoseconds timeout, PaddingOptions padding) {
  if (!conn) co_return Fail("naive: nil connection");
  if (timeout < 0ns || !ctx) {
    conn->Close();
    co_return Fail("naive: invalid handshake context or timeout");
  }
  // A time-out of 0 stands for 10 seconds, and a very long one is capped instead of wrapping
  // round.
  auto [child, cancel] = Context::WithDeadline(ctx, saturatingDeadline(timeout == 0ns ? 10s : timeout));
  if (child->Done()) {
    Error e = child->Err();
    cancel();
    conn->Close();
    co_return Fail(e);
  }
  // The watcher: a passed deadline or a cancellation closes the stream, which ends a blocked read or write.
  auto reg = child->AfterFunc([conn] { conn->Close(); });
  auto r = co_await clientStep(conn, nodeStaticKey, padding);
  reg.Stop();
  // A context that has ended takes precedence over the step's own result. The watcher's close may
  // have caused a stream error, which would hide the real reason, and even a finished handshake is
  // refused because its stream may already be closed.
  Error ended = child->Err();
  cancel();
  if (ended) r = Fail(ended);
  if (!r) {
    conn->Close();
    co_return Fail(r.error());
  }
  co_return std::move(*r);
}

}  // namespace korvel::harvelin::secure
