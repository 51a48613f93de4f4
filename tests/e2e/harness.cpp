/*
 * Runs programs for the tests and captures what they print, and builds the directories they run
 * in. Start forks a child with its streams on pipes, Finish drains them and reaps it, and
 * RunCommand does both in turn; a test may read lines between the two. Finish must follow Start,
 * since it closes the pipes and collects the exit status. Temporary directories share one root,
 * which lasts until the test process exits.
 */
#include "harness.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

std::vector<std::string> Command::DefaultEnvironment() {
  return {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=/nonexistent"};
}

// The pointers borrow the strings' own buffers, so the strings must outlive them unchanged. The
// closing null is what execve needs to find the end.
static std::vector<char *> Pointers(std::vector<std::string> &strings) {
  std::vector<char *> pointers;
  for (auto &s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

Child Start(const Command &command) {
  std::vector<std::string> argv =
      command.argv.empty() ? std::vector<std::string>{command.program} : command.argv;
  std::vector<std::string> env = command.env;
  // Opened before the fork, one component at a time; a failure shows up as the child's status 126.
  int cwd = command.cwd.empty() ? -1 : OpenDirectory(command.cwd, false);
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(in[0], 0);
    if (command.stdout_path.empty()) {
      dup2(out[1], 1);
    } else {
      int fd = open(command.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) _exit(126);
      dup2(fd, 1);
    }
    dup2(err[1], 2);
    // If the child kept in[1], its own standard input would never reach an end.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    if (!command.cwd.empty() && (cwd < 0 || fchdir(cwd) != 0)) _exit(126);
    // Ignored signals stay ignored across execve, so the defaults are restored first.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    auto a = Pointers(argv);
    auto e = Pointers(env);
    execve(command.program.c_str(), a.data(), e.data());
    // _exit skips static destructors, which in the child would delete the temporary root the
    // parent still uses.
    _exit(127);
  }
  if (cwd >= 0) close(cwd);
  // With the parent's copies of the write ends closed, reads can see the end of the output.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Small inputs only: the pipe buffer takes them without blocking.
  if (!command.input.empty() && write(in[1], command.input.data(), command.input.size()) < 0) {
    throw std::runtime_error("write");
  }
  close(in[1]);
  return Child{pid, out[0], err[0]};
}

static bool ReadSome(int fd, std::string &into) {
  char buffer[65536];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  into.append(buffer, (size_t)n);
  return true;
}

// Reads byte by byte so that nothing after the newline is taken from the pipe; Finish collects the
// rest. At the end of output it returns what it has, perhaps nothing.
std::string ReadLine(Child &child) {
  std::string line;
  char c;
  while (read(child.out, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

RunResult Finish(Child &child) {
  RunResult result;
  struct pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0) {
    // The minute is counted anew on each wait, so it limits silence, not the whole run.
    if (poll(fds, 2, 60000) <= 0) {
      kill(child.pid, SIGKILL);  // a hang is a failure, not a stuck suite
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up can arrive with data still in the pipe, so reading goes on until read returns
      // nothing.
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        if (!ReadSome(fds[i].fd, i == 0 ? result.out : result.err)) {
          close(fds[i].fd);
          // poll skips negative descriptors, and the final loop then won't close this one twice.
          fds[i].fd = -1;
          --open_count;
        }
      }
    }
  }
  for (auto &f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int wstatus = 0;
  waitpid(child.pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.signal = WTERMSIG(wstatus);
  }
  return result;
}

RunResult RunCommand(const Command &command) {
  Child child = Start(command);
  return Finish(child);
}

namespace {
struct TempRoot {
  std::string path;
  TempRoot() {
    std::string base = fs::temp_directory_path().string() + "/launcher-e2e-XXXXXX";
    std::vector<char> templ(base.begin(), base.end());
    // mkdtemp writes the chosen name over the X's, so it needs a writable, zero-terminated buffer.
    templ.push_back(0);
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = templ.data();
  }
  ~TempRoot() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};
}  // namespace

std::string TempDir() {
  static TempRoot root;
  static int counter = 0;
  std::string dir = root.path + "/t" + std::to_string(++counter);
  fs::create_directories(dir);
  return dir;
}

// The application lands directly in parent, not in a subdirectory called name. An empty startup
// leaves the copied lib as it is.
std::string MakeApp(const std::string &parent, const std::string &name, const std::string &startup,
                    const std::string &launcher) {
  std::string dir = parent;
  fs::create_directories(dir + "/lib");
  fs::copy(BASE_APP_DIR "/lib", dir + "/lib",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fs::copy_file(launcher, dir + "/" + name, fs::copy_options::overwrite_existing);
  if (!startup.empty()) WriteFile(dir + "/lib/__startup__.py", startup);
  return dir;
}

void WriteFile(const std::string &path, const std::string &content) {
  std::ofstream f(path, std::ios::binary);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void MakeDirs(const std::string &path) { fs::create_directories(path); }

std::string Hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// Walks the path by single names relative to the last descriptor, so its total length may exceed
// what one system call accepts. Returns a descriptor the caller must close, or -1.
int OpenDirectory(const std::string &path, bool make) {
  bool absolute = !path.empty() && path[0] == '/';
  int fd = open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t start = 0;
  while (fd >= 0) {
    while (start < path.size() && path[start] == '/') ++start;
    if (start >= path.size()) break;
    size_t end = std::min(path.find('/', start), path.size());
    std::string name = path.substr(start, end - start);
    if (make && mkdirat(fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
      close(fd);
      throw std::runtime_error("cannot make a directory of " + std::to_string(end) + " bytes");
    }
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
    start = end;
  }
  return fd;
}

void MoveDirectory(const std::string &from, const std::string &to) {
  size_t slash = to.rfind('/');
  // For "/x" the slash is at 0, and the maximum keeps "/" as the parent.
  int fd = OpenDirectory(to.substr(0, std::max<size_t>(slash, 1)), true);
  if (fd < 0 || renameat(AT_FDCWD, from.c_str(), fd, to.c_str() + slash + 1) != 0) {
    throw std::runtime_error("cannot move " + from + " below a path of " + std::to_string(to.size()));
  }
  close(fd);
}

// Makes dir + "/" + name exactly length bytes. With a parent of 10, a name of 3 and length 300,
// want is 296: two x components bring dir to 212, then a slash and 83 y's reach 296.
std::string DirectoryForLength(const std::string &parent, const std::string &name, size_t length) {
  std::string dir = parent;
  size_t want = length - 1 - name.size();
  if (want < dir.size() + 2)
    throw std::runtime_error("parent too long for a path of " + std::to_string(length));
  // Components well within any file system's limit on a name.
  while (want - dir.size() > 102) dir += "/" + std::string(100, 'x');
  return dir + "/" + std::string(want - dir.size() - 1, 'y');
}
