// bench_time: runs a command several times and reports its wall time, from the spawn to the
// end of the wait. (Peak memory is measured with /usr/bin/time instead: a spawned child
// inherits the spawner's high-water mark of resident memory until it execs.)
//
//   bench_time [--repeat N] [--timeout SECONDS] [--status S] [--stdout FILE] -- CMD ARGS...
//
// Standard input is /dev/null, standard output goes to FILE (default /dev/null). Prints one
// line: "median_us=M min_us=m cpu_us=C runs=N all_us=T1,T2,..." (C: the median of the
// child's user and system time). Exit status 1 when a run ends with
// another status than S (default 0) or outlasts the time-out (it is then killed).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"

extern char** environ;

namespace {

struct Run {
  int64_t wall_us = 0;
  int64_t cpu_us = 0;  // user and system time of the child
  int status = -1;
  bool timed_out = false;
};

bool run_once(char** argv, const std::string& out_path, int64_t timeout_us, Run* run) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The child gets the usual signal mask, not ours with SIGCHLD blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid;
  const int64_t start = bench::now_us();
  const int error = posix_spawnp(&pid, argv[0], &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (error != 0) {
    std::fprintf(stderr, "bench_time: %s: %s\n", argv[0], std::strerror(error));
    return false;
  }
  // SIGCHLD is blocked in main: the wait for it has a time-out, the wait4 after it none.
  int status = 0;
  rusage usage{};
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  for (;;) {
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      std::perror("bench_time: wait4");
      return false;
    }
    const int64_t left = timeout_us - (bench::now_us() - start);
    if (left <= 0 && !run->timed_out) {
      run->timed_out = true;
      kill(pid, SIGKILL);
    }
    const int64_t wait = std::max<int64_t>(left, 1000);
    timespec ts = {static_cast<time_t>(wait / 1000000), static_cast<long>(wait % 1000000) * 1000};
    sigtimedwait(&child, nullptr, &ts);
  }
  run->wall_us = bench::now_us() - start;
  auto us = [](const timeval& t) { return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec; };
  run->cpu_us = us(usage.ru_utime) + us(usage.ru_stime);
  run->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 1;
  double timeout_s = 600;
  int want_status = 0;
  std::string out_path = "/dev/null";
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) break;
    if (arg == "--repeat") {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--timeout") {
      timeout_s = std::atof(argv[++i]);
    } else if (arg == "--status") {
      want_status = std::atoi(argv[++i]);
    } else if (arg == "--stdout") {
      out_path = argv[++i];
    } else {
      break;
    }
  }
  if (i >= argc) {
    std::fputs(
        "Usage: bench_time [--repeat N] [--timeout S] [--status S] [--stdout FILE] -- CMD"
        " ARGS...\n",
        stderr);
    return 2;
  }
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child, nullptr);
  std::vector<int64_t> times, cpu;
  for (int r = 0; r < repeat; ++r) {
    Run run;
    if (!run_once(argv + i, out_path, static_cast<int64_t>(timeout_s * 1e6), &run)) return 1;
    if (run.timed_out || run.status != want_status) {
      std::fprintf(stderr, "bench_time: %s: %s (status %d)\n", argv[i],
                   run.timed_out ? "timed out" : "unexpected exit status", run.status);
      return 1;
    }
    times.push_back(run.wall_us);
    cpu.push_back(run.cpu_us);
  }
  std::string all;
  for (int64_t t : times) {
    // Appended piece by piece: "," + std::to_string(t) trips GCC 12's false -Wrestrict at -O2.
    if (!all.empty()) all += ',';
    all += std::to_string(t);
  }
  std::sort(times.begin(), times.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf("median_us=%lld min_us=%lld cpu_us=%lld runs=%d all_us=%s\n",
              static_cast<long long>(times[times.size() / 2]), static_cast<long long>(times[0]),
              static_cast<long long>(cpu[cpu.size() / 2]), repeat, all.c_str());
  return 0;
}
