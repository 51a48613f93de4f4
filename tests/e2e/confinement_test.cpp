// Nothing from the environment, the current directory or stray files beside
// the launcher reaches the interpreter.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "harness.h"

namespace {

// Everything a leak could change, printed one fact a line.
const char kFingerprint[] =
    "import sys\n"
    "def run():\n"
    "    print('path', sys.path)\n"
    "    print('executable', sys.executable)\n"
    "    print('prefixes', repr(sys.prefix), repr(sys.exec_prefix), repr(sys.base_prefix),\n"
    "          repr(sys.base_exec_prefix))\n"
    "    print('flags', sys.flags)\n"
    "    print('site', 'site' in sys.modules)\n"
    "    print('stdout', sys.stdout.encoding, sys.stdout.errors)\n"
    "    print('options', sys.warnoptions, sys._xoptions, sys.dont_write_bytecode,\n"
    "          getattr(sys, 'pycache_prefix', None))\n"
    "    print('modules', sorted(m for m in sys.modules if m.startswith('trap')))\n"
    "    import faulthandler, _tracemalloc, os\n"
    "    print('faulthandler', faulthandler.is_enabled(), 'tracing', _tracemalloc.is_tracing())\n"
    "    print('buffering', sys.stdout.line_buffering, sys.stdout.write_through)\n"
    "    print('cpus', os.cpu_count(), 'perf', getattr(sys, 'is_stack_trampoline_active', lambda: None)())\n"
    "    try:\n"
    "        import trapext\n"
    "        print('trapext imported')\n"
    "    except ImportError:\n"
    "        print('trapext missing')\n"
    "    print('assert', end=' ')\n"
    "    try:\n"
    "        assert False\n"
    "        print('stripped')\n"
    "    except AssertionError:\n"
    "        print('kept')\n";

// A folder whose every module announces itself: a hostile PYTHONPATH,
// PYTHONHOME or current directory points here.
std::string MakeTrap(const std::string &dir) {
  MakeDirs(dir + "/encodings");
  MakeDirs(dir + "/lib/python3/encodings");
  const std::string trap = "print('TRAP imported', __name__)\ndef run():\n    print('TRAP run')\n";
  for (const char *file :
       {"/__startup__.py", "/trapmod.py", "/site.py", "/sitecustomize.py", "/usercustomize.py",
        "/encodings/__init__.py", "/lib/python3/encodings/__init__.py", "/os.py"}) {
    WriteFile(dir + file, trap);
  }
  WriteFile(dir + "/startup.py", "print('TRAP startup file')\n");
  // A library that announces itself if loaded, under names an import or the
  // dynamic loader could look for.
  for (const char *file : {"/trapext.so", "/trapext.abi3.so", "/encodings.so"}) {
    std::filesystem::copy_file(TRAP_LIBRARY_PATH, dir + file,
                               std::filesystem::copy_options::overwrite_existing);
  }
  return dir;
}

class Confinement : public ::testing::Test {
 protected:
  void SetUp() override {
    root = TempDir();
    app = MakeApp(root + "/app", "app", kFingerprint);
    trap = MakeTrap(root + "/trap");
    baseline = RunCommand({app + "/app"});
    ASSERT_EQ(baseline.status, 0) << baseline.err;
    ASSERT_EQ(baseline.err, "");
  }
  std::string root, app, trap;
  RunResult baseline;
};

TEST_F(Confinement, SearchPathExecutableAndPrefixes) {
  std::string out = baseline.out;
  EXPECT_NE(out.find("path ['" + app + "/lib/library.zip', '" + app + "/lib']\n"), std::string::npos) << out;
  EXPECT_NE(out.find("executable " + app + "/app\n"), std::string::npos) << out;
  EXPECT_NE(out.find("prefixes '' '' '' ''\n"), std::string::npos) << out;
  EXPECT_NE(out.find("no_site=1"), std::string::npos) << out;
  EXPECT_NE(out.find("ignore_environment=1"), std::string::npos) << out;
  EXPECT_NE(out.find("site False\n"), std::string::npos) << out;
  EXPECT_NE(out.find("modules []\n"), std::string::npos) << out;
}

struct EnvCase {
  const char *name;
  std::vector<std::string> variables;  // "@" stands for the trap folder
};

std::ostream &operator<<(std::ostream &os, const EnvCase &c) { return os << c.name; }

class Environment : public Confinement, public ::testing::WithParamInterface<EnvCase> {};

TEST_P(Environment, ChangesNothingAndPrintsNothing) {
  Command command{app + "/app"};
  for (std::string v : GetParam().variables) {
    for (size_t at = v.find('@'); at != std::string::npos; at = v.find('@', at + trap.size())) {
      v.replace(at, 1, trap);
    }
    command.env.push_back(v);
  }
  RunResult r = RunCommand(command);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, baseline.out);
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, Environment,
    ::testing::Values(
        EnvCase{"PYTHONPATH", {"PYTHONPATH=@"}}, EnvCase{"PYTHONHOME", {"PYTHONHOME=@"}},
        EnvCase{"PYTHONSTARTUP", {"PYTHONSTARTUP=@/startup.py"}},
        EnvCase{"PYTHONINSPECT", {"PYTHONINSPECT=1"}}, EnvCase{"PYTHONVERBOSE", {"PYTHONVERBOSE=2"}},
        EnvCase{"PYTHONDEBUG", {"PYTHONDEBUG=1"}}, EnvCase{"PYTHONOPTIMIZE", {"PYTHONOPTIMIZE=2"}},
        EnvCase{"PYTHONWARNINGS", {"PYTHONWARNINGS=error"}},
        EnvCase{"PYTHONIOENCODING", {"PYTHONIOENCODING=ascii:strict"}},
        EnvCase{"PYTHONUTF8", {"PYTHONUTF8=0"}}, EnvCase{"PYTHONDEVMODE", {"PYTHONDEVMODE=1"}},
        EnvCase{"PYTHONDONTWRITEBYTECODE", {"PYTHONDONTWRITEBYTECODE=1"}},
        EnvCase{"PYTHONPYCACHEPREFIX", {"PYTHONPYCACHEPREFIX=@/cache"}},
        EnvCase{"PYTHONUSERBASE", {"PYTHONUSERBASE=@", "PYTHONNOUSERSITE="}},
        EnvCase{"PYTHONMALLOC", {"PYTHONMALLOC=debug"}}, EnvCase{"PYTHONSAFEPATH", {"PYTHONSAFEPATH="}},
        EnvCase{"PYTHONPLATLIBDIR", {"PYTHONPLATLIBDIR=@"}},
        EnvCase{"PYTHONEXECUTABLE", {"PYTHONEXECUTABLE=@/python"}},
        EnvCase{"All",
                {"PYTHONPATH=@", "PYTHONHOME=@", "PYTHONSTARTUP=@/startup.py", "PYTHONINSPECT=1",
                 "PYTHONVERBOSE=1", "PYTHONCASEOK=1", "PYTHONEXECUTABLE=@/python", "PYTHONFAULTHANDLER=1",
                 "PYTHONTRACEMALLOC=5", "PYTHONHASHSEED=0"}},
        // Every variable the interpreters from 3.8 to 3.13 read, debug and
        // Windows builds' included, each with a value that would show.
        EnvCase{"EveryKnownVariable",
                {"PYTHONHOME=@",
                 "PYTHONPATH=@:@/lib",
                 "PYTHONSAFEPATH=1",
                 "PYTHONPLATLIBDIR=@",
                 "PYTHONSTARTUP=@/startup.py",
                 "PYTHONOPTIMIZE=2",
                 "PYTHONBREAKPOINT=trapmod.run",
                 "PYTHONDEBUG=3",
                 "PYTHONINSPECT=1",
                 "PYTHONUNBUFFERED=1",
                 "PYTHONVERBOSE=3",
                 "PYTHONCASEOK=1",
                 "PYTHONDONTWRITEBYTECODE=1",
                 "PYTHONPYCACHEPREFIX=@/cache",
                 "PYTHONHASHSEED=12345",
                 "PYTHONINTMAXSTRDIGITS=640",
                 "PYTHONIOENCODING=latin-1:backslashreplace",
                 "PYTHONNOUSERSITE=1",
                 "PYTHONUSERBASE=@",
                 "PYTHONEXECUTABLE=@/python",
                 "PYTHONWARNINGS=error",
                 "PYTHONFAULTHANDLER=1",
                 "PYTHONTRACEMALLOC=25",
                 "PYTHONPROFILEIMPORTTIME=1",
                 "PYTHONASYNCIODEBUG=1",
                 "PYTHONMALLOC=debug",
                 "PYTHONMALLOCSTATS=1",
                 "PYTHONLEGACYWINDOWSFSENCODING=1",
                 "PYTHONLEGACYWINDOWSSTDIO=1",
                 "PYTHONCOERCECLOCALE=warn",
                 "PYTHONDEVMODE=1",
                 "PYTHONUTF8=0",
                 "PYTHONWARNDEFAULTENCODING=1",
                 "PYTHONNODEBUGRANGES=1",
                 "PYTHONPERFSUPPORT=1",
                 "PYTHON_PERF_JIT_SUPPORT=1",
                 "PYTHON_CPU_COUNT=1",
                 "PYTHON_FROZEN_MODULES=off",
                 "PYTHON_GIL=0",
                 "PYTHON_HISTORY=@/history",
                 "PYTHON_BASIC_REPL=1",
                 "PYTHON_COLORS=1",
                 "PYTHON_JIT=1",
                 "PYTHON_PRESITE=trapmod",
                 "PYTHONTHREADDEBUG=1",
                 "PYTHONDUMPREFS=1",
                 "PYTHONDUMPREFSFILE=@/refs"}},
        // The dynamic loader's own search path is no import path.
        EnvCase{"LibraryPath", {"LD_LIBRARY_PATH=@"}}),
    [](const auto &p) { return std::string(p.param.name); });

