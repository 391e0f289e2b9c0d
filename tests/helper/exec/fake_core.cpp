// A stand-in core for the helper's tests: what it does comes from the file "mode" beside it, and it reports its
// argv, its descriptors, its start time and the user it was started for in out/<pid>.
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <time.h>
#include <unistd.h>

// Finds its own directory through /proc/self/exe, writes one report there, then plays the stderr
// pattern the mode selects. The report is written before any stderr output, and afterwards the
// process sleeps until a signal ends it. Only "bad" exits by itself, leaving a .done file with the
// outcome of its writes.
int main(int argc, char** argv) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 2;
  self[n] = 0;
  std::string dir(self);
  dir.resize(dir.rfind('/'));
  std::string mode;
  std::ifstream(dir + "/mode") >> mode;

  std::string fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    // The scan opens a descriptor of its own, which must stay out of the list.
    const int own = dirfd(d);
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      fds += std::string(e->d_name) + ",";
    }
    closedir(d);
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::string out = dir + "/out/" + std::to_string(getpid());
  {
    std::ofstream f(out + ".tmp");
    f << argc << "\n" << (argc > 1 ? argv[1] : "") << "\n" << fds << "\n"
      << (static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec) << "\n";
    const char* peer = std::getenv("TARVOLEN_CORE_PEER_UID");
    f << (peer ? peer : "(none)") << "\n";
  }
  // The inner block has closed the stream, so the final name appears with the whole report behind
  // it.
  std::rename((out + ".tmp").c_str(), out.c_str());

  if (mode == "lines") {
    std::fputs("X\nY\n", stderr);
  } else if (mode == "many") {
    for (int i = 1; i <= 101; ++i) std::fprintf(stderr, "line %d\n", i);
  } else if (mode == "crlf") {
    std::fputs("a\r\nb\r\r\nc", stderr);
    std::fflush(stderr);
    close(2);
  } else if (mode == "bad") {
    std::fputs("good\n\xff\xfe\nhidden\n", stderr);
    // With its newline each line is 1024 bytes, 1 MiB in all, more than a default Linux pipe
    // holds.
    const std::string line(1023, 'z');
    for (int i = 0; i < 1024; ++i) std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    std::ofstream(out + ".done") << (std::ferror(stderr) ? "error" : "0");
    return 0;
  }
  std::fflush(stderr);
  for (;;) pause();
}
