// SPDX-License-Identifier: MIT
/*
 * A program built against an installed ce-events: sends one event frame to a
 * receiver of its own on 127.0.0.1 and checks what arrived. Exits 0 when the
 * frame came back whole.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ce_events.h>

int main(void) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    perror("consumer: socket");
    return 1;
  }
  int one = 1;
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
      bind(fd, (struct sockaddr *)&sa, sizeof sa) < 0 ||
      getsockname(fd, (struct sockaddr *)&sa, &len) < 0) {
    perror("consumer: receiver");
    return 1;
  }

  static const char name[CE_NAME_LEN] = "consumer";
  static const char data[] = "installed";
  ce_send_event_to_port(ntohs(sa.sin_port), name, NULL, NULL, 1, 2, 3, 42,
                        data, sizeof data);

  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 2000) != 1) {
    fprintf(stderr, "consumer: no datagram arrived\n");
    return 1;
  }
  unsigned char got[CE_FRAME_HEADER_LEN + sizeof data + 1];
  ssize_t n = recv(fd, got, sizeof got, 0);
  if (n != (ssize_t)(CE_FRAME_HEADER_LEN + sizeof data) ||
      got[12] != 0x88 || got[13] != 0x6C || got[31] != 42 ||
      memcmp(got + CE_FRAME_HEADER_LEN, data, sizeof data) != 0) {
    fprintf(stderr, "consumer: unexpected datagram of %zd bytes\n", n);
    return 1;
  }
  printf("consumer: received a %zd-byte event frame\n", n);
  close(fd);
  return 0;
}
