/*
 * Turns pieces of bytes into lines of base64 text and back. Feed gathers text in pending_ until a
 * line ends, gives each ended line to line for decoding, and Finish decodes what is left.
 */
#include "korvel/transport/sudoku/obfs/httpmask/poll_lines.h"

#include "korvel/common/base/base64.h"
#include "korvel/common/base/format.h"

namespace korvel::sudoku::httpmask {

void appendPollLine(std::string& text, std::span<const std::byte> bytes) {
  text += EncodeBase64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), Base64::Std);
  text += '\n';
}

Error pollLineReader::line(std::string_view l, std::vector<Payload>& out) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (l.empty()) return {};
  auto d = DecodeBase64(l, Base64::Std, Base64Check::Exact);
  if (!d.ok) return Errorf("illegal base64 data at input byte %d", d.faultAt);
  auto b = std::as_bytes(std::span(d.bytes.data(), d.bytes.size()));
  if (!b.empty()) out.emplace_back(b.begin(), b.end());
  return {};
}

Error pollLineReader::Feed(std::string_view text, std::vector<Payload>& out) {
  pending_.append(text);
  size_t at = 0;
  for (size_t lf; (lf = pending_.find('\n', at)) != std::string::npos; at = lf + 1) {
    // The LF counts too: 65535 characters and LF make 65536 and pass, one character more is
    // refused.
    if (lf - at + 1 > kPollLineLimit) return Error("token too long");
    if (auto e = line(std::string_view(pending_).substr(at, lf - at), out)) return e;
  }
  pending_.erase(0, at);
  // A tail of 65536 characters has no room left for its LF, so it is refused before the line ends.
  if (pending_.size() >= kPollLineLimit) return Error("token too long");
  return {};
}

Error pollLineReader::Finish(std::vector<Payload>& out) {
  auto e = line(pending_, out);
  pending_.clear();
  return e;
}

}  // namespace korvel::sudoku::httpmask
