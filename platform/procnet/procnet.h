// The socket owner tables of Linux: the rows of /proc/net/{tcp,tcp6,udp,udp6}, which process holds a socket
// inode (/proc/<pid>/fd) and a process's executable (/proc/<pid>/exe). Every call reads files: run them off the
// io threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/error.h"

namespace platform::procnet {

inline constexpr int kStateEstablished = 0x01;
inline constexpr int kStateListen = 0x0A;

struct Row {
  korvel::IP local;
  uint16_t port = 0;
  int state = 0;
  uint32_t uid = 0;
  uint64_t inode = 0;
};

enum class Table { TCP, TCP6, UDP, UDP6 };

// One data line of a table ("  0: 0100007F:1F90 00000000:0000 0A ..."); nullopt for the heading or a
// malformed line.
std::optional<Row> ParseLine(std::string_view line, bool v6);
// Every row of a table, in the order the system lists them; `root` replaces "/proc" in tests.
korvel::Result<std::vector<Row>> ReadTable(Table t, const std::string& root = "/proc");
// The process holding the socket with this inode; 0 when none readable does.
korvel::Result<int> FindInodeOwner(uint64_t inode, const std::string& root = "/proc");
// The full path of a process's executable.
korvel::Result<std::string> ExePath(int pid, const std::string& root = "/proc");

}  // namespace platform::procnet
