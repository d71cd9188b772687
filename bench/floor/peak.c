/* Runs a command and writes its peak resident memory in KiB and its user
 * and system CPU time in microseconds, on one line, to a file:
 *
 *   bench_peak OUTFILE COMMAND [ARGUMENT...]
 *
 * The peak of a process survives exec, so a command started straight from
 * a large parent (the Python harness) would report the parent's size; from
 * this small program it reports its own. Exits with the command's status. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fputs("usage: bench_peak OUTFILE COMMAND [ARGUMENT...]\n", stderr);
    return 2;
  }
  pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    perror("bench_peak: exec");
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) return 2;
  FILE* out = fopen(argv[1], "w");
  if (!out) return 2;
  fprintf(out, "%ld %ld %ld\n", usage.ru_maxrss,
          (long)usage.ru_utime.tv_sec * 1000000L + (long)usage.ru_utime.tv_usec,
          (long)usage.ru_stime.tv_sec * 1000000L + (long)usage.ru_stime.tv_usec);
  fclose(out);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}
