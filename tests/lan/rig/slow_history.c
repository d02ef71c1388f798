// Preloaded into a rig instance: every write of the LAN history takes 1.5 s
// to land (its rename into place waits), as on a slow or busy disk, where
// the file lags what the running app has already done.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>
#include <time.h>

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static int (*real)(int, const char*, int, const char*);
  if (!real) real = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  const char* base = strrchr(to, '/');
  if (strcmp(base ? base + 1 : to, "lan-transfers.json") == 0) {
    struct timespec wait = {1, 500000000};
    while (nanosleep(&wait, &wait) != 0) {
    }
  }
  return real(from_dir, from, to_dir, to);
}
