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
  std::string cwd;          // empty: the test's current directory; of any length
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
// The launcher is the build's own unless named: INTERPOSABLE_LAUNCHER_PATH is
// one whose calls into the interpreter a preloaded library can interpose on
// (the same launcher on the shared libpython, where the build's links it
// statically).
std::string MakeApp(const std::string &parent, const std::string &name, const std::string &startup,
                    const std::string &launcher = LAUNCHER_PATH);

void WriteFile(const std::string &path, const std::string &content);
std::string ReadFile(const std::string &path);
void MakeDirs(const std::string &path);
std::string Hex(const std::string &bytes);

// Paths of any length. No system call takes a path of PATH_MAX bytes or more,
// so these go down one component at a time, each relative to the directory
// above it.
//
// A descriptor (close-on-exec) of the directory `path`, made first if
// `make`; -1 if it cannot be had.
int OpenDirectory(const std::string &path, bool make);
// A directory below `parent` whose path, with "/" and `name` after it, is
// `length` bytes: components of 100 bytes, the last one shorter.
std::string DirectoryForLength(const std::string &parent, const std::string &name, size_t length);
// Moves the directory `from` (of an ordinary length) to `to`, making the
// directories above `to` as needed.
void MoveDirectory(const std::string &from, const std::string &to);

#endif
