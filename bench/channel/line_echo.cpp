// Echoes every line of standard input back at once: the fastest possible "engine".
#include <unistd.h>

#include <cstring>
#include <string>

int main() {
  std::string pending;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return 0;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t end = pending.rfind('\n');
    if (end == std::string::npos) continue;
    std::size_t len = end + 1;
    for (std::size_t at = 0; at < len;) {
      ssize_t w = ::write(1, pending.data() + at, len - at);
      if (w <= 0) return 0;
      at += static_cast<std::size_t>(w);
    }
    pending.erase(0, len);
  }
}
