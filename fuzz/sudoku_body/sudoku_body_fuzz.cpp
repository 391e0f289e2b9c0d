// A peer's request body, a few bytes at a time, through the tunnel server's body reader. Byte 0 picks the
// framing (chunked, a length from bytes 2 and 3, or to the end) and byte 1 the piece size. Checks: to the end and
// by length give a prefix of the input (by length: exactly the length when it ends cleanly); a chunked body
// never yields more than it was given. Then the input cut into chunks by the server's chunked writer decodes
// back to itself.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz/stream_support.h"
#include "korvel/transport/sudoku/obfs/httpmask/stream.h"

namespace {
using namespace korvel;
using namespace korvel::sudoku::httpmask;
using fuzzsupport::check;
using fuzzsupport::run;
using scriptedConn = fuzzsupport::ScriptedConn;

net::Task<std::pair<std::string, Error>> readBody(requestBodyReaderPtr r, size_t buf) {
  std::string out;
  std::vector<std::byte> b(buf);
  for (;;) {
    auto n = co_await r->Read(b);
    if (!n) co_return std::pair{out, n.error()};
    out.append(reinterpret_cast<const char*>(b.data()), *n);
  }
}

net::Task<void> writeChunks(std::shared_ptr<scriptedConn> c, std::string data, size_t piece) {
  chunkedWriter w(c);
  for (size_t off = 0; off < data.size(); off += piece)
    co_await w.Write(std::as_bytes(std::span(data.data() + off, std::min(piece, data.size() - off))));
  co_await w.Close();
  co_await c->Write(std::as_bytes(std::span("\r\n", 2)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int mode = data[0] % 3;
  const size_t piece = 1 + data[1] % 61;
  const int64_t length = int64_t(data[2]) << 8 | data[3];
  std::string in(reinterpret_cast<const char*>(data + 4), size - 4);

  std::map<std::string, std::string> headers;
  if (mode == 0) headers["transfer-encoding"] = "chunked";
  if (mode == 1) headers["content-length"] = " " + std::to_string(length) + " ";
  auto r = newRequestBodyReader(std::make_shared<scriptedConn>(in, piece), headers);
  check(r.has_value());
  auto got = run(readBody(*r, 1 + data[1] % 13));
  const std::string& body = got.first;
  if (mode == 0) {
    check(body.size() <= in.size());
  } else {
    check(in.compare(0, body.size(), body) == 0);
    if (mode == 1) {
      check(int64_t(body.size()) <= length);
      if (got.second.Is(ErrEOF())) check(int64_t(body.size()) == length);
    } else {
      check(body == in);
    }
  }

  auto sink = std::make_shared<scriptedConn>("", 1);
  run(writeChunks(sink, in, 1 + data[2] % 4093));
  std::map<std::string, std::string> chunked{{"transfer-encoding", "Chunked"}};
  auto back = newRequestBodyReader(std::make_shared<scriptedConn>(sink->out, piece), chunked);
  check(back.has_value());
  auto again = run(readBody(*back, 4096));
  check(again.first == in && again.second.Is(ErrEOF()));
  return 0;
}