// The current directory is never on the search path, however the launcher is
// started; "./app" from the application's own directory included.
TEST_F(Confinement, CurrentDirectoryIsNeverImported) {
  Command command{trap + "/../app/app"};
  command.cwd = trap;
  RunResult r = RunCommand(command);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("TRAP"), std::string::npos) << r.out;

  MakeTrap(app);  // __startup__.py and friends beside the launcher itself
  Command local{"./app"};
  local.cwd = app;
  r = RunCommand(local);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("TRAP"), std::string::npos) << r.out;
}

// Nor does the loader look there for the interpreter's library: a broken one
// of that name in the current directory must not be picked up.
TEST_F(Confinement, CurrentDirectoryLibraryIsNeverLoaded) {
  WriteFile(trap + "/" PYTHON_SONAME, "not a shared library");
  for (const std::string &launcher : {app + "/app", std::string(LAUNCHER_PATH)}) {
    Command command{launcher};
    command.cwd = trap;
    RunResult r = RunCommand(command);
    EXPECT_EQ(r.err.find("too short"), std::string::npos) << launcher << ": " << r.err;
    EXPECT_NE(r.status, 127) << launcher;
  }
}

TEST_F(Confinement, NoStartupModuleAndOneInTheCurrentDirectory) {
  std::string bare = MakeApp(root + "/bare", "app", "");
  MakeTrap(bare);
  Command command{"./app"};
  command.cwd = bare;
  RunResult r = RunCommand(command);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("No module named '__startup__'"), std::string::npos) << r.err;
}

