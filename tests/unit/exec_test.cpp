/*
 * Runs real shell commands through RunCmd, ProcessRunner and ExecQueue, and compares the output,
 * the exact error text and what is left behind: open descriptors, unreaped children, pending
 * signals. RunCmd folds a run into one Result, either standard output or an error naming the
 * command, while ProcessRunner hands back output, error output and status separately. The
 * ExecQueue tests check that one queue runs its commands one after another and that two queues
 * overlap. Tests with FakeRunner start no process; they check what reaches a runner and how the
 * fake itself answers. Several tests depend on real time, so their sleeps and deadlines are chosen
 * far apart.
 */
#include "host/exec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "fakes/fake_runner.h"
#include "fakes/test_support.h"

namespace zz::host {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using std::chrono::milliseconds;


// Captures the default logger's lines for the life of the object.

std::size_t openFdCount() {
  // The directory iterator holds a descriptor of its own while it counts, so the number includes
  // it. That extra one is in both readings when two calls are compared, which is how the tests use
  // this.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Gives printable text for either outcome, because error() may be asked for only when the result
// is a failure. A success is shown in angle brackets so that it can't be mistaken for an error
// message.
std::string failure(const Result<std::string>& r) { return r ? "<success: " + *r + ">" : r.error().message(); }

TEST(RunCmd, SuccessReturnsStdoutAsWrittenAndDropsStderr) {
  // The doubled backslashes leave \n for the shell's printf to expand. The final newline must
  // survive, and the warning must not show up in the result.
  auto r = RunCmd("sh", {"-c", "printf 'a\\nb\\n'; echo warning >&2"});
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(*r, "a\nb\n");

  // Standard input is empty, so a reader of it ends at once.
  r = RunCmd("cat", {});
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(*r, "");
}

TEST(RunCmd, FailureTexts) {
  // The script has a valid first line, so the missing execute bit (mode 0644) is what makes it
  // fail to start.
  test::TempDir dir;
  std::string plain = dir.file("not-executable");
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  ::chmod(plain.c_str(), 0644);

  // The expected text has the form "name [args]: cause (stderr: text)", with the arguments joined
  // by single spaces and the error output kept with its newline. The cause is an exit status, a
  // signal or a failure to start. A bare name is looked up in $PATH, while a name with a slash
  // goes straight to exec, hence the different wording. "ulimit -c 0" stops the segmentation fault
  // case from writing a core file.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"sh", {"-c", "exit 3"}, "sh [-c exit 3]: exit status 3 (stderr: )"},
      {"sh", {"-c", "echo boom >&2; exit 1"}, "sh [-c echo boom >&2; exit 1]: exit status 1 (stderr: boom\n)"},
      {"sh", {"-c", "kill -TERM $$"}, "sh [-c kill -TERM $$]: signal: terminated (stderr: )"},
      {"sh", {"-c", "ulimit -c 0; kill -SEGV $$"}, "sh [-c ulimit -c 0; kill -SEGV $$]: signal: segmentation fault (stderr: )"},
      {"zz-no-such-command", {"a"},
       "zz-no-such-command [a]: exec: \"zz-no-such-command\": executable file not found in $PATH (stderr: )"},
      {"/nonexistent/zz", {"a", "b"}, "/nonexistent/zz [a b]: fork/exec /nonexistent/zz: no such file or directory (stderr: )"},
      {plain, {}, plain + " []: fork/exec " + plain + ": permission denied (stderr: )"},
  };
  for (const auto& c : cases) {
    auto r = RunCmd(c.name, c.args);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(RunCmd, DeadlineKillsAndKeepsStderrSoFar) {
  ProcessRunner runner;
  // "exec" replaces the shell with sleep, so the kill at 300 ms hits the sleeping process itself
  // and no sleep is left running. The error must still carry what was written before the kill.
  auto r = RunCmd(runner, "sh", {"-c", "echo started >&2; exec sleep 30"}, milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sh [-c echo started >&2; exec sleep 30]: signal: killed (stderr: started\n)");
}

// A background grandchild that inherits the output pipes must not hold the caller until it
// ends: the wait is for the command itself.
TEST(RunCmd, GrandchildHoldingPipesDoesNotDelayResult) {
  test::TempDir dir;
  // The grandchild creates this file after two seconds. While it is missing, the grandchild has
  // not finished, so its absence after a call shows that the call did not wait.
  std::string marker = dir.file("grandchild-done");
  ProcessRunner runner;

  // The arguments after the script become $0 ("sh") and $1 (the marker path), so the path needs no
  // quoting inside the script text. A timeout of zero sets no time limit.
  auto r = RunCmd(runner, "sh", {"-c", "(sleep 2; touch \"$1\") & echo parent-done", "sh", marker}, milliseconds(0));
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(*r, "parent-done\n");
  EXPECT_FALSE(fs::exists(marker)) << "returned only after the grandchild ended";

  // The same check for a command that is killed: the deadline ends the sleep after 200 ms while
  // the grandchild still holds both pipes.
  r = RunCmd(runner, "sh", {"-c", "(sleep 2; touch \"$1\") & exec sleep 30", "sh", marker}, milliseconds(200));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("signal: killed"));
  EXPECT_FALSE(fs::exists(marker)) << "returned only after the grandchild ended";
}

TEST(RunCmd, LargeOutputOnBothPipesDoesNotDeadlock) {
  // Fill standard error well past a pipe's buffer before writing standard output, and the
  // reverse, so a reader that drains one pipe at a time would block forever.
  auto r = RunCmd("sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 200000 /dev/zero | tr '\\0' o"});
  // The message could hold 300000 bytes of error output, so only its first 200 characters are
  // printed.
  ASSERT_TRUE(r) << failure(r).substr(0, 200);
  EXPECT_EQ(*r, std::string(200000, 'o'));

  r = RunCmd("sh", {"-c", "head -c 200000 /dev/zero | tr '\\0' o; head -c 300000 /dev/zero | tr '\\0' e >&2; exit 1"});
  ASSERT_FALSE(r);
  // The error text carries the whole 300000 bytes of error output, without shortening.
  EXPECT_THAT(r.error().message(), HasSubstr("exit status 1 (stderr: " + std::string(300000, 'e') + ")"));
}

TEST(RunCmd, ManyThreadsLeaveNoDescriptorsOrChildrenBehind) {
  // Taken before the first thread starts and compared after the last one is joined, so no run is
  // in progress at either reading.
  std::size_t fdsBefore = openFdCount();
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 10; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        // $1 is the id to echo and $2 is i % 2. For t=3, i=7 the script prints "3-7" and succeeds;
        // for i=6, $2 is 0 and it exits with status 4. The ids differ between runs, so output that
        // reached the wrong caller would be noticed.
        auto r = RunCmd("sh", {"-c", "echo \"$1\"; [ \"$2\" -ne 0 ] || exit 4", "sh", id, std::to_string(i % 2)});
        if (i % 2 == 1 ? (!r || *r != id + "\n") : (r || r.error().message().find("exit status 4") == std::string::npos))
          ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(openFdCount(), fdsBefore);
  // waitpid gives -1 with ECHILD only when the process has no children left at all; 0 would mean
  // one still runs, and a pid one that nobody reaped. errno is cleared first so that an old value
  // can't satisfy the check.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "an unreaped child is left";
}

TEST(RunCmd, TimeoutsReachTheRunner) {
  test::FakeRunner fake;
  ExecQueue queue(fake);
  (void)RunCmd(fake, "ip", {"neigh", "show"});
  (void)queue.Run("nft", {"list", "ruleset"});
  // Both calls are recorded by the fake without starting a process. The first must carry RunCmd's
  // default limit and the second the queue's zero.
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].timeout, kCommandTimeout);
  EXPECT_EQ(calls[1].timeout, milliseconds(0)) << "queue commands have no time limit";
}

