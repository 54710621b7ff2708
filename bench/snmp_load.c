/* GetBulk load for an SNMP agent: keeps W requests in flight on one UDP socket for D seconds
 * and counts the answers. A request lost for 200 ms is sent again under a new id.
 *
 *   snmp_load ADDR PORT COMMUNITY OID MAXREPS WINDOW SECONDS
 *
 * Prints: answers=N seconds=S rate=R (answers per second).
 *
 * Walk mode: what snmpbulkwalk does, without its process start and MIB loading, so that the time
 * is the agent's: one GetBulk at a time from each OID until an answer leaves its subtree.
 *
 *   snmp_load ADDR PORT COMMUNITY walk MAXREPS OID...
 *
 * Prints: varbinds=N requests=R seconds=S. */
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

/* The request for the OID content oc (ol bytes), with a four-byte request-id whose offset is
 * returned in *id_at. */
static size_t build_raw(uint8_t *out, const char *community, const uint8_t *oc, size_t ol, int maxreps,
                        size_t *id_at) {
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

static size_t build(uint8_t *out, const char *community, const char *oid, int maxreps, size_t *id_at) {
  uint8_t oc[256]; size_t ol = oid_content(oid, oc);
  return build_raw(out, community, oc, ol, maxreps, id_at);
}

/* One BER header at p (end e): tag in *tag, content length in *len; returns the header's size or 0. */
static size_t ber_head(const uint8_t *p, const uint8_t *e, uint8_t *tag, size_t *len) {
  if (e - p < 2) return 0;
  *tag = p[0];
  if (p[1] < 0x80) { *len = p[1]; return 2; }
  size_t n = p[1] & 0x7F, v = 0;
  if (n == 0 || n > 3 || (size_t)(e - p) < 2 + n) return 0;
  for (size_t i = 0; i < n; i++) v = v << 8 | p[2 + i];
  *len = v;
  return 2 + n;
}

/* Walks one subtree; adds to *varbinds and *requests. Returns 0, or -1 when the agent went quiet. */
static int walk(int fd, const char *community, const char *oid, int maxreps, long *varbinds, long *requests) {
  uint8_t root[256], cur[256], req[1024], buf[65536];
  size_t rl = oid_content(oid, root), cl = rl, id_at;
  memcpy(cur, root, rl);
  for (uint32_t id = 1;; id++) {
    size_t len = build_raw(req, community, cur, cl, maxreps, &id_at);
    req[id_at] = id >> 24; req[id_at + 1] = id >> 16; req[id_at + 2] = id >> 8; req[id_at + 3] = id;
    if (send(fd, req, len, 0) < 0) return -1;
    struct pollfd pf = {fd, POLLIN, 0};
    if (poll(&pf, 1, 1000) <= 0) return -1;
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got <= 0) return -1;
    (*requests)++;
    /* Message, then version, community and the response PDU; inside it id, status, index, bindings. */
    const uint8_t *p = buf, *e = buf + got; uint8_t tag; size_t l, h;
    if (!(h = ber_head(p, e, &tag, &l))) return -1;
    p += h;
    for (int skip = 0; skip < 2; skip++) { if (!(h = ber_head(p, e, &tag, &l))) return -1; p += h + l; }
    if (!(h = ber_head(p, e, &tag, &l))) return -1;
    p += h;
    for (int skip = 0; skip < 3; skip++) { if (!(h = ber_head(p, e, &tag, &l))) return -1; p += h + l; }
    if (!(h = ber_head(p, e, &tag, &l))) return -1;
    p += h;
    int bindings = 0;
    while (p < e) {
      if (!(h = ber_head(p, e, &tag, &l))) return -1;
      const uint8_t *vb = p + h, *next = vb + l;
      size_t ol, vl; uint8_t vtag;
      if (!(h = ber_head(vb, next, &tag, &ol)) || tag != 0x06) return -1;
      const uint8_t *o = vb + h;
      if (!ber_head(o + ol, next, &vtag, &vl)) return -1;
      if (vtag == 0x82 || ol < rl || memcmp(o, root, rl) != 0) return 0; /* endOfMibView or past the subtree */
      (*varbinds)++;
      bindings++;
      memcpy(cur, o, ol); cl = ol;
      p = next;
    }
    if (bindings == 0) return 0;
  }
}

static int connect_to(const char *addr, const char *port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(port))};
  inet_pton(AF_INET, addr, &sa.sin_addr);
  if (connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) { perror("connect"); exit(1); }
  return fd;
}

int main(int argc, char **argv) {
  if (argc >= 7 && strcmp(argv[4], "walk") == 0) {
    int fd = connect_to(argv[1], argv[2]);
    long varbinds = 0, requests = 0;
    double start = now();
    for (int i = 6; i < argc; i++)
      if (walk(fd, argv[3], argv[i], atoi(argv[5]), &varbinds, &requests) != 0) {
        fprintf(stderr, "walk of %s: no answer or a broken one\n", argv[i]);
        return 1;
      }
    printf("varbinds=%ld requests=%ld seconds=%.4f\n", varbinds, requests, now() - start);
    return 0;
  }
  if (argc != 8) {
    fprintf(stderr, "usage: %s ADDR PORT COMMUNITY OID MAXREPS WINDOW SECONDS\n", argv[0]);
    return 2;
  }
  int maxreps = atoi(argv[5]), window = atoi(argv[6]);
  double seconds = atof(argv[7]);
  uint8_t req[1024]; size_t id_at; size_t len = build(req, argv[3], argv[4], maxreps, &id_at);
  int fd = connect_to(argv[1], argv[2]);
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
