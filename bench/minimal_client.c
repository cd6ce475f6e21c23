// One request, one reply, nothing else: the floor any client pays for a
// process start, a connect and one frame each way. The benches compile it
// with cc and run it as `minimal_client SOCKET`.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int full(int fd, char *buf, size_t n, int reading) {
  while (n > 0) {
    ssize_t k = reading ? read(fd, buf, n) : send(fd, buf, n, MSG_NOSIGNAL);
    if (k <= 0) return -1;
    buf += k;
    n -= (size_t)k;
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr = {0};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) return 1;
  static const char body[] = "{\"cmd\":\"status\"}";
  char frame[4 + sizeof body];
  uint32_t n = sizeof body - 1;
  frame[0] = (char)(n >> 24); frame[1] = (char)(n >> 16); frame[2] = (char)(n >> 8); frame[3] = (char)n;
  memcpy(frame + 4, body, n);
  if (full(fd, frame, 4 + n, 0) != 0) return 1;
  unsigned char prefix[4];
  if (full(fd, (char *)prefix, 4, 1) != 0) return 1;
  uint32_t len = ((uint32_t)prefix[0] << 24) | ((uint32_t)prefix[1] << 16) | ((uint32_t)prefix[2] << 8) | prefix[3];
  if (len > 0xFFFFF) return 1;
  char *reply = malloc(len + 1);
  if (reply == NULL || full(fd, reply, len, 1) != 0) return 1;
  reply[len] = 0;
  fputs(reply, stdout);
  close(fd);
  return 0;
}
