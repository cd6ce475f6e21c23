// The control path's floor: the least a server can do with the agent's
// framing. One process, one thread: a blocking accept, read one frame (a
// 4-byte big-endian length, then the body), write it back unchanged, close;
// then the next connection. No JSON, no event loop, no other work. The
// benches compile it with cc and run it as `minimal_server SOCKET`; it
// prints "ready" once it listens and serves until killed.
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// The agent's own limit on a request body.
#define MAX_BODY 0xFFFFFu

static char frame[4 + MAX_BODY];

static int full(int fd, char *buf, size_t n, int reading) {
  while (n > 0) {
    ssize_t k = reading ? read(fd, buf, n) : send(fd, buf, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return -1;
    buf += k;
    n -= (size_t)k;
  }
  return 0;
}

static void echo_one(int fd) {
  if (full(fd, frame, 4, 1) != 0) return;
  const unsigned char *p = (const unsigned char *)frame;
  uint32_t len = ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
  if (len > MAX_BODY) return;
  if (full(fd, frame + 4, len, 1) != 0) return;
  (void)full(fd, frame, 4 + (size_t)len, 0);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fputs("usage: minimal_server SOCKET\n", stderr);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  struct sockaddr_un addr = {0};
  addr.sun_family = AF_UNIX;
  if (strlen(argv[1]) >= sizeof addr.sun_path) {
    fputs("minimal_server: socket path too long\n", stderr);
    return 1;
  }
  strcpy(addr.sun_path, argv[1]);
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  if (listener < 0 || bind(listener, (struct sockaddr *)&addr, sizeof addr) != 0 ||
      listen(listener, SOMAXCONN) != 0) {
    perror("minimal_server");
    return 1;
  }
  puts("ready");
  fflush(stdout);
  for (;;) {
    int fd = accept(listener, NULL, NULL);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      perror("minimal_server: accept");
      return 1;
    }
    echo_one(fd);
    close(fd);
  }
}
