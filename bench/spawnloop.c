/* The floor for running one command per directory one after another:
 * starts "/bin/sh -c :" N times with posix_spawn, waiting for each, and
 * does nothing else (no directory is entered, nothing is printed).
 *
 *     spawnloop N
 */
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: spawnloop N\n");
    return 2;
  }
  long n = strtol(argv[1], NULL, 10);
  char* args[] = {"/bin/sh", "-c", ":", NULL};
  for (long i = 0; i < n; ++i) {
    pid_t pid;
    int err = posix_spawn(&pid, args[0], NULL, NULL, args, environ);
    if (err) {
      fprintf(stderr, "spawnloop: posix_spawn: error %d\n", err);
      return 1;
    }
    int status;
    if (waitpid(pid, &status, 0) != pid) {
      perror("spawnloop: waitpid");
      return 1;
    }
  }
  return 0;
}
