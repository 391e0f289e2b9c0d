// A small rtnetlink client: one request at a time, answered by an acknowledgement or a dump.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "korvel/common/base/error.h"

namespace platform::tun {

// One netlink message under construction: header, fixed part, attributes (nested ones too).
class NlMsg {
 public:
  NlMsg(uint16_t type, uint16_t flags, const void* fixed, size_t fixedLen);
  // A message built earlier, sent again.
  explicit NlMsg(std::vector<uint8_t> bytes) : b_(std::move(bytes)) {}
  void Attr(uint16_t type, const void* data, size_t len);
  void AttrU32(uint16_t type, uint32_t v) { Attr(type, &v, sizeof v); }
  void AttrStr(uint16_t type, const std::string& s) { Attr(type, s.c_str(), s.size() + 1); }
  size_t BeginNest(uint16_t type);
  void EndNest(size_t at);
  std::vector<uint8_t>& Bytes();
  uint16_t Type() const;

 private:
  std::vector<uint8_t> b_;
};

// A parsed reply message: its type and its payload after the netlink header.
struct NlReply {
  uint16_t type = 0;
  std::vector<uint8_t> payload;
};

// Walks the attributes that follow a fixed part of fixedLen bytes.
void ForEachAttr(std::span<const uint8_t> payload, size_t fixedLen,
                 const std::function<void(uint16_t type, std::span<const uint8_t> data)>& f);

class Netlink {
 public:
  Netlink();
  ~Netlink();
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;

  korvel::Error Open(uint32_t groups = 0);
  int Fd() const { return fd_; }
  // Sends with an acknowledgement asked for; the kernel's errno becomes the error's code.
  korvel::Error Do(NlMsg m);
  // A dump request; every message of the answer.
  korvel::Result<std::vector<NlReply>> Dump(NlMsg m);
  // Reads one datagram of notifications (blocking); an empty list on a closed socket.
  korvel::Result<std::vector<NlReply>> ReadEvents();

 private:
  korvel::Result<std::vector<NlReply>> exchange(NlMsg& m, bool dump);
  int fd_ = -1;
  uint32_t seq_ = 1;
};

}  // namespace platform::tun
