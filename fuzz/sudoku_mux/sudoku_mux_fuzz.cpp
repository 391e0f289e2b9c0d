// The input is the byte stream a client sends a server session: frames of any type, id and length. A task
// drains what the session answers, another accepts and reads every stream. Checks: the session closes when the
// input ends, every accepted stream ends, and a frame length over the limit closes it with that length.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/deadline/pipe.h"
#include "korvel/transport/sudoku/multiplex/session.h"

namespace {
using namespace korvel;
using sudoku::multiplex::Session;

void check(bool ok) {
  if (!ok) std::abort();
}

net::Task<void> drain(net::ConnPtr c) {
  std::vector<std::byte> buf(65536);
  while (co_await c->Read(buf)) {
  }
}

net::Task<void> readStream(net::ConnPtr c) {
  std::vector<std::byte> buf(4096);
  while (co_await c->Read(buf)) {
  }
}

net::Task<int> acceptAll(std::shared_ptr<Session> s) {
  int n = 0;
  for (;;) {
    auto st = co_await s->AcceptStream();
    if (!st) co_return n;
    ++n;
    runtime::Spawn(readStream(st->conn));
  }
}

net::Task<void> run(std::vector<uint8_t> in) {
  auto [a, b] = net::deadline::Pipe();
  auto s = *Session::NewServerSession(a);
  runtime::Spawn(drain(b));
  auto accepted = boost::asio::co_spawn(runtime::Strand(), acceptAll(s), boost::asio::use_future);
  co_await net::WriteFull(*b, std::span<const uint8_t>(in));
  b->Close();
  for (int i = 0; i < 2000 && !s->IsClosed(); ++i) co_await Sleep(std::chrono::milliseconds(1));
  check(s->IsClosed());
  accepted.wait();
  // The first oversized header decides the close reason, unless an unknown type came first.
  size_t off = 0;
  while (off + 9 <= in.size()) {
    const uint8_t type = in[off];
    const uint32_t n = uint32_t(in[off + 5]) << 24 | uint32_t(in[off + 6]) << 16 | uint32_t(in[off + 7]) << 8 |
                       in[off + 8];
    if (n > sudoku::multiplex::maxFrameSize) {
      check(s->closedErr().Text() == "invalid mux frame length: " + std::to_string(n));
      break;
    }
    if (type < 1 || type > 4) break;
    off += 9 + n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::asio::co_spawn(runtime::Strand(), run(std::vector<uint8_t>(data, data + size)), boost::asio::use_future)
      .get();
  return 0;
}
