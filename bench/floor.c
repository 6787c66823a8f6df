#define _GNU_SOURCE
// The floor instrument: the least an HTTP server can do on this machine. One thread, epoll, a
// non-blocking listener; every read that holds the end of a request head ("\r\n\r\n") is
// answered with the same fixed reply of GET /health, without parsing anything else. With the
// argument "close" it says "Connection: close" and closes after each reply, as a server must
// for a client that asked to close.
// Usage: floor PORT [close]   (listens on 127.0.0.1:PORT until killed)
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

static const char kKeepAlive[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
    "Date: Mon, 01 Jan 2024 00:00:00 GMT\r\nContent-Length: 16\r\n\r\n{\"status\":\"ok\"}\n";
static const char kClose[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
    "Date: Mon, 01 Jan 2024 00:00:00 GMT\r\nContent-Length: 16\r\nConnection: close\r\n\r\n"
    "{\"status\":\"ok\"}\n";

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: floor PORT [close]\n");
    return 2;
  }
  const int closeAfter = argc > 2 && strcmp(argv[2], "close") == 0;
  const char* reply = closeAfter ? kClose : kKeepAlive;
  const size_t replyLen = closeAfter ? sizeof kClose - 1 : sizeof kKeepAlive - 1;

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[1]))};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(listener, 4096) != 0) {
    perror("floor: listen");
    return 1;
  }
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = listener};
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);

  struct epoll_event events[256];
  char buf[4096];
  for (;;) {
    const int n = epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        // One per event: the listener is level-triggered, so the next wait tells again while
        // connections are pending, and no accept is spent finding the queue empty.
        const int c = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c >= 0) {
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          struct epoll_event cev = {.events = EPOLLIN, .data.fd = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      const ssize_t got = read(fd, buf, sizeof buf);
      if (got <= 0) {
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        close(fd);
        continue;
      }
      // One reply per request head that ends in this read.
      for (ssize_t k = 3; k < got; ++k) {
        if (buf[k] == '\n' && buf[k - 1] == '\r' && buf[k - 2] == '\n' && buf[k - 3] == '\r') {
          if (write(fd, reply, replyLen) < 0) break;
        }
      }
      if (closeAfter) close(fd);
    }
  }
}
