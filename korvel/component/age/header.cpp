/*
 * Parses the text header at the start of an age file: a version line, stanzas, and a closing line
 * with the MAC. ParseHeader walks the file with one position that readLine advances, and returns
 * the stanzas, the bytes the MAC covers and the offset where the payload begins. The MAC is only
 * decoded here, not verified.
 */
#include "korvel/component/age/detail.h"

namespace korvel::age::detail {

namespace {

constexpr std::string_view kVersionLine = "age-encryption.org/v1";

// Arguments are non-empty runs of visible ASCII, one space apart.
bool splitArgs(std::string_view line, std::vector<std::string>& out) {
  out.clear();
  for (;;) {
    size_t sp = line.find(' ');
    std::string_view arg = line.substr(0, sp);
    // Catches an empty line as well as leading, trailing and doubled spaces.
    if (arg.empty()) return false;
    for (char c : arg) {
      if (c < 33 || c > 126) return false;
    }
    out.emplace_back(arg);
    if (sp == std::string_view::npos) return true;
    line.remove_prefix(sp + 1);
  }
}

}  // namespace

Result<Header> ParseHeader(std::string_view file) {
  size_t pos = 0;
  auto readLine = [&](std::string_view& line) {
    size_t nl = file.find('\n', pos);
    // A line counts only when its newline is present, so a cut header is an error.
    if (nl == std::string_view::npos) return false;
    line = file.substr(pos, nl - pos);
    pos = nl + 1;
    return true;
  };
  std::string_view line;
  if (!readLine(line)) return Fail("parsing age header: unexpected end of header");
  if (line != kVersionLine) {
    if (line.starts_with("age-encryption.org/")) return Fail("parsing age header: unknown format version");
    return Fail("parsing age header: not an age file");
  }
  Header h;
  std::vector<std::string> args;
  std::string chunk;
  for (;;) {
    if (!readLine(line)) return Fail("parsing age header: unexpected end of header");
    if (line.starts_with("---")) {
      if (!splitArgs(line, args) || args.size() != 2 || args[0] != "---")
        return Fail("parsing age header: malformed closing line");
      if (!Base64Decode(args[1], false, h.mac) || h.mac.size() != 32)
        return Fail("parsing age header: malformed MAC");
      // pos is already past the newline, so pos - line.size() - 1 is the line's start. With a
      // closing line of 47 characters starting at offset 22, pos is 70 and the signed part is 25
      // bytes.
      h.signedPart = file.substr(0, pos - line.size() - 1 + 3);
      h.payloadOffset = pos;
      return h;
    }
    if (!line.starts_with("->")) return Fail("parsing age header: malformed stanza opening line");
    if (!splitArgs(line, args) || args.size() < 2 || args[0] != "->")
      return Fail("parsing age header: malformed stanza opening line");
    Stanza s{args[1], {args.begin() + 2, args.end()}, {}};
    for (;;) {
      if (!readLine(line)) return Fail("parsing age header: unexpected end of header");
      if (line.size() > kColumnsPerLine) return Fail("parsing age header: stanza body line too long");
      if (!Base64Decode(line, false, chunk)) return Fail("parsing age header: malformed stanza body");
      s.body += chunk;
      // A line of 64 columns gives 48 bytes and means more follows, so a body of exactly 48 bytes
      // still needs a shorter line after it.
      if (chunk.size() < kBytesPerLine) break;
    }
    h.stanzas.push_back(std::move(s));
  }
}

}  // namespace korvel::age::detail
