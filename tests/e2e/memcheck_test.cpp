// The launcher under valgrind's memcheck, along each of its paths: no error
// and no block lost, with suppressions only for the interpreter's own
// allocator (memcheck/interpreter.supp).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>

#include "harness.h"

namespace {

// Runs the launcher under valgrind once for each row of a table, then judges the run by valgrind's
// log as well as by exit status, signal and output. A row can add arguments, an injected fault or
// a very long path, so failing and refused starts are examined along with good ones. The
// application is made at an ordinary path and moved to a long one only afterwards, while the log
// stays outside it where its path is short.
struct MemcheckCase {
  const char *name;
  const char *startup;  // nullptr: there is none
  std::vector<std::string> args;
  std::string fault;   // FAULT_SHIM_FAIL for the preloaded fault shim, or ""
  size_t path_length;  // of the launcher's path; 0 for an ordinary one
  int status;
  int signal;
  std::string out;
};

std::ostream &operator<<(std::ostream &os, const MemcheckCase &c) { return os << c.name; }

class Memcheck : public ::testing::TestWithParam<MemcheckCase> {};

TEST_P(Memcheck, NoErrorAndNothingLost) {
  if (LAUNCHER_SANITIZED) GTEST_SKIP() << "this build is checked by AddressSanitizer instead";
  if (std::string(VALGRIND_EXECUTABLE).empty()) GTEST_SKIP() << "valgrind is not installed";
  const MemcheckCase &c = GetParam();
  std::string root = TempDir();
  std::string dir = MakeApp(root + "/app", "app", c.startup ? c.startup : "",
                            c.fault.empty() ? LAUNCHER_PATH : INTERPOSABLE_LAUNCHER_PATH);
  if (c.path_length) {
    std::string deep = DirectoryForLength(root + "/deep", "app", c.path_length);
    MoveDirectory(dir, deep);
    dir = deep;
  }
  // Started from its directory: a path of PATH_MAX bytes or more is no
  // system call's argument.
  std::string exe = "./app";
  std::string log = root + "/memcheck.log";
  // Only definite and indirect losses count as errors, so blocks still reachable at exit do not.
  // No row expects status 99, so an error in a run that exits normally fails the status check too.
  Command command{VALGRIND_EXECUTABLE,
                  {"valgrind", "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite,indirect",
                   "--errors-for-leak-kinds=definite,indirect", "--num-callers=40", "--error-exitcode=99",
                   "--suppressions=" MEMCHECK_SUPPRESSIONS, "--log-file=" + log, exe}};
  command.argv.insert(command.argv.end(), c.args.begin(), c.args.end());
  if (!c.fault.empty()) {
    // The shim is told which allocation to fail by its size, that of the search-path block. For a
    // directory of n bytes the text takes n + 16 for the archive, 1 for the delimiter and n + 4
    // for lib; the terminator and six spare bytes make 2n + 28, so 108 for n = 40. The canonical
    // path is measured because the launcher uses its real location, with symbolic links resolved.
    size_t n = std::filesystem::canonical(dir).string().size();  // an ordinary path
    std::string fault = c.fault == "raw-malloc" ? "raw-malloc:" + std::to_string(2 * n + 28) : c.fault;
    command.env.push_back("LD_PRELOAD=" FAULT_SHIM_PATH);
    command.env.push_back("FAULT_SHIM_FAIL=" + fault);
  }
  // The limit is inherited by the child, so the row that ends by SIGABRT leaves no core file. It
  // also stays in force for the rest of this test process.
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  command.cwd = dir;
  RunResult r = RunCommand(command);
  std::string report = ReadFile(log);
  ASSERT_NE(report.find("Command: " + exe), std::string::npos) << report;
  EXPECT_NE(report.find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos) << report;
  // Both searches must stop at the same place: a first "definitely lost: 48 bytes" makes the
  // second one return npos and the check fail. A report without a leak summary gives npos twice
  // and passes.
  EXPECT_EQ(report.find("definitely lost: "), report.find("definitely lost: 0 bytes")) << report;
  EXPECT_EQ(r.signal, c.signal) << r.err;
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, c.out) << r.err;
}

std::string Hexes(const std::vector<std::string> &args) {
  std::string hex;
  for (const std::string &a : args) hex += Hex(a) + "\n";
  return hex;
}

const std::vector<std::string> kArgs = {
    "plain", "", "caf\xe9", "\xff\xfe", "h\xc3\xa9llo", std::string(5000, 'a')};

INSTANTIATE_TEST_SUITE_P(
    Launcher, Memcheck,
    ::testing::Values(
        MemcheckCase{"Runs", "import sys\ndef run():\n    print(len(sys.path))\n", {}, "", 0, 0, 0, "2\n"},
        MemcheckCase{
            "Arguments",
            "import os, sys\ndef run():\n    for a in sys.argv[1:]:\n        print(os.fsencode(a).hex())\n",
            kArgs, "", 0, 0, 0, Hexes(kArgs)},
        MemcheckCase{"Traceback", "def run():\n    raise ValueError('x')\n", {}, "", 0, 1, 0, ""},
        MemcheckCase{"NoStartupModule", nullptr, {}, "", 0, 1, 0, ""},
        MemcheckCase{"SystemExit", "import sys\ndef run():\n    sys.exit(3)\n", {}, "", 0, 3, 0, ""},
        MemcheckCase{"ExecutablePathLong", "def run():\n    print('ran')\n", {}, "", 4000, 0, 0, "ran\n"},
        MemcheckCase{"ExecutablePathTooLong", "def run():\n    print('ran')\n", {}, "", 5000, 1, 0, ""},
        MemcheckCase{"SearchPathBlockFails", "def run():\n    print('ran')\n", {}, "raw-malloc", 0, 1, 0, ""},
        MemcheckCase{"StartupModuleNameFails",
                     "def run():\n    print('ran')\n",
                     {},
                     "startup-name",
                     0,
                     -1,
                     SIGABRT,
                     ""}),
    [](const auto &p) { return std::string(p.param.name); });

}  // namespace
