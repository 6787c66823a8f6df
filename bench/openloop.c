// An open-loop load generator for kept-alive HTTP/1.1 GET /health: requests fall due at a fixed
// rate, spread over the connections in turn; each is sent when it falls due, or as soon as its
// connection's previous reply is in, and its latency counts from when it fell due, so a slow
// reply cannot slow the schedule down and hide its own delay. It does little else, so that one
// CPU can offer a server most of what one CPU of the server can answer.
//
// Usage: openloop PORT CONNECTIONS RATE SECONDS [WARMUP_SECONDS]
// RATE 0 makes it a closed loop instead: every connection sends its next request as soon as the
// reply to the last is in, and a request's latency counts from when it was sent.
// Prints one line: due=N answered=N unanswered=N p50_ms= p90_ms= p99_ms= p999_ms= max_ms=,
// over the requests that fell due after the warm-up (default 1 s), and where the slowest 1 % of
// them lie, to tell a server that serves some connections late from one that stalls as a whole:
//   tail_conns=      how many connections they came from (tail_conns_random= if spread at random)
//   tail_windows=    how many 10-ms windows of due time they fell due in (of windows=)
//   conn_mean_ms_min= conn_mean_ms_max=   the lowest and highest mean latency of a connection,
//   conn_replies_min= conn_replies_max=   and its fewest and most replies: equal when served fairly
//   overtaken_pct=   replies that came in after the reply to a request that fell due over 1 ms
//                    later (on another connection), and overtaken_p99_ms= by how much
// OPENLOOP_DUMP=FILE writes one line per counted request: due µs, connection, latency µs.
// Traffic goes to 127.0.0.1 only; it stops by itself 2 s after the last request fell due.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <math.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static const char kRequest[] = "GET /health HTTP/1.1\r\nHost: bench\r\n\r\n";
enum { kQueue = 4096, kBuffer = 16384 };

struct conn {
  int fd;
  int inflight;          // a request was sent and its reply is not all in
  uint64_t due[kQueue];  // when each request of this connection fell due, oldest first
  unsigned head, count;
  char buf[kBuffer];
  size_t len;
};

static uint64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static void die(const char* what) {
  perror(what);
  exit(1);
}

static void send_request(struct conn* c) {
  // A request is 36 bytes; the socket's send buffer takes it whole or the connection is dead.
  if (send(c->fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) != (ssize_t)(sizeof kRequest - 1))
    die("send");
  c->inflight = 1;
}

// The length of the first complete reply in buf, or 0 when it is not all in. Replies to
// GET /health carry Content-Length.
static size_t reply_length(const char* buf, size_t len) {
  const char* end = memmem(buf, len, "\r\n\r\n", 4);
  if (end == NULL) return 0;
  size_t head = (size_t)(end - buf) + 4, body = 0;
  for (const char* p = buf; p < end; p = memchr(p, '\n', (size_t)(end - p)) + 1) {
    if (strncasecmp(p, "content-length:", 15) == 0) body = strtoul(p + 15, NULL, 10);
    if (memchr(p, '\n', (size_t)(end - p)) == NULL) break;
  }
  return head + body <= len ? head + body : 0;
}

// One answered request of the counted part: when it fell due (µs after the counted part
// began), on which connection, how long its reply took (µs), and how far the latest due time
// answered before it lay ahead of its own (µs; 0 when none did).
struct sample {
  uint32_t due, conn, latency, overtaken;
};

static int by_latency(const void* a, const void* b) {
  uint32_t x = ((const struct sample*)a)->latency, y = ((const struct sample*)b)->latency;
  return x < y ? -1 : x > y;
}

static int by_overtaken(const void* a, const void* b) {
  uint32_t x = ((const struct sample*)a)->overtaken, y = ((const struct sample*)b)->overtaken;
  return x < y ? -1 : x > y;
}

