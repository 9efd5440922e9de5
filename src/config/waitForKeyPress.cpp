#include "config/waitForKeyPress.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

namespace nimbrel {

void waitForKeyPress() { waitForKeyPress(STDIN_FILENO, std::cout); }

void waitForKeyPress(int fd, std::ostream& out) {
  out << "\nPress any key to finish." << std::endl;

  termios saved{};
  const bool terminal = isatty(fd) && tcgetattr(fd, &saved) == 0;
  if (terminal) {
    termios raw = saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &raw);
  }
  // The keyboard is looked at every 0.2 s until a key (or the end of the input) arrives.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, 200);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (p.revents & (POLLERR | POLLNVAL)) break;
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n >= 0 || errno != EINTR) break;  // a key, the end of the input, or an error
  }
  if (terminal) tcsetattr(fd, TCSANOW, &saved);
}

}  // namespace nimbrel
