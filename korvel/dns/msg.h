// DNS messages as the resolver passes them around: wire bytes, read in place by a small walker. Only structural
// edits go through the DNS library, privately; a cached answer is served by copying bytes and patching TTLs.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/error.h"

namespace korvel::dns {

using Msg = std::vector<uint8_t>;

inline constexpr uint16_t TypeA = 1;
inline constexpr uint16_t TypeCNAME = 5;
inline constexpr uint16_t TypeMX = 15;
inline constexpr uint16_t TypeTXT = 16;
inline constexpr uint16_t TypeAAAA = 28;
inline constexpr uint16_t TypeOPT = 41;
inline constexpr uint16_t TypeHTTPS = 65;
inline constexpr uint16_t ClassINET = 1;

inline constexpr int RcodeSuccess = 0;
inline constexpr int RcodeServerFailure = 2;
inline constexpr int RcodeNameError = 3;
inline constexpr int RcodeRefused = 5;

struct Question {
  std::string Name;  // text form with the trailing dot, "." for the root
  std::string Wire;  // the name's uncompressed wire form
  uint16_t Type = 0;
  uint16_t Class = 0;
};

enum class Section : uint8_t { Answer, Authority, Additional };

// One resource record located in a message.
struct RR {
  Section Sec = Section::Answer;
  uint16_t Type = 0;
  uint16_t Class = 0;
  uint32_t TTL = 0;
  size_t Start = 0;      // first byte of the owner name
  size_t TTLOffset = 0;  // where the 4 TTL bytes are
  size_t RdOffset = 0;
  uint16_t RdLength = 0;
  size_t End = 0;        // one past the rdata
};

struct MsgView {
  uint16_t ID = 0;
  uint16_t Flags = 0;
  std::vector<Question> Questions;
  std::vector<RR> Records;  // answer, authority, additional in wire order
  size_t End = 0;           // one past the last record
};

// Reads a whole message; fails on anything that runs past the bytes or loops.
Result<MsgView> Unpack(std::span<const uint8_t> wire);
// The same into v, reusing its storage: the UDP server's queries are read into one view per socket.
Error UnpackInto(std::span<const uint8_t> wire, MsgView& v);

// Header fields read and written in place; a message shorter than a header reads as zeros.
uint16_t MsgID(std::span<const uint8_t> m);
void SetMsgID(Msg& m, uint16_t id);
int MsgRcode(std::span<const uint8_t> m);
int MsgOpcode(std::span<const uint8_t> m);
bool MsgTruncated(std::span<const uint8_t> m);
bool MsgResponse(std::span<const uint8_t> m);
// Sets the response flag and the response code.
void SetMsgRcode(Msg& m, int rcode);

// A standard query: a random id, recursion desired, one question of class IN. name needs not end in a dot.
Result<Msg> NewQuery(std::string_view name, uint16_t type);

// The question's text form, as the cache and the single-flight group key it.
std::string QuestionString(const Question& q);
// The same into out, reusing its storage.
void QuestionStringInto(const Question& q, std::string& out);
// "A", "AAAA", "HTTPS", ... or "TYPE<n>".
std::string TypeName(uint16_t type);
// "NOERROR", "SERVFAIL", ... or the number.
std::string RcodeName(int rcode);
// True when the DNS library has a record type of that number.
bool KnownType(uint16_t type);

// Class IN and type A, CNAME or AAAA.
bool isIPRequest(const Question& q);
// The answer section's A and AAAA addresses in order, unmapped.
std::vector<IP> msgToIP(std::span<const uint8_t> m);
std::string msgToLogString(std::span<const uint8_t> m);
std::string msgToHTTPSRRInfo(std::span<const uint8_t> m);
// The "ech" parameter of the first HTTPS answer that has one; empty when none.
std::vector<uint8_t> msgToECH(std::span<const uint8_t> m);

// TTL helpers over the records of a message (OPT records never count).
void setMsgTTL(Msg& m, uint32_t ttl);
void updateMsgTTL(Msg& m, uint32_t secondsLeft);
// The smallest TTL of the records; 0 for none.
uint32_t minimalTTL(const std::vector<RR>& records);

// The EDNS0 UDP size of the query's OPT record, 0 without one.
uint16_t EdnsUDPSize(std::span<const uint8_t> m);
// The message without its OPT record(s).
Msg WithoutOPT(std::span<const uint8_t> m, const MsgView& v);

// Puts the client subnet option of prefix into the message's OPT record (added when missing); an existing
// option is kept unless override. True when the message changed.
bool setEdns0Subnet(Msg& m, const Prefix& prefix, bool override);

// An empty NOERROR reply to the query: its id and opcode, for a standard query its RD and CD flags, its first
// question, AA and RA set.
Msg handleMsgWithEmptyAnswer(std::span<const uint8_t> query);
// The same written over out, from the query's view.
void emptyAnswerInto(std::span<const uint8_t> query, const MsgView& qv, Msg& out);

// The message without records of the given types in any section.
Result<Msg> RemoveTypes(std::span<const uint8_t> m, const std::set<uint16_t>& types);

}  // namespace korvel::dns