// Runs a script with "sh -c" and returns the whole RunOutput, so a test can look at both streams
// and the status even after a failure.
RunOutput runWith(const std::string& script, RunOptions options) {
  ProcessRunner runner;
  return runner.execute("sh", {"-c", script}, options);
}

TEST(ProcessRunner, CombinedOutputKeepsTheOrderWritten) {
  RunOptions combined;
  combined.combineOutput = true;
  auto r = runWith("echo one; echo two >&2; echo three; printf 'four' >&2; exit 1", combined);
  // "four" has no newline and none may be added. With both streams in one text, errorOutput stays
  // empty, which is why the message below ends in "(stderr: )".
  EXPECT_EQ(r.output, "one\ntwo\nthree\nfour");
  EXPECT_EQ(r.errorOutput, "");
  ASSERT_FALSE(r.status);
  // root() gives the innermost cause alone, while message() gives the full text with the command
  // in front.
  EXPECT_EQ(r.status.error().root().message(), "exit status 1");
  EXPECT_EQ(r.status.error().message(), "sh [-c echo one; echo two >&2; echo three; printf 'four' >&2; exit 1]: "
                                        "exit status 1 (stderr: )");

  // Separate streams: the output is kept on failure too.
  r = runWith("echo out; echo err >&2; exit 2", {});
  EXPECT_EQ(r.output, "out\n");
  EXPECT_EQ(r.errorOutput, "err\n");
  EXPECT_EQ(r.status.error().root().message(), "exit status 2");
}