// Files that steer a stock interpreter's search path are ignored beside the
// launcher.
TEST_F(Confinement, StrayPathFilesBesideTheLauncherChangeNothing) {
  WriteFile(app + "/app._pth", trap + "\nimport trapmod\n");
  WriteFile(app + "/python._pth", trap + "\n");
  WriteFile(app + "/pyvenv.cfg", "home = " + trap + "\ninclude-system-site-packages = true\n");
  WriteFile(app + "/lib/pyvenv.cfg", "home = " + trap + "\n");
  WriteFile(root + "/pyvenv.cfg", "home = " + trap + "\n");
  RunResult r = RunCommand({app + "/app"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, baseline.out);
}

// A named pipe holding `content`, kept open here for writing so that opening
// it never blocks: whatever reads it takes bytes out of it, and FIONREAD tells
// how many are left.
int FilledFifo(const std::string &path, const std::string &content) {
  EXPECT_EQ(mkfifo(path.c_str(), 0644), 0) << path;
  int fd = open(path.c_str(), O_RDWR | O_NONBLOCK);
  EXPECT_GE(fd, 0) << path;
  EXPECT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size()) << path;
  return fd;
}

size_t Unread(int fd) {
  int n = -1;
  ioctl(fd, FIONREAD, &n);
  return (size_t)n;
}

