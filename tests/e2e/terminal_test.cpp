// boot at a terminal the way a shell runs it: on a pty that is the controlling terminal of a
// session, either as the foreground job or as a background one (`boot ... &`, or `timeout`,
// which puts its child in a group of its own).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// How the session leader saw boot end, as its own exit status.
constexpr int STOPPED = 100;   // + the signal that stopped boot (it was then killed)
constexpr int SIGNALED = 200;  // + the signal that ended boot

// A session of its own on a new pty; its leader runs boot as a job and waits for it.
class TerminalJob {
 public:
  // `typed` is at the terminal, unread, before boot starts.
  TerminalJob(const std::vector<std::string>& args, bool foreground,
              const std::string& typed = "") {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    slave_path_ = ptsname(master_);
    slave_ = open(slave_path_.c_str(), O_RDWR | O_NOCTTY);
    // Made before the fork: the child only calls what is safe after one.
    std::vector<char*> argv{const_cast<char*>(BOOT_EXE)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int pid_pipe[2];
    if (slave_ < 0 || pipe(pid_pipe) != 0) return;
    if (write(master_, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) return;
    leader_ = fork();
    if (leader_ == 0) {
      close(pid_pipe[0]);
      lead(argv.data(), foreground, pid_pipe[1]);
    }
    close(pid_pipe[1]);
    if (read(pid_pipe[0], &boot_, sizeof boot_) != static_cast<ssize_t>(sizeof boot_)) boot_ = -1;
    close(pid_pipe[0]);
  }

  ~TerminalJob() {
    if (leader_ > 0) {
      if (boot_ > 0) kill(boot_, SIGKILL);
      kill(leader_, SIGKILL);
      waitpid(leader_, nullptr, 0);
    }
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }

  bool started() const { return leader_ > 0 && boot_ > 0; }
  pid_t boot() const { return boot_; }

  // The terminal's local modes as boot leaves them for whoever reads the terminal next.
  tcflag_t local_modes() const {
    struct termios modes {};
    tcgetattr(slave_, &modes);
    return modes.c_lflag;
  }

  // Waits until `done` holds, at most `limit`, reading what boot writes meanwhile.
  template <typename Done>
  bool wait_until(Done done, Seconds limit = Seconds(20)) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      drain(10);
    }
    return true;
  }

  // The leader's exit status (boot's own, or STOPPED / SIGNALED + signal); -1 on time-out.
  int finish(Seconds limit = Seconds(20)) {
    int status = -1;
    wait_until(
        [&] {
          int raw = 0;
          if (waitpid(leader_, &raw, WNOHANG) != leader_) return false;
          status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
          leader_ = -1;
          return true;
        },
        limit);
    drain(0);
    return status;
  }

  const std::string& output() const { return output_; }

  // Bytes typed at the terminal that nobody has read yet.
  int unread_input() const {
    int waiting = -1;
    ioctl(slave_, FIONREAD, &waiting);
    return waiting;
  }

 private:
  // In the child: a new session with the pty as its controlling terminal, boot in a group of
  // its own, handed the terminal only for a foreground job.
  [[noreturn]] void lead(char* const* argv, bool foreground, int pid_out) {
    setsid();
    const int tty = open(slave_path_.c_str(), O_RDWR);
    if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(90);
    const pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);
      if (foreground) {
        sigset_t ttou, previous;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        sigprocmask(SIG_BLOCK, &ttou, &previous);
        tcsetpgrp(tty, getpgrp());
        sigprocmask(SIG_SETMASK, &previous, nullptr);
      }
      dup2(tty, 0);
      dup2(tty, 1);
      dup2(tty, 2);
      execv(argv[0], argv);
      _exit(91);
    }
    setpgid(job, job);
    if (write(pid_out, &job, sizeof job) != static_cast<ssize_t>(sizeof job)) _exit(92);
    int raw = 0;
    if (waitpid(job, &raw, WUNTRACED) != job) _exit(93);
    if (WIFSTOPPED(raw)) {
      kill(job, SIGKILL);
      waitpid(job, nullptr, 0);
      _exit(STOPPED + WSTOPSIG(raw));
    }
    _exit(WIFEXITED(raw) ? WEXITSTATUS(raw) : SIGNALED + WTERMSIG(raw));
  }

  void drain(int wait_ms) {
    struct pollfd pfd = {master_, POLLIN, 0};
    while (poll(&pfd, 1, wait_ms) > 0 && (pfd.revents & POLLIN) != 0) {
      char buffer[4096];
      const ssize_t got = read(master_, buffer, sizeof buffer);
      if (got <= 0) return;
      output_.append(buffer, static_cast<size_t>(got));
      wait_ms = 0;
    }
  }

  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;
  pid_t leader_ = -1;
  pid_t boot_ = -1;
  std::string output_;
};