// Where the slowest 1 % of the samples (sorted by latency) lie: the number of connections and
// of 10-ms windows of due time they come from.
static void tail_spread(const struct sample* s, size_t answered, int n, size_t* conns,
                        size_t* windows, size_t window_count) {
  const size_t from = answered - (answered + 99) / 100;
  unsigned char* seen_conn = calloc((size_t)n, 1);
  unsigned char* seen_window = calloc(window_count + 1, 1);
  if (seen_conn == NULL || seen_window == NULL) die("calloc");
  *conns = *windows = 0;
  for (size_t i = from; i < answered; ++i) {
    const size_t w = s[i].due / 10000 < window_count ? s[i].due / 10000 : window_count;
    *conns += !seen_conn[s[i].conn];
    *windows += !seen_window[w];
    seen_conn[s[i].conn] = seen_window[w] = 1;
  }
  free(seen_conn);
  free(seen_window);
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: openloop PORT CONNECTIONS RATE SECONDS [WARMUP_SECONDS]\n");
    return 2;
  }
  const int port = atoi(argv[1]), n = atoi(argv[2]);
  const double rate = atof(argv[3]), seconds = atof(argv[4]);
  const double warmup = argc > 5 ? atof(argv[5]) : 1.0;
  const int closed = rate == 0;
  if (n <= 0 || rate < 0 || seconds <= warmup) return 2;

  struct conn* conns = calloc((size_t)n, sizeof *conns);
  const int ep = epoll_create1(0);
  if (conns == NULL || ep < 0) die("setup");
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < n; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&a, sizeof a) != 0) die("connect");
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conns[i].fd = fd;
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = &conns[i]};
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll_ctl");
  }

  const uint64_t period = closed ? UINT64_MAX : (uint64_t)(1e9 / rate);
  const uint64_t start = now_ns() + 10000000;  // 10 ms to settle after the connects
  const uint64_t counted = start + (uint64_t)(warmup * 1e9);
  const uint64_t last = start + (uint64_t)(seconds * 1e9);
  // A closed loop gets no more than 1,000,000 requests a second from one CPU.
  const size_t most = (size_t)((closed ? 1e6 : rate) * seconds) + 1;
  struct sample* lat = malloc(most * sizeof *lat);  // the counted requests answered
  if (lat == NULL) die("malloc");
  uint64_t latest_due = 0;  // the latest due time answered so far
  size_t answered = 0, due_counted = 0, overflow = 0;
  uint64_t next = closed ? last : start, seq = 0;
  for (int i = 0; closed && i < n; ++i) {
    conns[i].due[conns[i].count++] = start;
    send_request(&conns[i]);
  }
  struct epoll_event events[256];

  for (;;) {
    uint64_t t = now_ns();
    // Every request that has fallen due goes to its connection, and out if the connection is free.
    while (next <= t && next < last) {
      struct conn* c = &conns[seq % (uint64_t)n];
      if (next >= counted) ++due_counted;
      if (c->count == kQueue) {
        ++overflow;
      } else {
        c->due[(c->head + c->count++) % kQueue] = next;
        if (!c->inflight) send_request(c);
      }
      ++seq;
      next = start + seq * period;
    }
    if (t >= last + 2000000000u) break;
    uint64_t wait = next < last ? (next > t ? next - t : 0) : 100000000u;
    struct timespec timeout = {.tv_sec = (time_t)(wait / 1000000000u),
                               .tv_nsec = (long)(wait % 1000000000u)};
    const int got = epoll_pwait2(ep, events, 256, &timeout, NULL);
    if (got < 0 && errno != EINTR) die("epoll_pwait2");
    t = now_ns();
    for (int e = 0; e < got; ++e) {
      struct conn* c = events[e].data.ptr;
      const ssize_t r = recv(c->fd, c->buf + c->len, kBuffer - c->len, 0);
      if (r <= 0) {
        if (r < 0 && errno == EAGAIN) continue;
        fprintf(stderr, "openloop: a connection closed\n");
        return 1;
      }
      c->len += (size_t)r;
      for (size_t m; c->count > 0 && (m = reply_length(c->buf, c->len)) > 0;) {
        const uint64_t due = c->due[c->head];
        c->head = (c->head + 1) % kQueue;
        --c->count;
        if (due >= counted && answered < most) {
          lat[answered++] =
              (struct sample){(uint32_t)((due - counted) / 1000), (uint32_t)(c - conns),
                              (uint32_t)((t - due) / 1000),
                              latest_due > due ? (uint32_t)((latest_due - due) / 1000) : 0};
        }
        if (due > latest_due) latest_due = due;
        memmove(c->buf, c->buf + m, c->len - m);
        c->len -= m;
        c->inflight = 0;
        if (closed && t < last) {
          if (t >= counted) ++due_counted;
          c->due[(c->head + c->count++) % kQueue] = t;
        }
        if (c->count > 0) send_request(c);
      }
    }
  }

  if (answered == 0) {
    fprintf(stderr, "openloop: nothing answered\n");
    return 1;
  }
  const char* dump = getenv("OPENLOOP_DUMP");
  if (dump != NULL && *dump != '\0') {
    FILE* f = fopen(dump, "w");
    if (f == NULL) die(dump);
    for (size_t i = 0; i < answered; ++i)
      fprintf(f, "%u %u %u\n", lat[i].due, lat[i].conn, lat[i].latency);
    fclose(f);
  }
  size_t overtaken = 0;
  uint64_t* conn_sum = calloc((size_t)n, sizeof *conn_sum);
  size_t* conn_replies = calloc((size_t)n, sizeof *conn_replies);
  if (conn_sum == NULL || conn_replies == NULL) die("calloc");
  for (size_t i = 0; i < answered; ++i) {
    overtaken += lat[i].overtaken > 1000;
    conn_sum[lat[i].conn] += lat[i].latency;
    ++conn_replies[lat[i].conn];
  }
  double mean_min = INFINITY, mean_max = 0;
  size_t replies_min = SIZE_MAX, replies_max = 0;
  for (int i = 0; i < n; ++i) {
    const double mean = conn_replies[i] ? (double)conn_sum[i] / (double)conn_replies[i] / 1000 : 0;
    if (conn_replies[i] && mean < mean_min) mean_min = mean;
    if (mean > mean_max) mean_max = mean;
    if (conn_replies[i] < replies_min) replies_min = conn_replies[i];
    if (conn_replies[i] > replies_max) replies_max = conn_replies[i];
  }
  qsort(lat, answered, sizeof *lat, by_overtaken);
  const double overtaken_p99 = lat[(size_t)(0.99 * (double)(answered - 1))].overtaken / 1000.0;
  qsort(lat, answered, sizeof *lat, by_latency);
