// Exit status and reports for every way the startup module can end.
#include <gtest/gtest.h>
#include <signal.h>

#include "harness.h"

namespace {

// Runs small startup scripts through the launcher and compares exit status, signal and output with
// what each way of ending should give. Endings the script brings about itself come from a table
// and run to completion in one call. The signal tests instead start a child, wait for its first
// line, send the signal and then collect the rest. Some of them take the python command as the
// reference, and the last group sends standard output to a device that accepts no data.
struct StatusCase {
  const char *name;
  const char *startup;  // lib/__startup__.py; nullptr: there is none
  int status;
  const char *out;           // exact standard output
  const char *err_contains;  // nullptr: standard error must be empty
  const char *err_exact = nullptr;
};

std::ostream &operator<<(std::ostream &os, const StatusCase &c) { return os << c.name; }

class Status : public ::testing::TestWithParam<StatusCase> {};

TEST_P(Status, ExitStatusAndReport) {
  const StatusCase &c = GetParam();
  std::string dir = MakeApp(TempDir() + "/app", "app", c.startup ? c.startup : "");
  RunResult r = RunCommand({dir + "/app"});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  // An exact text takes precedence over a fragment, and with neither set standard error must be
  // empty. The rows that exit with a text leave the fragment null and still expect "bye now\n".
  if (c.err_exact) {
    EXPECT_EQ(r.err, c.err_exact);
  } else if (c.err_contains) {
    EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << r.err;
  } else {
    EXPECT_EQ(r.err, "");
  }
  // This is the prefix of the launcher's own refusals. It is checked for every row because a
  // fragment match alone would let such a line pass beside the expected traceback.
  EXPECT_EQ(r.err.find("Fatal error: "), std::string::npos) << r.err;
}

const char kTraceback[] = "Traceback (most recent call last):";

// What run returns has no effect on the status: returning 42 still gives 0. An uncaught exception
// gives 1, KeyboardInterrupt included, while SystemExit gives its integer code, 0 for no code or
// None, and 1 for a text, which goes to standard error. The exit rows are repeated at import time
// because SystemExit can leave the module before run is ever looked up.
INSTANTIATE_TEST_SUITE_P(
    Launcher, Status,
    ::testing::Values(
        StatusCase{"RunReturnsNone", "def run():\n    pass\n", 0, "", nullptr},
        StatusCase{"RunReturnsValue", "def run():\n    return 42\n", 0, "", nullptr},
        StatusCase{"RunPrints", "def run():\n    print('hello from run')\n", 0, "hello from run\n", nullptr},
        StatusCase{"NoStartupModule", nullptr, 1, "", "ModuleNotFoundError: No module named '__startup__'"},
        // run is defined first, so looking it up after a failed import would show.
        StatusCase{"ImportRaises", "def run():\n    print('run was called')\nimport no_such_module\n", 1, "",
                   "ModuleNotFoundError: No module named 'no_such_module'"},
        StatusCase{"NoRun", "x = 1\n", 1, "", "AttributeError"},
        StatusCase{"RunNotCallable", "run = 5\n", 1, "", "TypeError: 'int' object is not callable"},
        StatusCase{"RunNeedsArguments", "def run(a):\n    pass\n", 1, "",
                   "TypeError: run() missing 1 required positional argument: 'a'"},
        StatusCase{"RunRaises", "def run():\n    raise ValueError('boom')\n", 1, "", "ValueError: boom"},
        StatusCase{"RunRaisesTraceback", "def run():\n    raise ValueError('boom')\n", 1, "", kTraceback},
        StatusCase{"KeyboardInterrupt",
                   "def run():\n    try:\n        raise KeyboardInterrupt\n    finally:\n"
                   "        print('finally ran')\n",
                   1, "finally ran\n", "KeyboardInterrupt"},
        StatusCase{"ExitCodeFromRun", "import sys\ndef run():\n    sys.exit(3)\n", 3, "", nullptr},
        StatusCase{"ExitNoCodeFromRun", "def run():\n    raise SystemExit\n", 0, "", nullptr},
        StatusCase{"ExitNoneFromRun", "import sys\ndef run():\n    sys.exit(None)\n", 0, "", nullptr},
        StatusCase{"ExitTextFromRun", "import sys\ndef run():\n    sys.exit('bye now')\n", 1, "", nullptr,
                   "bye now\n"},
        StatusCase{"ExitCodeFromImport", "import sys\nsys.exit(3)\n", 3, "", nullptr},
        StatusCase{"ExitNoCodeFromImport", "raise SystemExit\n", 0, "", nullptr},
        StatusCase{"ExitNoneFromImport", "import sys\nsys.exit(None)\n", 0, "", nullptr},
        StatusCase{"ExitTextFromImport", "import sys\nsys.exit('bye now')\n", 1, "", nullptr, "bye now\n"},
        // Output the application printed before leaving still arrives.
        StatusCase{"ExitAfterOutput", "import sys\ndef run():\n    print('partial')\n    sys.exit(4)\n", 4,
                   "partial\n", nullptr}),
    [](const auto &p) { return std::string(p.param.name); });

// A real interrupt from outside while run sleeps, as Ctrl-C in a console sends it.
TEST(Interrupt, SigintWhileRunSleepsRaisesKeyboardInterrupt) {
  // Standard output is a pipe here, so without the flush "ready" would sit in Python's buffer and
  // the test would wait out the whole sleep. The sleep is finite so that a signal without effect
  // ends in a failed check and not in a hang.
  std::string dir = MakeApp(TempDir() + "/app", "app",
                            "import sys, time\n"
                            "def run():\n"
                            "    try:\n"
                            "        print('ready', flush=True)\n"
                            "        time.sleep(30)\n"
                            "    finally:\n"
                            "        print('finally ran', flush=True)\n");
  Child child = Start({dir + "/app"});
  // Waiting for this line proves that run is inside its try block. A SIGINT sent sooner could
  // arrive before the interpreter has installed its handler and end the process outright.
  ASSERT_EQ(ReadLine(child), "ready\n");
  kill(child.pid, SIGINT);
  RunResult r = Finish(child);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  // ReadLine has already taken "ready\n", so only what was printed after the signal is left.
  EXPECT_EQ(r.out, "finally ran\n");
  EXPECT_NE(r.err.find("KeyboardInterrupt"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(kTraceback), std::string::npos) << r.err;
}

// Signals the interpreter leaves at their default action end the launcher as
// they end the python command running the same code: by that signal, with
// nothing more printed.
struct SignalCase {
  const char *name;
  int signal;
};

std::ostream &operator<<(std::ostream &os, const SignalCase &c) { return os << c.name; }

class EndsAsThePythonCommand : public ::testing::TestWithParam<SignalCase> {};

TEST_P(EndsAsThePythonCommand, SignalWhileRunSleeps) {
  const std::string startup =
      "import time\n"
      "def run():\n"
      "    try:\n"
      "        print('ready', flush=True)\n"
      "        time.sleep(30)\n"
      "    finally:\n"
      "        print('finally ran', flush=True)\n";
  std::string dir = MakeApp(TempDir() + "/app", "app", startup);
  // The launcher calls run by itself, while the command has to be given the call as an extra line.
  // -I and -S keep environment variables, the user's site directory and the site module from
  // influencing the reference run.
  Command python{PYTHON_EXECUTABLE, {"python", "-I", "-S", "-c", startup + "run()\n"}};
  Command launcher{dir + "/app"};
  std::vector<RunResult> results;
  // The order matters to the checks below: results[0] is the python command and results[1] the
  // launcher.
  for (Command *command : {&python, &launcher}) {
    Child child = Start(*command);
    ASSERT_EQ(ReadLine(child), "ready\n");
    kill(child.pid, GetParam().signal);
    results.push_back(Finish(child));
  }
  // The reference is checked against the signal first, since two runs that both ended in some
  // other way would still agree with each other. The default action stops the process without
  // running Python code, so "finally ran" is not printed by either.
  EXPECT_EQ(results[0].signal, GetParam().signal);
  EXPECT_EQ(results[1].signal, results[0].signal);
  EXPECT_EQ(results[1].status, results[0].status);
  EXPECT_EQ(results[1].out, results[0].out);
  EXPECT_EQ(results[1].err, results[0].err);
}

// SIGINT is not among these because the interpreter handles it itself and turns it into
// KeyboardInterrupt.
INSTANTIATE_TEST_SUITE_P(Launcher, EndsAsThePythonCommand,
                         ::testing::Values(SignalCase{"SIGTERM", SIGTERM}, SignalCase{"SIGHUP", SIGHUP},
                                           SignalCase{"SIGUSR1", SIGUSR1}),
                         [](const auto &p) { return std::string(p.param.name); });

// Output that cannot be written is a failure, not a success: output still
// buffered when run() returns fails at finalization (120, as the python
// command gives); output that does not fit the buffers fails while run()
// runs, as the application's exception.
struct FullDeviceCase {
  const char *name;
  const char *startup;
  int status;                // -1: any failure status
  const char *err_contains;  // nullptr: not checked
};

std::ostream &operator<<(std::ostream &os, const FullDeviceCase &c) { return os << c.name; }

class FullDevice : public ::testing::TestWithParam<FullDeviceCase> {};

TEST_P(FullDevice, LostOutputIsAFailure) {
  const FullDeviceCase &c = GetParam();
  std::string dir = MakeApp(TempDir() + "/app", "app", c.startup);
  Command command{dir + "/app"};
  // Opening this device succeeds and each write to it fails with ENOSPC, so the error first
  // appears when Python flushes its buffer.
  command.stdout_path = "/dev/full";
  RunResult r = RunCommand(command);
  EXPECT_EQ(r.signal, 0);
  // A death by signal would also be reported as a nonzero status, -1, but the signal check above
  // has already ruled that out.
  if (c.status < 0) {
    EXPECT_NE(r.status, 0);
  } else {
    EXPECT_EQ(r.status, c.status);
  }
  if (c.err_contains) {
    EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << r.err;
  }
}

// The first row prints 101 bytes with the newline, which stay buffered until finalization. The
// second prints 1,000,001, far more than the buffers hold, so the write fails inside print and the
// error text reaches standard error as an exception.
INSTANTIATE_TEST_SUITE_P(
    Launcher, FullDevice,
    ::testing::Values(FullDeviceCase{"AtFinalization", "def run():\n    print('x' * 100)\n", 120, nullptr},
                      FullDeviceCase{"WhileRunning", "def run():\n    print('x' * 1000000)\n", -1,
                                     "No space left on device"}),
    [](const auto &p) { return std::string(p.param.name); });

}  // namespace
