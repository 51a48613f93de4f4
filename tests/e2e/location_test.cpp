// The application's home is wherever the launcher's file really is.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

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
// directory between `root` and the real one, and the first 256 and 257
// characters of the path taken as a directory of their own.
void PlantTraps(const std::string &root, const std::string &exe) {
  std::vector<std::string> dirs;
  size_t last = exe.rfind('/');
  for (size_t slash = root.size(); slash < last; slash = exe.find('/', slash + 1))
    dirs.push_back(exe.substr(0, slash));
  for (size_t cut : {256u, 257u}) {
    if (cut < exe.size()) dirs.push_back(exe.substr(0, cut));
  }
  for (const std::string &dir : dirs) {
    MakeDirs(dir + "/lib");
    std::filesystem::copy_file(BASE_APP_DIR "/lib/library.zip", dir + "/lib/library.zip",
                               std::filesystem::copy_options::overwrite_existing);
    WriteFile(dir + "/lib/__startup__.py", "def run():\n    print('TRAP ran from " + dir + "')\n");
  }
}

// A path the kernel cannot hand over whole is refused: a cut one could name a
// prefix of the real directory, and nothing is imported from one. 256
// characters still fit.
TEST(Location, ExecutablePathLengthLimit) {
  std::string root = TempDir();
  std::string base = root + "/";
  for (size_t total : {255u, 256u, 257u, 300u}) {
    std::string app = base + "d" + std::to_string(total);
    std::string name = "app";
    ASSERT_LT(app.size() + 5, total) << "temporary folder too deep for this test";
    // Components of at most 100 characters, well within any file system's limit.
    size_t want = total - 1 - name.size();
    while (want - app.size() > 102) app += "/" + std::string(100, 'x');
    app += "/" + std::string(want - app.size() - 1, 'y');
    std::string exe = app + "/" + name;
    ASSERT_EQ(exe.size(), total);
    MakeApp(app, name, "def run():\n    print('ran')\n");
    PlantTraps(base + "d" + std::to_string(total), exe);
    RunResult r = RunCommand({exe});
    if (total <= 256) {
      EXPECT_EQ(r.status, 0) << total << r.err;
      EXPECT_EQ(r.out, "ran\n");
    } else {
      EXPECT_EQ(r.status, 1) << total;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Fatal error: Unable to get executable name!\n");
    }
  }
}

}  // namespace
