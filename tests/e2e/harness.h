// Real application directories in a temporary folder, the real launcher run
// as a child process, and what it printed and returned.
#ifndef TESTS_E2E_HARNESS_H
#define TESTS_E2E_HARNESS_H

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

struct RunResult {
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;   // the signal that ended it, or 0
  std::string out;
  std::string err;
};

struct Command {
  Command(std::string program_, std::vector<std::string> argv_ = {})
      : program(std::move(program_)), argv(std::move(argv_)) {}
  std::string program;            // path given to execve
  std::vector<std::string> argv;  // empty: argv is just {program}
  // Environment of the child; by default a small, clean one.
  std::vector<std::string> env = DefaultEnvironment();
  std::string cwd;          // empty: the test's current directory
  std::string input;        // written to the child's stdin
  std::string stdout_path;  // if set, stdout goes to this file instead of a pipe

  static std::vector<std::string> DefaultEnvironment();
};

RunResult RunCommand(const Command &command);

// A child that is still running, for tests that signal it.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};
Child Start(const Command &command);
std::string ReadLine(Child &child);  // one line of stdout, waiting for it
RunResult Finish(Child &child);      // the rest of the output and the status

// A fresh, empty directory below the test temporary folder; removed at exit.
std::string TempDir();

// An application directory: the launcher under `name` and the base archive,
// with `startup` (if not empty) as lib/__startup__.py.
std::string MakeApp(const std::string &parent, const std::string &name, const std::string &startup);

void WriteFile(const std::string &path, const std::string &content);
std::string ReadFile(const std::string &path);
void MakeDirs(const std::string &path);
std::string Hex(const std::string &bytes);

#endif
