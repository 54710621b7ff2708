/* GetBulk load for an SNMP agent: keeps W requests in flight on one UDP socket for D seconds
 * and counts the answers. A request lost for 200 ms is sent again under a new id.
 *
 *   snmp_load ADDR PORT COMMUNITY OID MAXREPS WINDOW SECONDS
 *
 * Prints: answers=N seconds=S rate=R (answers per second). */
#include <arpa/inet.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static size_t put_len(uint8_t *p, size_t n) {
  if (n < 128) { p[0] = (uint8_t)n; return 1; }
  p[0] = 0x82; p[1] = (uint8_t)(n >> 8); p[2] = (uint8_t)n; return 3;
}

/* Encodes "1.3.6..." as OID content; returns its length. */
static size_t oid_content(const char *text, uint8_t *out) {
  unsigned long arcs[128]; size_t n = 0;
  for (const char *p = text; *p && n < 128;) {
    if (*p == '.') { p++; continue; }
    char *end; arcs[n++] = strtoul(p, &end, 10); p = end;
  }
  size_t len = 0;
  if (n < 2) return 0;
  unsigned long subs[128]; size_t m = 0;
  subs[m++] = arcs[0] * 40 + arcs[1];
  for (size_t i = 2; i < n; i++) subs[m++] = arcs[i];
  for (size_t i = 0; i < m; i++) {
    uint8_t tmp[8]; int k = 0; unsigned long v = subs[i];
    do { tmp[k++] = v & 0x7F; v >>= 7; } while (v);
    while (k > 1) out[len++] = tmp[--k] | 0x80;
    out[len++] = tmp[0];
  }
  return len;
}

/* The request with a four-byte request-id whose offset is returned in *id_at. */
static size_t build(uint8_t *out, const char *community, const char *oid, int maxreps, size_t *id_at) {
  uint8_t oc[256]; size_t ol = oid_content(oid, oc);
  uint8_t vb[300]; size_t v = 0;
  vb[v++] = 0x06; v += put_len(vb + v, ol); memcpy(vb + v, oc, ol); v += ol; vb[v++] = 0x05; vb[v++] = 0x00;
  uint8_t pdu[400]; size_t p = 0;
  pdu[p++] = 0x02; pdu[p++] = 0x04; size_t id = p; p += 4;
  pdu[p++] = 0x02; pdu[p++] = 0x01; pdu[p++] = 0x00;
  pdu[p++] = 0x02; pdu[p++] = 0x01; pdu[p++] = (uint8_t)maxreps;
  pdu[p++] = 0x30; p += put_len(pdu + p, v + 2);
  pdu[p++] = 0x30; p += put_len(pdu + p, v); memcpy(pdu + p, vb, v); p += v;
  uint8_t body[600]; size_t b = 0; size_t cl = strlen(community);
  body[b++] = 0x02; body[b++] = 0x01; body[b++] = 0x01;
  body[b++] = 0x04; b += put_len(body + b, cl); memcpy(body + b, community, cl); b += cl;
  body[b++] = 0xA5; b += put_len(body + b, p); size_t pdu_at = b; memcpy(body + b, pdu, p); b += p;
  size_t o = 0;
  out[o++] = 0x30; o += put_len(out + o, b); memcpy(out + o, body, b);
  *id_at = o + pdu_at + id;
  return o + b;
}

int main(int argc, char **argv) {
  if (argc != 8) {
    fprintf(stderr, "usage: %s ADDR PORT COMMUNITY OID MAXREPS WINDOW SECONDS\n", argv[0]);
    return 2;
  }
  int maxreps = atoi(argv[5]), window = atoi(argv[6]);
  double seconds = atof(argv[7]);
  uint8_t req[1024]; size_t id_at; size_t len = build(req, argv[3], argv[4], maxreps, &id_at);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[2]))};
  inet_pton(AF_INET, argv[1], &sa.sin_addr);
  if (connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) { perror("connect"); return 1; }
  uint32_t next_id = 1;
  long answers = 0;
  int inflight = 0;
  double start = now(), end = start + seconds;
  uint8_t buf[65536];
  while (now() < end) {
    while (inflight < window) {
      uint32_t id = next_id++ & 0x7FFFFFFF;
      req[id_at] = id >> 24; req[id_at + 1] = id >> 16; req[id_at + 2] = id >> 8; req[id_at + 3] = id;
      if (send(fd, req, len, 0) < 0) break;
      inflight++;
    }
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) { inflight = 0; continue; } /* lost: send the window again */
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) { answers++; if (inflight > 0) inflight--; }
  }
  double took = now() - start;
  printf("answers=%ld seconds=%.2f rate=%.0f\n", answers, took, answers / took);
  return 0;
}
