// The application's home is wherever the launcher's file really is.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "harness.h"

namespace {

const char kWhere[] =
    "import os, sys\n"
    "def run():\n"
    "    print(os.fsencode(sys.executable).hex())\n"
    "    for entry in sys.path:\n"
    "        print(os.fsencode(entry).hex())\n"
    "    print(os.fsencode(sys.argv[0]).hex())\n";

std::string Expected(const std::string &dir, const std::string &name, const std::string &argv0) {
  return Hex(dir + "/" + name) + "\n" + Hex(dir + "/lib/library.zip") + "\n" + Hex(dir + "/lib") + "\n" +
         Hex(argv0) + "\n";
}

struct PlaceCase {
  const char *name;
  const char *subdir;
  std::vector<std::string> env = Command::DefaultEnvironment();
};

std::ostream &operator<<(std::ostream &os, const PlaceCase &c) { return os << c.name; }

class Place : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(Place, SearchPathFollowsTheDirectory) {
  std::string dir = MakeApp(TempDir() + "/" + GetParam().subdir, "my app", kWhere);
  Command command{dir + "/my app"};
  command.env = GetParam().env;
  RunResult r = RunCommand(command);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, Expected(dir, "my app", command.program));
}

INSTANTIATE_TEST_SUITE_P(Launcher, Place,
                         ::testing::Values(PlaceCase{"Plain", "app"},
                                           PlaceCase{"SpacesAndNonAscii",
                                                     "dir with spaces/\xc3\xb1"
                                                     "and\xc3\xba \xe2\x9c\x93"},
                                           PlaceCase{"NonAsciiCLocale",
                                                     "\xc3\xb1"
                                                     "and\xc3\xba",
                                                     {"LC_ALL=C"}},
                                           PlaceCase{"NotUtf8", "caf\xe9"}, PlaceCase{"Delimiter", "a:b;c"}),
                         [](const auto &p) { return std::string(p.param.name); });