#define AT(q) (lat[(size_t)((q) * (double)(answered - 1))].latency / 1000.0)
  const size_t windows = (size_t)((seconds - warmup) * 100);
  size_t tail_conns, tail_windows;
  tail_spread(lat, answered, n, &tail_conns, &tail_windows, windows);
  const double tail = (double)((answered + 99) / 100);
  printf(
      "due=%zu answered=%zu unanswered=%zu overflow=%zu p50_ms=%.3f p90_ms=%.3f p99_ms=%.3f "
      "p999_ms=%.3f max_ms=%.3f tail_conns=%zu tail_conns_random=%.0f tail_windows=%zu "
      "windows=%zu conn_mean_ms_min=%.3f conn_mean_ms_max=%.3f conn_replies_min=%zu "
      "conn_replies_max=%zu overtaken_pct=%.3f overtaken_p99_ms=%.3f\n",
      due_counted, answered, due_counted - answered, overflow, AT(0.5), AT(0.9), AT(0.99),
      AT(0.999), lat[answered - 1].latency / 1000.0, tail_conns, n * (1 - pow(1 - 1.0 / n, tail)),
      tail_windows, windows, mean_min, mean_max, replies_min, replies_max,
      100.0 * (double)overtaken / (double)answered, overtaken_p99);
  return 0;
}