constexpr tcflag_t kLineModes = ICANON | ECHO;

// `boot ... &`: the terminal belongs to the shell's group. boot must neither touch its modes
// (SIGTTOU would stop it before its title) nor stop in its exit path: it runs to its end.
TEST(Terminal, BackgroundJobRunsToItsEnd) {
  Rig rig(Shape::tcp_client, {});
  const std::string link = "-127.0.0.1:" + std::to_string(rig.node().port()) + "t";
  TerminalJob job({link, "-n0x12", "-f0x12300000", "-v", demo_image()}, false);
  ASSERT_TRUE(job.started());
  const tcflag_t before = job.local_modes();
  ASSERT_EQ(before & kLineModes, kLineModes);
  EXPECT_EQ(job.finish(), 0) << job.output();
  rig.node().stop();
  EXPECT_NE(job.output().find("Open ISP...Ok\r\nDownload Memory..."), std::string::npos)
      << job.output();
  EXPECT_NE(job.output().find("Ok  \r\nTransaction: all="), std::string::npos) << job.output();
  EXPECT_EQ(job.local_modes(), before);
  EXPECT_EQ(rig.node().summary("records"), static_cast<long>(image_records(demo_image()).size()));
}

// What the user types at the shell is for the shell: a background boot neither takes it for
// the key that ends a run nor reads it. The line is there before boot starts, and the late
// reply makes boot look for a key while it waits for the line to settle.
TEST(Terminal, BackgroundJobLeavesTypedInputAlone) {
  Rig rig(Shape::tcp_client, {"--late-reply", "5"});
  const std::string link = "-127.0.0.1:" + std::to_string(rig.node().port()) + "t";
  TerminalJob job({link, "-n0x12", "-f0x12300000", "-v", demo_image()}, false, "ls\n");
  ASSERT_TRUE(job.started());
  EXPECT_EQ(job.finish(), 0) << job.output();
  rig.node().stop();
  EXPECT_EQ(rig.node().summary("late"), 1) << job.output();
  EXPECT_EQ(rig.node().summary("records"), static_cast<long>(image_records(demo_image()).size()));
  EXPECT_EQ(job.unread_input(), 3);
}

// The foreground job reads keys one at a time without echo, and hands the terminal back in
// its line modes however it ends: at the end of the run, or at a signal.
TEST(Terminal, ForegroundJobRestoresTheModesOnEveryEnd) {
  {
    SCOPED_TRACE("end of the run");
    Rig rig(Shape::tcp_client, {});
    const std::string link = "-127.0.0.1:" + std::to_string(rig.node().port()) + "t";
    TerminalJob job({link, "-v", demo_image()}, true);
    ASSERT_TRUE(job.started());
    EXPECT_EQ(job.finish(), 0) << job.output();
    rig.node().stop();
    EXPECT_NE(job.output().find("Transaction: all="), std::string::npos) << job.output();
    EXPECT_EQ(job.local_modes() & kLineModes, kLineModes);
  }
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    // A listener nobody connects to waits until a key or a signal ends it.
    TerminalJob job({"-0.0.0.0:" + std::to_string(free_tcp_port()) + "t"}, true);
    ASSERT_TRUE(job.started());
    ASSERT_TRUE(job.wait_until([&] { return (job.local_modes() & kLineModes) == 0; }))
        << "boot never took the terminal's keys one at a time";
    ASSERT_TRUE(
        job.wait_until([&] { return job.output().find("Connect...") != std::string::npos; }));
    kill(job.boot(), sig);
    EXPECT_EQ(job.finish(), SIGNALED + sig) << job.output();
    EXPECT_EQ(job.local_modes() & kLineModes, kLineModes);
  }
}

}  // namespace
}  // namespace e2e
