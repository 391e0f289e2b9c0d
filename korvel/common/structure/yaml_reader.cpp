// A linear YAML reader for the forms configuration documents are written in, straight into the value tree:
// block and flow mappings and sequences, plain, quoted and literal scalars, comments, one leading document
// marker. Whatever it does not read exactly as yaml-cpp does (anchors and aliases, tags, merge keys, complex
// keys, folded or multi-line scalars, tabs, other encodings, and every error) makes it give up, and the
// document goes to yaml-cpp, so values and messages are the same whichever reader took it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "korvel/common/structure/yaml.h"
#include "korvel/common/structure/yaml_detail.h"

namespace korvel::structure {
namespace {

// The reader gives up: the document is yaml-cpp's.
struct notLinear {};
// The packed key came twice: the document is read again without packing.
struct packedTwice {};

// yaml-cpp refuses a key that ends more than 1024 bytes after it starts; stay clear of the edge.
constexpr ptrdiff_t kMaxKeyBytes = 1000;
constexpr size_t kMaxValues = size_t{1} << 22;

bool blankOrEnd(char c) { return c == ' ' || c == '\n' || c == '\0'; }
bool flowIndicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

// Bytes that yaml-cpp reads in ways of its own: tabs, carriage returns and other controls, byte order marks and
// the Unicode line breaks (NEL, LS, PS), and leading bytes that select UTF-16 or UTF-32.
bool plainBytes(std::string_view t) {
  if (!t.empty() && (static_cast<unsigned char>(t[0]) == 0xFE || static_cast<unsigned char>(t[0]) == 0xFF))
    return false;
  const auto* s = reinterpret_cast<const unsigned char*>(t.data());
  const size_t n = t.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = s[i];
    if (c >= 0x20 && c < 0x7F) continue;
    if (c == '\n') continue;
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < n && s[i + 1] == 0x85) return false;
    if (c == 0xE2 && i + 2 < n && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) return false;
    if (c == 0xEF && i + 2 < n && s[i + 1] == 0xBB && s[i + 2] == 0xBF) return false;
  }
  return true;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class linearReader {
 public:
  explicit linearReader(std::string_view text, std::string_view packKey = {}, TextList* pack = nullptr)
      : p_(text.data()), e_(text.data() + text.size()), line_(text.data()), packKey_(packKey), pack_(pack) {}

  Value Document() {
    settle(true);
    if (atEnd()) return Value();
    Value root = blockNode(-1, 0, false);
    if (!atEnd()) throw notLinear{};
    return root;
  }

 private:
  // The text ends with no NUL of its own (refused beforehand), so NUL stands for its end.
  char cur() const { return p_ < e_ ? *p_ : '\0'; }
  char at(ptrdiff_t k) const { return p_ + k < e_ ? p_[k] : '\0'; }
  bool atEnd() const { return p_ >= e_; }
  int column() const { return static_cast<int>(p_ - line_); }
  bool entryMark() const { return cur() == '-' && blankOrEnd(at(1)); }

  void count(int depth) {
    if (depth > kMaxDepth || ++values_ > kMaxValues) throw notLinear{};
  }

  void skipSpaces() {
    while (p_ < e_ && *p_ == ' ') ++p_;
  }

  // Spaces and a comment up to the end of the line; false when something else follows.
  bool restOfLineEmpty() {
    skipSpaces();
    if (p_ < e_ && *p_ == '#' && (p_ == line_ || p_[-1] == ' ')) {
      const void* nl = std::memchr(p_, '\n', static_cast<size_t>(e_ - p_));
      p_ = nl ? static_cast<const char*>(nl) : e_;
    }
    return atEnd() || *p_ == '\n';
  }

  // From the end of a line (or, first, the start of the text) to the first byte of the next line that holds
  // more than spaces and a comment; the end of the text when none does.
  void settle(bool first = false) {
    if (!first) {
      if (atEnd()) return;
      ++p_;  // the line break
    }
    for (;;) {
      line_ = p_;
      if (!restOfLineEmpty()) break;
      if (atEnd()) return;
      ++p_;
    }
    if (column() != 0) return;
    const bool marker = e_ - p_ >= 3 && (std::memcmp(p_, "---", 3) == 0 || std::memcmp(p_, "...", 3) == 0);
    if (*p_ == '%' || (marker && !(first && p_[0] == '-' && blankOrEnd(at(3))))) throw notLinear{};
    if (marker) {
      // The leading document marker, alone on its line.
      p_ += 3;
      if (!restOfLineEmpty()) throw notLinear{};
      settle();
    }
  }

  // ---- scalars ----

  // A plain scalar in block context from p_: up to the line's end, a comment, or ": " (then key is set and p_ is
  // on the colon). Trailing spaces are not part of it.
  std::string_view plainBlock(bool& key) {
    const char* s = p_;
    const char* last = p_;
    key = false;
    while (p_ < e_) {
      const char c = *p_;
      if (c == '\n') break;
      if (c == ':' && blankOrEnd(at(1))) {
        key = true;
        break;
      }
      if (c == ' ' && at(1) == '#') break;
      ++p_;
      if (c != ' ') last = p_;
    }
    return {s, static_cast<size_t>(last - s)};
  }

  // A plain scalar inside a flow collection: up to a flow indicator, ": ", a comment or the line's end.
  std::string_view plainFlow(bool& key) {
    const char* s = p_;
    const char* last = p_;
    key = false;
    while (p_ < e_) {
      const char c = *p_;
      if (c == '\n' || flowIndicator(c)) break;
      if (c == '?') throw notLinear{};
      if (c == ':') {
        const char n = at(1);
        if (blankOrEnd(n)) {
          key = true;
          break;
        }
        if (flowIndicator(n)) throw notLinear{};
      }
      if (c == ' ' && at(1) == '#') break;
      ++p_;
      if (c != ' ') last = p_;
    }
    return {s, static_cast<size_t>(last - s)};
  }

  // Whether a plain scalar may start at p_ (yaml-cpp's rule, narrowed: no "?" start).
  bool plainStart(bool flow) const {
    const char c = cur();
    switch (c) {
      case '\0': case ' ': case '\n': case ',': case '[': case ']': case '{': case '}': case '#': case '&':
      case '*': case '!': case '|': case '>': case '\'': case '"': case '%': case '@': case '`': case '?':
        return false;
      case '-': case ':': {
        const char n = at(1);
        return !blankOrEnd(n) && !(flow && flowIndicator(n));
      }
      default: return true;
    }
  }

  std::string singleQuoted() {
    ++p_;
    std::string out;
    for (;;) {
      const char* s = p_;
      while (p_ < e_ && *p_ != '\'' && *p_ != '\n') ++p_;
      out.append(s, p_);
      if (atEnd() || *p_ == '\n') throw notLinear{};  // a multi-line scalar folds
      if (at(1) == '\'') {
        out += '\'';
        p_ += 2;
        continue;
      }
      ++p_;
      return out;
    }
  }

  uint32_t hex(int digits) {
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
      const char c = cur();
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else throw notLinear{};
      v = v << 4 | static_cast<uint32_t>(d);
      ++p_;
    }
    return v;
  }