// A directory whose name holds printf directives and a newline: the launcher
// passes its path on only as data, and reports and tracebacks name it whole.
// Under the sanitizers the symbolizer reads its requests line by line, so it
// cannot name the interpreter's calls inside an executable at such a path and
// the interpreter's own leaks (suppressed by those names) would be reported as
// the launcher's: that build takes the launcher whose interpreter is a library
// of its own, whose frames it names, as for paths of PATH_MAX bytes.
TEST(Location, PrintfDirectivesAndANewline) {
  const char *launcher = LAUNCHER_SANITIZED ? INTERPOSABLE_LAUNCHER_PATH : LAUNCHER_PATH;
  std::string parent = TempDir() + "/we%s%n%x%p\nird";
  std::string dir = MakeApp(parent + "/ok", "app", kWhere, launcher);
  RunResult r = RunCommand({dir + "/app"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, Expected(dir, "app", dir + "/app"));

  // A failed import of __startup__, after one of an extension module whose
  // types the interpreter keeps (built in where the launcher carries the
  // interpreter, absent from the test's standard library elsewhere).
  std::string failing = MakeApp(parent + "/fails", "app",
                                "try:\n    import decimal\nexcept ImportError:\n    pass\nimport no_such_module\n",
                                launcher);
  r = RunCommand({failing + "/app"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("File \"" + failing + "/lib/__startup__.py\", line 5"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ModuleNotFoundError: No module named 'no_such_module'\n"), std::string::npos) << r.err;
}

TEST(Location, DirectoryMovedAfterPackaging) {
  std::string root = TempDir();
  std::string before = MakeApp(root + "/before", "app", kWhere);
  ASSERT_EQ(RunCommand({before + "/app"}).status, 0);
  std::string after = root + "/elsewhere/after";
  MakeDirs(root + "/elsewhere");
  std::filesystem::rename(before, after);
  RunResult r = RunCommand({after + "/app"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Expected(after, "app", after + "/app"));
}

// Started by name through a symbolic link found on PATH: the real file's
// directory is the home, and argv[0] is still what the caller gave.
TEST(Location, SymbolicLinkOnPath) {
  std::string root = TempDir();
  std::string dir = MakeApp(root + "/app", "app", kWhere);
  MakeDirs(root + "/bin");
  std::filesystem::create_symlink(dir + "/app", root + "/bin/tool");
  Command command{"/bin/sh", {"sh", "-c", "exec tool"}};
  command.env = {"PATH=" + root + "/bin:/usr/bin:/bin", "LANG=C.UTF-8"};
  command.cwd = root;
  RunResult r = RunCommand(command);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Expected(dir, "app", "tool"));
}

// A trap application in every directory that a cut of `exe` could name: each
// directory between `root` and the real one, and the first PATH_MAX - 1 and
// PATH_MAX bytes of the path taken as a directory of their own. A deep path
// has dozens of such directories: each trap's archive is a link to the base one.
void PlantTraps(const std::string &root, const std::string &exe) {
  std::vector<std::string> dirs;
  size_t last = exe.rfind('/');
  for (size_t slash = root.size(); slash < last; slash = exe.find('/', slash + 1))
    dirs.push_back(exe.substr(0, slash));
  for (size_t cut : {PATH_MAX - 1, PATH_MAX}) {
    if (cut < exe.size()) dirs.push_back(exe.substr(0, cut));
  }
  for (const std::string &dir : dirs) {
    std::string lib = TempDir() + "/lib";
    MakeDirs(lib);
    std::filesystem::create_symlink(BASE_APP_DIR "/lib/library.zip", lib + "/library.zip");
    WriteFile(lib + "/__startup__.py",
              "def run():\n    print('TRAP ran from " + std::to_string(dir.size()) + " bytes')\n");
    MoveDirectory(lib, dir + "/lib");
  }
}

// The sanitizer build's runtime reads /proc/self/exe before the launcher does
// and says when it cannot: that line is the runtime's, the rest the launcher's.
std::string WithoutSanitizerWarning(const std::string &err) {
  if (!LAUNCHER_SANITIZED) return err;
  std::istringstream in(err);
  std::string line, kept;
  while (std::getline(in, line)) {
    bool runtime =
        line.rfind("==", 0) == 0 && line.find("WARNING: reading executable name failed") != std::string::npos;
    if (!runtime) kept += line + "\n";
  }
  return kept;
}

enum class Outcome {
  Runs,       // as from a short path
  NoLibrary,  // the launcher takes the path, but no file below it can be opened
  Refused,    // the launcher's own refusal
};

struct LengthCase {
  const char *name;
  size_t length;  // of the launcher's path
  Outcome outcome;
};

std::ostream &operator<<(std::ostream &os, const LengthCase &c) { return os << c.name; }

class PathLength : public ::testing::TestWithParam<LengthCase> {};

// The application made in a short path and moved where its launcher's path is
// `length` bytes long, then started there as ./app: no system call takes a
// path of PATH_MAX bytes or more. The kernel hands over /proc/self/exe whole
// up to PATH_MAX - 1 bytes and refuses a longer one; the launcher never runs
// with less than the whole path, and nothing is imported from a prefix of it.
TEST_P(PathLength, WholePathRunsLongerIsRefused) {
  const LengthCase &c = GetParam();
  std::string root = TempDir() + "/d" + std::to_string(c.length);
  // Under the sanitizers, leaks of the interpreter's own are told apart by
  // the interpreter calls they come from, which the symbolizer cannot name in
  // an executable whose path is PATH_MAX long: that build takes the launcher
  // whose interpreter is a library of its own (the same where it links none
  // statically).
  std::string short_dir = MakeApp(TempDir() + "/app", "app", kWhere,
                                  LAUNCHER_SANITIZED ? INTERPOSABLE_LAUNCHER_PATH : LAUNCHER_PATH);
  RunResult before = RunCommand({short_dir + "/app"});
  ASSERT_EQ(before.status, 0) << before.err;
  ASSERT_EQ(before.out, Expected(short_dir, "app", short_dir + "/app"));

  std::string dir = DirectoryForLength(root, "app", c.length);
  std::string exe = dir + "/app";
  ASSERT_EQ(exe.size(), c.length);
  MoveDirectory(short_dir, dir);
  PlantTraps(root, exe);
  Command command{"./app"};
  command.cwd = dir;
  // The loader gives up on libpython when the first place its run path names,
  // the launcher's directory, yields a name too long to open; the library's
  // own directory, searched before the run path, keeps that from hiding what
  // the launcher does.
  command.env.push_back("LD_LIBRARY_PATH=" PYTHON_LIBRARY_DIR);
  RunResult r = RunCommand(command);
  EXPECT_EQ(r.signal, 0);
  switch (c.outcome) {
    case Outcome::Runs:
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, Expected(dir, "app", "./app"));
      break;
    case Outcome::NoLibrary:
      // lib/library.zip is PATH_MAX bytes or more: the interpreter itself
      // cannot start, and says so.
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("Fatal Python error: "), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("Fatal error: Unable to get executable name!"), std::string::npos) << r.err;
      break;
    case Outcome::Refused:
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(WithoutSanitizerWarning(r.err), "Fatal error: Unable to get executable name!\n");
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Launcher, PathLength,
                         ::testing::Values(LengthCase{"Deep300", 300, Outcome::Runs},
                                           LengthCase{"Deep4000", 4000, Outcome::Runs},
                                           // The longest the kernel hands over: the launcher
                                           // takes it, but what lies below it has a longer path.
                                           LengthCase{"LongestWhole", PATH_MAX - 1, Outcome::NoLibrary},
                                           LengthCase{"OneOverPathMax", PATH_MAX, Outcome::Refused},
                                           LengthCase{"Deep5000", 5000, Outcome::Refused}),
                         [](const auto &p) { return std::string(p.param.name); });

}  // namespace
