// SPDX-License-Identifier: MIT
/*
 * Receives datagrams on 127.0.0.1 (port CE_CEVENT_PORT unless given) and
 * prints each as hex. Bound to 127.0.0.1 with SO_REUSEADDR, as every
 * receiver of these events must be. Stops after COUNT datagrams if given.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#define CE_CEVENT_PORT_DEFAULT 52032

int main(int argc, char **argv) {
  if (argc > 3) {
    fprintf(stderr, "usage: receive_events [PORT [COUNT]]\n");
    return 2;
  }
  int port = argc > 1 ? atoi(argv[1]) : CE_CEVENT_PORT_DEFAULT;
  long count = argc > 2 ? atol(argv[2]) : -1;
  if (port < 1 || port > 65535) {
    fprintf(stderr, "receive_events: bad port '%s'\n", argv[1]);
    return 2;
  }

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    perror("receive_events: socket");
    return 1;
  }
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
    perror("receive_events: setsockopt");
    return 1;
  }
  struct sockaddr_in sa = {0};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (struct sockaddr *)&sa, sizeof sa) < 0) {
    perror("receive_events: bind");
    return 1;
  }
  fprintf(stderr, "receive_events: listening on 127.0.0.1:%d\n", port);

  static unsigned char buf[65536];
  for (long n = 0; count < 0 || n < count; n++) {
    ssize_t len = recv(fd, buf, sizeof buf, 0);
    if (len < 0) {
      perror("receive_events: recv");
      return 1;
    }
    printf("%zd bytes:", len);
    for (ssize_t i = 0; i < len; i++)
      printf("%s%02x", i % 16 ? " " : "\n  ", buf[i]);
    printf("\n");
    fflush(stdout);
  }
  close(fd);
  return 0;
}
