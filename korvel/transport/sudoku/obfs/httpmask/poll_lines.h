// The poll mode's text: standard padded base64 lines, one piece of bytes each. The reader takes a download as it
// arrives, in pieces of any size.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/base/error.h"

namespace korvel::sudoku::httpmask {

// A line and the bytes it carries; beyond this the line is refused.
inline constexpr size_t kPollLineLimit = 65536;

// Appends one line: the bytes' base64 and LF.
void appendPollLine(std::string& text, std::span<const std::byte> bytes);

class pollLineReader {
 public:
  using Payload = std::vector<std::byte>;
  // Decodes every line that ended within text, in order; an empty line (CR LF or LF alone) carries nothing. The
  // error of a line that is no base64 ("illegal base64 data at input byte %d") or that does not fit into
  // kPollLineLimit with its LF ("token too long") stops the reading; payloads before it stay in out.
  Error Feed(std::string_view text, std::vector<Payload>& out);
  // The last line, which may end without LF.
  Error Finish(std::vector<Payload>& out);

 private:
  Error line(std::string_view l, std::vector<Payload>& out);
  std::string pending_;
};

}  // namespace korvel::sudoku::httpmask
