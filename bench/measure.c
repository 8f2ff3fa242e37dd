// The runner of the benchmark scripts: starts a program RUNS times (after
// WARMUP unmeasured runs) and prints one line per measured run: wall ms, CPU
// ms (user + system) and peak RSS in kB, read from wait4(), which has
// microsecond resolution. The child's stdin is /dev/null and its output goes
// to OUT (the last run's is kept). A run that fails stops the runner with
// that output, as its numbers would mean nothing, unless -k is given.
//
// Usage: measure [-k] OUT RUNS WARMUP PROGRAM [ARGS...]
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double ms(struct timeval t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

int main(int argc, char** argv) {
  int any_status = argc > 1 && strcmp(argv[1], "-k") == 0;
  argv += any_status;
  argc -= any_status;
  if (argc < 5) return 2;
  const char* out = argv[1];
  int runs = atoi(argv[2]);
  int warmup = atoi(argv[3]);
  for (int i = -warmup; i < runs; ++i) {
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      execv(argv[4], argv + 4);
      _exit(127);
    }
    int status;
    struct rusage u;
    wait4(pid, &status, 0, &u);
    clock_gettime(CLOCK_MONOTONIC, &b);
    if (!any_status && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
      fprintf(stderr, "%s failed (status %d):\n", argv[4], status);
      FILE* f = fopen(out, "r");
      char line[4096];
      while (f && fgets(line, sizeof line, f)) fputs(line, stderr);
      return 1;
    }
    if (i < 0) continue;  // warms the page cache
    printf("%.3f %.3f %ld\n", (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6,
           ms(u.ru_utime) + ms(u.ru_stime), u.ru_maxrss);
  }
  return 0;
}
