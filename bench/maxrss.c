/* Runs a command and prints the peak resident set size of that child, in KiB.
 *
 * The figure must be the child's own. Linux carries the high-water mark of
 * a process's memory across fork and exec, so a child that a large parent
 * (the benchmark's Python) starts reports at least the parent's peak. This
 * runner is small, and its forked child execs the command at once: what wait4
 * reports is then the command's own peak, unless the command stays below this
 * runner's own high-water mark (VmHWM, which the runner's rusage does not
 * give: that one still holds what it inherited), which is checked and
 * reported as a failure.
 *
 *     bench_maxrss COMMAND [ARG]...     prints "<KiB>" and exits with the
 *                                       command's status (standard output of
 *                                       the command goes to /dev/null)
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// This process's own peak resident set in KiB, or -1.
static long OwnHighWaterMark(void) {
  FILE *status = fopen("/proc/self/status", "r");
  if (status == NULL) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, status) != NULL) {
    if (strncmp(line, "VmHWM:", 6) == 0) kib = strtol(line + 6, NULL, 10);
  }
  fclose(status);
  return kib;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s COMMAND [ARG]...\n", argv[0]);
    return 2;
  }
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return 2;
  }
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    execv(argv[1], argv + 1);
    perror(argv[1]);
    _exit(127);
  }
  int status;
  struct rusage child;
  if (wait4(pid, &status, 0, &child) < 0) {
    perror("wait4");
    return 2;
  }
  long own = OwnHighWaterMark();
  if (own < 0 || child.ru_maxrss <= own) {
    fprintf(stderr, "%s: the child's peak (%ld KiB) is not above this runner's (%ld KiB)\n", argv[0],
            child.ru_maxrss, own);
    return 2;
  }
  printf("%ld\n", child.ru_maxrss);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 2;
}