  std::string doubleQuoted() {
    ++p_;
    std::string out;
    for (;;) {
      const char* s = p_;
      while (p_ < e_ && *p_ != '"' && *p_ != '\\' && *p_ != '\n') ++p_;
      out.append(s, p_);
      if (atEnd() || *p_ == '\n') throw notLinear{};
      if (*p_ == '"') {
        ++p_;
        return out;
      }
      ++p_;  // the backslash
      const char c = cur();
      ++p_;
      switch (c) {
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case '/': out += '/'; break;
        case ' ': out += ' '; break;
        case '0': out += '\0'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'v': out += '\v'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        case 'e': out += '\x1b'; break;
        case 'x': case 'u': case 'U': {
          const uint32_t cp = hex(c == 'x' ? 2 : c == 'u' ? 4 : 8);
          if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) throw notLinear{};
          appendUtf8(out, cp);
          break;
        }
        default: throw notLinear{};  // an escaped line break, the raw-byte escapes, or an error
      }
    }
  }

  // A literal block scalar ("|", "|-", "|+"), its lines indented past the collection it is in (parentCol).
  // Ends on the first line of what follows it.
  std::string literal(int parentCol) {
    ++p_;
    enum { clip, strip, keep } chomp = clip;
    if (cur() == '-') chomp = strip, ++p_;
    else if (cur() == '+') chomp = keep, ++p_;
    if (cur() != ' ' && cur() != '\n' && cur() != '\0') throw notLinear{};  // indentation digits, "|#", ...
    if (!restOfLineEmpty() || atEnd()) throw notLinear{};
    ++p_;
    int indent = parentCol >= 0 ? parentCol + 1 : 1;
    std::string out;
    // Leading empty lines, then the first line with text, which sets the indentation: yaml-cpp takes the widest
    // of these lines as the indentation.
    for (;;) {
      line_ = p_;
      skipSpaces();
      indent = std::max(indent, column());
      if (atEnd()) throw notLinear{};  // nothing but empty lines
      if (*p_ != '\n') break;
      out += '\n';
      ++p_;
    }
    if (column() > indent || column() < indent) throw notLinear{};  // empty, ended before any text
    for (;;) {
      // p_ is at the line's text, past the indentation; spaces beyond it are text.
      const void* nl = std::memchr(p_, '\n', static_cast<size_t>(e_ - p_));
      const char* end = nl ? static_cast<const char*>(nl) : e_;
      out.append(p_, end);
      p_ = end;
      if (atEnd()) break;
      ++p_;
      out += '\n';
      line_ = p_;
      while (p_ < e_ && *p_ == ' ' && column() < indent) ++p_;
      if (atEnd()) break;
      if (*p_ == '\n') continue;        // an empty line
      if (column() < indent) break;     // less indented: what follows the scalar
    }
    if (chomp != keep) {
      const size_t last = out.find_last_not_of('\n');
      if (last == std::string::npos) out.clear();
      else if (chomp == strip) out.erase(last + 1);
      else if (last + 2 < out.size()) out.erase(last + 2);
    }
    if (atEnd()) return out;
    // Back to the start of the line the scalar ended on; it may be a comment.
    p_ = line_;
    for (;;) {
      if (!restOfLineEmpty()) break;
      if (atEnd()) return out;
      ++p_;
      line_ = p_;
    }
    if (column() == 0 && (*p_ == '%' || (e_ - p_ >= 3 && (std::memcmp(p_, "---", 3) == 0 ||
                                                          std::memcmp(p_, "...", 3) == 0))))
      throw notLinear{};
    return out;
  }

  // ---- block collections ----

  // A mapping key at p_ (the start of a key at the mapping's column); p_ ends past the colon.
  Value key(int depth) {
    count(depth);
    const char* start = p_;
    Value k;
    if (cur() == '"' || cur() == '\'') {
      k = Value(cur() == '"' ? doubleQuoted() : singleQuoted());
      skipSpaces();
      if (cur() != ':' || !blankOrEnd(at(1))) throw notLinear{};
    } else {
      bool isKey = false;
      if (!plainStart(false)) throw notLinear{};
      auto text = plainBlock(isKey);
      if (!isKey || text == "<<") throw notLinear{};
      k = detail::ResolvePlain(text);
    }
    if (p_ - start > kMaxKeyBytes) throw notLinear{};
    ++p_;
    return k;
  }

  // A node that starts at p_ in block context, inside a collection at parentCol. afterKey: it follows "key: "
  // on the same line, where neither a sequence nor a mapping may start. Ends on the next line with text.
  Value blockNode(int parentCol, int depth, bool afterKey) {
    const int col = column();
    const char c = cur();
    if (c == '-' && blankOrEnd(at(1))) {
      if (afterKey) throw notLinear{};
      return blockSeq(col, depth, false);
    }
    if (c == '[' || c == '{') {
      count(depth);
      Value v = c == '[' ? flowSeq(depth) : flowMap(depth);
      if (!restOfLineEmpty()) throw notLinear{};  // "[a]: b" is a complex key
      settle();
      return v;
    }
    if (c == '|') {
      count(depth);
      return Value(literal(parentCol));
    }
    if (c == '"' || c == '\'') {
      const char* start = p_;
      std::string text = c == '"' ? doubleQuoted() : singleQuoted();
      skipSpaces();
      if (cur() == ':' && blankOrEnd(at(1))) {
        if (afterKey) throw notLinear{};
        p_ = start;
        return blockMap(col, depth);
      }
      count(depth);
      if (!restOfLineEmpty()) throw notLinear{};
      settle();
      return Value(std::move(text));
    }
    if (!plainStart(false)) throw notLinear{};
    const char* start = p_;
    bool isKey = false;
    auto text = plainBlock(isKey);
    if (isKey) {
      if (afterKey) throw notLinear{};
      p_ = start;
      return blockMap(col, depth);
    }
    count(depth);
    Value v = detail::ResolvePlain(text);
    if (!restOfLineEmpty()) throw notLinear{};
    settle();
    return v;
  }

  // A block mapping whose keys stand at col; p_ at its first key.
  Value blockMap(int col, int depth) {
    count(depth);
    detail::MapBuilder map;
    for (;;) {
      Value k = key(depth + 1);
      Value v;
      // The root's packed key: its entries go to the list as they are read.
      TextList* pack = nullptr;
      if (depth == 0 && pack_ && k.kind() == Value::Kind::String && k.AsString() == packKey_) {
        if (packed_) throw packedTwice{};
        pack = pack_;
      }
      if (restOfLineEmpty()) {
        settle();
        if (!atEnd() && column() > col) {
          if (pack && cur() == '-' && blankOrEnd(at(1)))
            v = blockSeq(column(), depth + 1, false, pack);
          else
            v = blockNode(col, depth + 1, false);
        } else if (!atEnd() && column() == col && entryMark()) {
          v = blockSeq(col, depth + 1, true, pack);
        } else {
          count(depth + 1);
        }
      } else {
        v = blockNode(col, depth + 1, true);
      }
      map.Put(std::move(k), std::move(v), true);
      if (atEnd() || column() < col) break;
      if (column() > col) throw notLinear{};
    }
    return Value(map.Take());
  }

  // A block sequence whose entries stand at col; p_ at its first "-". indentless: the value of a mapping key at
  // the mapping's own column, which ends where a line at that column is no entry.
  // pack: texts go there while every entry is one; the first that is not brings them back into the list.
  Value blockSeq(int col, int depth, bool indentless, TextList* pack = nullptr) {
    count(depth);
    Value::List list;
    auto add = [&](Value v) {
      if (pack && v.kind() == Value::Kind::String) {
        pack->Append(v.AsString());
        return;
      }
      if (pack) {
        list.reserve(pack->size() + 1);
        for (size_t i = 0; i < pack->size(); ++i) list.emplace_back(std::string((*pack)[i]));
        *pack = TextList();
        pack = nullptr;
      }
      list.push_back(std::move(v));
    };
    for (;;) {
      ++p_;  // the "-"
      if (restOfLineEmpty()) {
        settle();
        if (!atEnd() && column() > col) {
          add(blockNode(col, depth + 1, false));
        } else {
          count(depth + 1);
          add(Value());
        }
      } else {
        add(blockNode(col, depth + 1, false));
      }
      if (atEnd() || column() < col) break;
      if (column() > col) throw notLinear{};
      if (!entryMark()) {
        if (indentless) break;
        throw notLinear{};
      }
    }
    if (pack) packed_ = true;
    return Value(std::move(list));
  }

  // ---- flow collections ----

  // Spaces, line breaks and comments between flow tokens.
  void skipFlowSpace() {
    for (;;) {
      skipSpaces();
      if (atEnd()) return;
      if (*p_ == '#' && (p_ == line_ || p_[-1] == ' ')) {
        const void* nl = std::memchr(p_, '\n', static_cast<size_t>(e_ - p_));
        p_ = nl ? static_cast<const char*>(nl) : e_;
        continue;
      }
      if (*p_ != '\n') return;
      ++p_;
      line_ = p_;
      if (e_ - p_ >= 3 && (std::memcmp(p_, "---", 3) == 0 || std::memcmp(p_, "...", 3) == 0)) throw notLinear{};
    }
  }

  // A node inside a flow collection.
  Value flowNode(int depth) {
    count(depth);
    const char c = cur();
    if (c == '[') return flowSeq(depth);
    if (c == '{') return flowMap(depth);
    if (c == '"') return Value(doubleQuoted());
    if (c == '\'') return Value(singleQuoted());
    if (!plainStart(true)) throw notLinear{};
    bool isKey = false;
    auto text = plainFlow(isKey);
    if (isKey) throw notLinear{};  // a single pair in a sequence
    return detail::ResolvePlain(text);
  }

  // p_ at "["; ends past "]".
  Value flowSeq(int depth) {
    ++p_;
    Value::List list;
    skipFlowSpace();
    if (cur() == ']') {
      ++p_;
      return Value(std::move(list));
    }
    for (;;) {
      list.push_back(flowNode(depth + 1));
      skipFlowSpace();
      if (cur() == ']') {
        ++p_;
        return Value(std::move(list));
      }
      if (cur() != ',') throw notLinear{};
      ++p_;
      skipFlowSpace();
      if (cur() == ']' || cur() == ',') throw notLinear{};  // a trailing or empty entry
    }
  }

  // p_ at "{"; ends past "}".
  Value flowMap(int depth) {
    ++p_;
    detail::MapBuilder map;
    skipFlowSpace();
    if (cur() == '}') {
      ++p_;
      return Value(map.Take());
    }
    for (;;) {
      count(depth + 1);
      const char* start = p_;
      Value k;
      const char c = cur();
      if (c == '"' || c == '\'') {
        k = Value(c == '"' ? doubleQuoted() : singleQuoted());
        skipSpaces();
        if (cur() != ':') throw notLinear{};
      } else {
        if (!plainStart(true)) throw notLinear{};
        bool isKey = false;
        auto text = plainFlow(isKey);
        if (!isKey || text == "<<") throw notLinear{};
        k = detail::ResolvePlain(text);
      }
      if (p_ - start > kMaxKeyBytes) throw notLinear{};
      ++p_;  // the colon
      skipFlowSpace();
      if (flowIndicator(cur()) && cur() != '[' && cur() != '{') throw notLinear{};  // an empty value
      Value v = flowNode(depth + 1);
      map.Put(std::move(k), std::move(v), true);
      skipFlowSpace();
      if (cur() == '}') {
        ++p_;
        return Value(map.Take());
      }
      if (cur() != ',') throw notLinear{};
      ++p_;
      skipFlowSpace();
      if (cur() == '}' || cur() == ',') throw notLinear{};
    }
  }

  const char* p_;
  const char* e_;
  const char* line_;  // start of the line p_ is on
  size_t values_ = 0;
  std::string_view packKey_;
  TextList* pack_;
  bool packed_ = false;
};

}  // namespace

std::optional<Value> ReadYAMLLinear(std::string_view text) {
  if (!plainBytes(text)) return std::nullopt;
  try {
    return linearReader(text).Document();
  } catch (const notLinear&) {
    return std::nullopt;
  }
}

namespace {
Result<Value> viaYamlCpp(std::string_view text) {
  try {
    return FromYAML(YAML::Load(std::string(text)));
  } catch (const YAML::Exception& e) {
    return Fail(Error(e.what()));
  }
}
}  // namespace

Result<Value> ParseYAML(std::string_view text) {
  if (auto v = ReadYAMLLinear(text)) return std::move(*v);
  return viaYamlCpp(text);
}

Result<Value> ParseYAML(std::string_view text, std::string_view listKey, TextList& list) {
  list = TextList();
  if (!plainBytes(text)) return viaYamlCpp(text);
  try {
    return linearReader(text, listKey, &list).Document();
  } catch (const notLinear&) {
    list = TextList();
    return viaYamlCpp(text);
  } catch (const packedTwice&) {
    list = TextList();
    return ParseYAML(text);
  }
}

}  // namespace korvel::structure