// Not even opened and read, let alone obeyed: the files that steer a stock
// interpreter, beside the launcher and above it, and modules in the current
// directory.
TEST_F(Confinement, NothingBesideTheLauncherOrInTheCurrentDirectoryIsRead) {
  std::string cwd = root + "/cwd";
  MakeDirs(cwd + "/encodings");
  const std::vector<std::pair<std::string, std::string>> files = {
      {app + "/app._pth", trap + "\nimport trapmod\n"},
      {app + "/python._pth", trap + "\n"},
      {app + "/pyvenv.cfg", "home = " + trap + "\n"},
      {app + "/pybuilddir.txt", "../trap\n"},
      {app + "/lib/pyvenv.cfg", "home = " + trap + "\n"},
      {root + "/pyvenv.cfg", "home = " + trap + "\n"},
      {cwd + "/__startup__.py", "print('TRAP')\n"},
      {cwd + "/encodings/__init__.py", "print('TRAP')\n"},
      {cwd + "/os.py", "print('TRAP')\n"}};
  std::vector<int> fds;
  for (const auto &file : files) fds.push_back(FilledFifo(file.first, file.second));
  Command command{app + "/app"};
  command.cwd = cwd;
  RunResult r = RunCommand(command);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, baseline.out);
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(Unread(fds[i]), files[i].second.size()) << files[i].first << " was read";
    close(fds[i]);
  }
}

// The archive comes before lib/ on the search path: a __startup__ in the
// archive is the one imported, whatever lib/ holds (a stale source or
// compiled module); one deeper in the archive is no __startup__ of its own.
struct OrderCase {
  const char *name;
  const char *archiveEntry;  // added to lib/library.zip
  bool compiledInLib;        // lib/'s __startup__ compiled, its source gone
  const char *expected;
};

std::ostream &operator<<(std::ostream &os, const OrderCase &c) { return os << c.name; }

class StartupOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(StartupOrder, TheArchiveComesFirst) {
  const OrderCase &c = GetParam();
  std::string dir = MakeApp(TempDir() + "/app", "app", "def run():\n    print('lib')\n");
  std::string lib = dir + "/lib";
  std::string zip = lib + "/library.zip";
  std::string copy = zip + ".copy";
  std::filesystem::copy_file(zip, copy);  // the base app's archive may be a link
  std::filesystem::remove(zip);
  std::filesystem::rename(copy, zip);
  std::string script =
      "import sys, zipfile, py_compile, os\n"
      "zip, entry, lib, compiled = sys.argv[1:]\n"
      "with zipfile.ZipFile(zip, 'a') as z:\n"
      "    z.writestr(entry, \"def run():\\n    print('archive')\\n\")\n"
      "if compiled == '1':\n"
      "    py_compile.compile(lib + '/__startup__.py', cfile=lib + '/__startup__.pyc')\n"
      "    os.remove(lib + '/__startup__.py')\n";
  RunResult made = RunCommand({PYTHON_EXECUTABLE,
                               {PYTHON_EXECUTABLE, "-I", "-c", script, zip, c.archiveEntry, lib,
                                c.compiledInLib ? "1" : "0"}});
  ASSERT_EQ(made.status, 0) << made.err;
  RunResult r = RunCommand({dir + "/app"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Launcher, StartupOrder,
                         ::testing::Values(OrderCase{"ArchiveOverSource", "__startup__.py", false, "archive\n"},
                                           OrderCase{"ArchiveOverCompiled", "__startup__.py", true, "archive\n"},
                                           OrderCase{"ArchivePackage", "__startup__/__init__.py", true, "archive\n"},
                                           OrderCase{"DeeperInTheArchive", "pkg/__startup__.py", true, "lib\n"}),
                         [](const auto &p) { return std::string(p.param.name); });

}  // namespace
