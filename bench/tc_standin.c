/* tc for benchmarks on kernels without CAKE, matchall or police (like the development VM):
 * runs the real tc with the nearest command this kernel can do, so that a benchmark pays one
 * tc process and one netlink exchange per command, as on a gateway, and not the test suite's
 * shell wrappers. "... root cake bandwidth R" becomes "... root tbf rate R burst 32k latency
 * 50ms"; "filter add dev D ... matchall ..." becomes "filter show dev D"; the rest is run as is. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
  const char *tc = access("/usr/sbin/tc", X_OK) == 0 ? "/usr/sbin/tc" : "/sbin/tc";
  char *args[64];
  int n = 0;
  args[n++] = (char *)"tc";
  int matchall = 0;
  for (int i = 1; i < argc; i++) matchall |= strcmp(argv[i], "matchall") == 0;
  if (matchall && argc > 4 && strcmp(argv[1], "filter") == 0) {
    char *show[] = {(char *)"tc", (char *)"filter", (char *)"show", (char *)"dev", argv[4], NULL};
    execv(tc, show);
    perror("tc stand-in");
    return 127;
  }
  for (int i = 1; i < argc && n < 56; i++) {
    if (strcmp(argv[i], "cake") == 0) {
      const char *rate = i + 2 < argc && strcmp(argv[i + 1], "bandwidth") == 0 ? argv[i + 2] : "1gbit";
      args[n++] = (char *)"tbf";
      args[n++] = (char *)"rate";
      args[n++] = (char *)rate;
      args[n++] = (char *)"burst";
      args[n++] = (char *)"32k";
      args[n++] = (char *)"latency";
      args[n++] = (char *)"50ms";
      break;
    }
    args[n++] = argv[i];
  }
  args[n] = NULL;
  execv(tc, args);
  perror("tc stand-in");
  return 127;
}