// A daemon started by a set-up script (a DHCP client) inherits the output pipe and keeps it
// open; the script's own exit must still end the wait.
TEST(ProcessRunner, CombinedOutputEndsWhenTheCommandExitsEvenIfAChildKeepsItOpen) {
  test::TempDir dir;
  std::string pidFile = dir.file("daemon.pid");
  std::string script = dir.file("setup.sh");
  // $! is the pid of the background sleep, which the script saves so that the test can end it.
  // "done" goes to standard error and must still land in the combined output.
  std::ofstream(script) << "#!/bin/sh\necho starting daemon\nsleep 600 &\necho $! > '" + pidFile + "'\necho done >&2\n";
  ::chmod(script.c_str(), 0755);
  ProcessRunner runner;
  RunOptions combined;
  combined.combineOutput = true;
  auto out = runner.execute(script, {}, combined);
  std::string pid;
  std::ifstream(pidFile) >> pid;
  // The sleep outlives the script by design, so the test has to kill it. The pid is empty if the
  // script never got as far as writing it, and stoi would throw on that.
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  EXPECT_TRUE(out.status.has_value());
  EXPECT_EQ(out.output, "starting daemon\ndone\n");
}

TEST(ProcessRunner, StandardInputIsWrittenThenClosed) {
  RunOptions in;
  in.input = "first line\nsecond line\n";
  // cat returns only at the end of its input, so "end" appears only if the pipe was closed after
  // the text was written.
  auto r = runWith("cat; echo end", in);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.output, "first line\nsecond line\nend\n");

  // More than a pipe holds, while the command answers with as much: neither side may
  // wait for the other.
  in.input = std::string(1 << 20, 'i');
  r = runWith("cat; cat /dev/null", in);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.output.size(), in.input.size());
  EXPECT_EQ(r.output, in.input);
}

TEST(ProcessRunner, OutputSinkGetsEveryByteAndCanEndTheCommand) {
  RunOptions streamed;
  std::string got;
  int pieces = 0;
  streamed.outputSink = [&](std::string_view piece) {
    got.append(piece);
    ++pieces;
    return true;
  };
  // od turns the 3000000 random bytes into over 10 million characters of text (-v keeps repeated
  // lines), and the last head cuts that to exactly 5000000. The script's status is that of the
  // final echo, so an od stopped early by the closed pipe does not count.
  auto r = runWith("head -c 3000000 /dev/urandom | od -An -v | head -c 5000000; echo err >&2", streamed);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(got.size(), 5000000u);
  EXPECT_GT(pieces, 1);
  EXPECT_EQ(r.output, "") << "streamed output is not collected as well";
  EXPECT_EQ(r.errorOutput, "err\n");

  // A sink that has had enough ends a command that would write forever.
  std::size_t seen = 0;
  // Returning false asks for the command to be ended. With pieces of 65536 bytes, the first leaves
  // seen at 65536 and goes on; the second makes it 131072 and stops. "yes" has no end of its own.
  streamed.outputSink = [&](std::string_view piece) { return (seen += piece.size()) < 100000; };
  r = runWith("exec yes", streamed);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().root().message(), "signal: killed");
  EXPECT_GE(seen, 100000u);
}

