#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/exec.h"

namespace zz::test {

// A CommandRunner for unit tests: records every command in order and answers from a script.
// Unscripted commands succeed with empty output.
//
//   FakeRunner runner;
//   runner.on("nft list set inet zovadido allowed_macs", "elements = { ... }")
//         .failExit("tc qdisc del dev eth1 root", 2, "Error: Cannot delete qdisc with handle of zero.\n");
//   ... code under test ...
//   EXPECT_THAT(runner.lines(), ElementsAre("nft -f -", "tc qdisc del dev eth1 root"));
class FakeRunner : public host::CommandRunner {
 public:
  struct Call {
    std::string name;
    std::vector<std::string> args;
    std::chrono::milliseconds timeout;
    std::string input;           // what the command was given on standard input
    bool combineOutput = false;  // standard error asked for inside the output

    // "name arg1 arg2"
    std::string line() const {
      std::string s = name;
      for (const auto& a : args) s += ' ' + a;
      return s;
    }
  };
  // Answers any command; std::nullopt leaves it to the default (success, "").
  using Handler = std::function<std::optional<Result<std::string>>(const Call&)>;

  // Scripted answers for one exact command line. Several answers for the same line are used
  // in the order given; the last one keeps answering.
  FakeRunner& on(const std::string& line, std::string output) {
    return script(line, {Answer::Output, std::move(output), 0});
  }
  // Fails with exactly this error text.
  FakeRunner& fail(const std::string& line, std::string errorText) {
    return script(line, {Answer::Error, std::move(errorText), 0});
  }
  // Fails like a real command that exits with `status`: "name [args]: exit status N (stderr: ...)".
  // Asked for combined output, the stderr text is the output instead.
  FakeRunner& failExit(const std::string& line, int status, std::string stderrText = "") {
    return script(line, {Answer::Exit, std::move(stderrText), status});
  }
  // Consulted for lines without a scripted answer.
  FakeRunner& onAny(Handler handler) {
    std::scoped_lock lock(mu_);
    handler_ = std::move(handler);
    return *this;
  }

  host::RunOutput execute(const std::string& name, const std::vector<std::string>& args,
                          const host::RunOptions& options) override {
    Call call{name, args, options.timeout, options.input, options.combineOutput};
    std::string line = call.line();
    Handler handler;
    {
      std::scoped_lock lock(mu_);
      calls_.push_back(call);
      if (auto it = script_.find(line); it != script_.end()) {
        Answer a = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
        return answer(a, call);
      }
      handler = handler_;
    }
    // Called without the lock so a handler may itself look at the recorded calls.
    host::RunOutput out;
    if (handler)
      if (auto r = handler(call)) {
        if (*r) out.output = std::move(**r);
        else out.status = zz::fail(std::move(r->error()));
      }
    return out;
  }

  std::vector<Call> calls() const {
    std::scoped_lock lock(mu_);
    return calls_;
  }
  // Every recorded command as "name arg1 arg2", in order.
  std::vector<std::string> lines() const {
    std::scoped_lock lock(mu_);
    std::vector<std::string> out;
    out.reserve(calls_.size());
    for (const auto& c : calls_) out.push_back(c.line());
    return out;
  }
  // How often this exact line ran.
  std::size_t count(const std::string& line) const {
    std::scoped_lock lock(mu_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.line() == line;
    return n;
  }
  // Forgets the recorded calls; the script stays.
  void clearCalls() {
    std::scoped_lock lock(mu_);
    calls_.clear();
  }

 private:
  struct Answer {
    enum Kind { Output, Error, Exit } kind;
    std::string text;
    int status;
  };

  FakeRunner& script(const std::string& line, Answer a) {
    std::scoped_lock lock(mu_);
    script_[line].push_back(std::move(a));
    return *this;
  }

  static host::RunOutput answer(const Answer& a, const Call& call) {
    host::RunOutput out;
    switch (a.kind) {
      case Answer::Output:
        out.output = a.text;
        break;
      case Answer::Error:
        out.status = zz::fail(a.text);
        break;
      case Answer::Exit: {
        std::string cause = "exit status " + std::to_string(a.status);
        (call.combineOutput ? out.output : out.errorOutput) = a.text;
        out.status = zz::fail(Error::withCause(host::commandErrorText(call.name, call.args, cause, out.errorOutput),
                                               Error(cause)));
        break;
      }
    }
    return out;
  }

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, std::deque<Answer>> script_;
  Handler handler_;
};

}  // namespace zz::test
