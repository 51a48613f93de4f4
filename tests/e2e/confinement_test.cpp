// Nothing from the environment, the current directory or stray files beside
// the launcher reaches the interpreter.
#include <gtest/gtest.h>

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
    size_t at = v.find('@');
    if (at != std::string::npos) v.replace(at, 1, trap);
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
                 "PYTHONTRACEMALLOC=5", "PYTHONHASHSEED=0"}}),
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

}  // namespace