TEST(ProcessRunner, AStopEndsTheCommand) {
  std::size_t fdsBefore = openFdCount();
  // With early set, the token is already stopped when the command is started, and the later
  // request changes nothing. Otherwise the stop arrives about 200 ms into the run. The jthread
  // joins at the end of the pass, before the stop source it refers to is destroyed.
  for (bool early : {false, true}) {
    std::stop_source stop;
    if (early) stop.request_stop();
    std::jthread stopper([&] {
      std::this_thread::sleep_for(milliseconds(200));
      stop.request_stop();
    });
    RunOptions options;
    options.stop = stop.get_token();
    const auto start = std::chrono::steady_clock::now();
    auto r = runWith("exec sleep 600", options);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().root().message(), "signal: killed");
    // Far below the 600 seconds the command would take, with room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  EXPECT_EQ(openFdCount(), fdsBefore);
}

TEST(ProcessRunner, ACommandThatIgnoresItsInputStillEnds) {
  std::size_t fdsBefore = openFdCount();
  RunOptions in;
  in.input = std::string(1 << 20, 'x');  // far more than the pipe buffers
  // Reads nothing and exits: the unwritten rest is dropped without a SIGPIPE for us.
  auto r = runWith("echo ignored", in);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.output, "ignored\n");

  // Reads one line, closes its input, then goes on.
  in.input = "a\nb\n";
  // "exec 0<&-" closes the shell's own input while "b" is still unread. The short sleep keeps the
  // command running after that, so its later output must still be collected.
  r = runWith("read first; exec 0<&-; echo \"got $first\"; sleep 0.1; echo after", in);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.output, "got a\nafter\n");

  // Never reads and never ends: the deadline still applies.
  in = RunOptions{milliseconds(300), std::string(1 << 20, 'x'), false};
  r = runWith("exec sleep 30", in);
  EXPECT_EQ(r.status.error().root().message(), "signal: killed");
  EXPECT_EQ(openFdCount(), fdsBefore);
  // sigpending reports signals that were raised while blocked and not yet delivered. One left here
  // would hit the process as soon as SIGPIPE was unblocked.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "a SIGPIPE was left for the process";
}

TEST(FakeRunner, RecordsOptionsAndAnswersCombinedOutput) {
  test::FakeRunner fake;
  // One scripted answer keeps answering, so both calls below get it. The text lands in output when
  // combined output is asked for and in errorOutput when not.
  fake.failExit("wg set wg0 private-key /dev/stdin", 1, "Invalid key\n");
  RunOptions opts{milliseconds(5000), "secret", true};
  auto r = fake.execute("wg", {"set", "wg0", "private-key", "/dev/stdin"}, opts);
  EXPECT_EQ(r.output, "Invalid key\n");
  EXPECT_EQ(r.status.error().root().message(), "exit status 1");
  opts.combineOutput = false;
  r = fake.execute("wg", {"set", "wg0", "private-key", "/dev/stdin"}, opts);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.errorOutput, "Invalid key\n");
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].input, "secret");
  EXPECT_TRUE(calls[0].combineOutput);
  EXPECT_EQ(calls[0].timeout, milliseconds(5000));
}

// Each command appends "<" then, after a pause, ">" to a shared log; interleaving would show
// up as "<<".
TEST(ExecQueue, OneQueueRunsOneCommandAtATime) {
  test::TempDir dir;
  std::string logFile = dir.file("log");
  ExecQueue queue;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        // The path is passed as $1, and ">>" appends, so the log holds the marks in the order they
        // were written.
        auto r = queue.Run("sh", {"-c", "printf '<' >> \"$1\"; sleep 0.02; printf '>' >> \"$1\"", "sh", logFile});
        EXPECT_TRUE(r) << failure(r);
      }
    });
  for (auto& th : threads) th.join();
  std::string seen;
  std::getline(std::ifstream(logFile), seen);
  std::string want;
  // Three threads with four commands each give twelve "<>" pairs.
  for (int i = 0; i < 12; ++i) want += "<>";
  EXPECT_EQ(seen, want);
}

