// Wraps PCRE2 so that callers see plain results. Compile turns a pattern into code owned by a
// shared Regex; Find and ReplaceAll run that code under one shared set of limits and tell a limit
// hit from other outcomes. Find borrows its thread's small match block, while ReplaceAll makes its
// own with room for the pattern's groups, which the replacement may name. The width macro must
// come before pcre2.h, which uses it to pick the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "korvel/common/regex/regex.h"

#include <pcre2.h>

#include <vector>

namespace korvel::regex {
namespace {

std::string ErrorText(int code) {
  std::vector<PCRE2_UCHAR> buf(256);
  int n = pcre2_get_error_message(code, buf.data(), buf.size());
  // Negative when PCRE2 has no text for the code or the buffer is too small; the number is
  // reported instead.
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
}

// One match context with the limits, shared by every match; contexts are read-only once set up.
pcre2_match_context* LimitedContext() {
  static pcre2_match_context* ctx = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(c, kMatchLimit);
    pcre2_set_depth_limit(c, kDepthLimit);
    return c;
  }();
  return ctx;
}

struct MatchData {
  explicit MatchData(pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  pcre2_match_data* data;
};

// Find only asks whether there is a match: one pair of offsets does, and one block per thread serves every
// pattern, so a match allocates nothing.
pcre2_match_data* ThreadMatchData() {
  struct holder {
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    ~holder() { pcre2_match_data_free(data); }
  };
  thread_local holder h;
  return h.data;
}

bool IsLimitError(int rc) {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
         rc == PCRE2_ERROR_JIT_STACKLIMIT;
}

}  // namespace

// Keeps the PCRE2 type out of the header, where this struct is only declared.
struct Regex::Code {
  pcre2_code* code;
};

Result<RegexPtr> Regex::Compile(std::string_view pattern, Options options) {
  // Invalid UTF-8 in the searched text does not make the match fail with an error; the pattern
  // itself must be valid UTF-8.
  std::uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (options.caseless) flags |= PCRE2_CASELESS;
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err,
                                   &offset, nullptr);
  if (code == nullptr) {
    return Fail("error parsing regexp: " + ErrorText(err) + " at offset " + std::to_string(offset));
  }
  // JIT is an optimisation only: a pattern it refuses still runs interpreted.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return RegexPtr(new Regex(std::string(pattern), new Code{code}));
}

Regex::~Regex() {
  pcre2_code_free(code_->code);
  delete code_;
}

MatchOutcome Regex::Find(std::string_view text) const {
  pcre2_match_data* md = ThreadMatchData();
  if (md == nullptr) return MatchOutcome::NoMatch;
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md,
                       LimitedContext());
  // Zero also means a match: PCRE2 returns it when the groups do not fit the offsets, as for
  // (a)(b) here, since the block has one pair.
  if (rc >= 0) return MatchOutcome::Matched;
  if (IsLimitError(rc)) return MatchOutcome::LimitHit;
  return MatchOutcome::NoMatch;
}

Result<std::string> Regex::ReplaceAll(std::string_view text, std::string_view replacement) const {
  MatchData md(code_->code);
  std::uint32_t flags = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
  // A first guess at the size. Replacing each a in aaaa by 20 plain bytes starts with 4 + 20 + 16
  // = 40 bytes, but 81 are needed: 80 of text and a closing zero. The second pass runs with 81,
  // and the result is cut to 80.
  std::string out(text.size() + replacement.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE outlen = out.size();
    int rc = pcre2_substitute(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, flags,
                              md.data, LimitedContext(), reinterpret_cast<PCRE2_SPTR>(replacement.data()),
                              replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &outlen);
    if (rc >= 0) {
      out.resize(outlen);
      return out;
    }
    if (rc == PCRE2_ERROR_NOMEMORY && attempt == 0) {
      out.assign(outlen, '\0');  // outlen now holds the length needed
      continue;
    }
    if (IsLimitError(rc)) return Fail("regexp match limit exceeded: " + pattern_);
    return Fail("regexp replace: " + ErrorText(rc));
  }
  return Fail("regexp replace: output length changed");
}

}  // namespace korvel::regex