// Two commands that each wait for the other's marker can only both finish when they run at
// the same time, which two different queues allow.
TEST(ExecQueue, DifferentQueuesRunSideBySide) {
  test::TempDir dir;
  // Creates its own marker, then looks for the other one up to 500 times, 10 ms apart. If the
  // commands ran one after the other, the first would give up after about five seconds with status
  // 1 instead of hanging.
  const char* script =
      "touch \"$1\"; i=0; while [ ! -e \"$2\" ]; do i=$((i+1)); [ $i -gt 500 ] && exit 1; sleep 0.01; done";
  ExecQueue a, b;
  Result<std::string> ra, rb;
  // Each thread writes its own result, which is read only after both joins. The marker paths are
  // swapped between the two commands.
  std::thread ta([&] { ra = a.Run("sh", {"-c", script, "sh", dir.file("a"), dir.file("b")}); });
  std::thread tb([&] { rb = b.Run("sh", {"-c", script, "sh", dir.file("b"), dir.file("a")}); });
  ta.join();
  tb.join();
  EXPECT_TRUE(ra) << failure(ra);
  EXPECT_TRUE(rb) << failure(rb);
}

TEST(ExecQueue, LogsCommandsAndIgnoredFailures) {
  test::LogCapture logs(log::Level::Debug);
  ExecQueue queue;

  EXPECT_EQ(queue.RunIgnoreError("sh", {"-c", "echo ok"}), "ok\n");
  EXPECT_EQ(queue.RunIgnoreError("sh", {"-c", "echo gone >&2; exit 2"}), "");

  auto lines = logs.lines();
  // The success logs one line; the failure logs the command and then a warning. RunIgnoreError
  // returns an empty string for the failed command. The newline in its error text is escaped in
  // the log, so the entry stays on one line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("level=DEBUG msg=exec cmd=sh args=\"[-c echo ok]\""));
  EXPECT_THAT(lines[1], HasSubstr("level=DEBUG msg=exec cmd=sh"));
  EXPECT_THAT(lines[2], HasSubstr("level=WARN msg=\"exec failed (ignored)\" cmd=sh args=\"[-c echo gone >&2; exit 2]\" "
                                  "error=\"sh [-c echo gone >&2; exit 2]: exit status 2 (stderr: gone\\n)\""));
}

TEST(FakeRunner, ScriptsAnswersPerLineInOrder) {
  test::FakeRunner fake;
  // The first answer for the nft line is used once and dropped; the second, being the last, stays
  // for later calls. The handler is asked only about lines without a script: it fails arp and
  // leaves tc to the default, success with empty output.
  fake.failExit("nft list set inet zovadido x", 1, "Error: No such file or directory\n")
      .on("nft list set inet zovadido x", "elements = { }\n")
      .onAny([](const test::FakeRunner::Call& c) -> std::optional<Result<std::string>> {
        if (c.name == "arp") return zz::fail("arp: boom");
        return std::nullopt;
      });

  auto first = fake.run("nft", {"list", "set", "inet", "zovadido", "x"}, milliseconds(0));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(),
            "nft [list set inet zovadido x]: exit status 1 (stderr: Error: No such file or directory\n)");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(fake.run("nft", {"list", "set", "inet", "zovadido", "x"}, milliseconds(0)), "elements = { }\n");
  EXPECT_EQ(fake.run("arp", {"-n"}, milliseconds(0)).error().message(), "arp: boom");
  EXPECT_EQ(fake.run("tc", {"qdisc", "show"}, milliseconds(0)), "");

  // Failed commands are recorded as well, so the nft line appears three times: one failure and two
  // successes.
  EXPECT_THAT(fake.lines(), ElementsAre("nft list set inet zovadido x", "nft list set inet zovadido x",
                                        "nft list set inet zovadido x", "arp -n", "tc qdisc show"));
  EXPECT_EQ(fake.count("nft list set inet zovadido x"), 3u);
}

}  // namespace
}  // namespace zz::host
