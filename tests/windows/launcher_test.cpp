// The Windows test build run under Wine: what reaches the interpreter, as the
// stand-in python38.dll records it, what is reported, and the exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "wine.h"

namespace {

template <typename Base>
class UnderWine : public Base {
 protected:
  void SetUp() override {
    std::string why = WineUnusable();
    if (!why.empty()) GTEST_SKIP() << "Wine cannot run here: " << why;
    ASSERT_TRUE(std::filesystem::exists(WINE_PREFIX "/dosdevices/d:"))
        << "no Wine session: run these tests through ctest, which starts it";
  }
};

// The last `count` entries of `all`, or all of them when there are fewer.
std::vector<std::string> Tail(const std::vector<std::string> &all, size_t count) {
  return {all.end() - (ptrdiff_t)std::min(count, all.size()), all.end()};
}

// Every record of a run without arguments and without failures, in order: the
// configuration calls before Py_InitializeFromConfig, each status checked, the
// sys values put right afterwards, the startup module, the four references
// released in reverse order, and nothing left referenced at finalization.
// (D:\Tools\Run, like D:\Tools\App of the table below, is 12 characters.)
class PlainRun : public UnderWine<::testing::Test> {};

TEST_F(PlainRun, RecordsInOrder) {
  const std::string exe = "D:\\Tools\\Run\\app.exe";
  MakeWindowsApp(exe);
  RunResult r = RunWindows(exe);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> expected = {
      Record({"PyMem_RawMalloc", "104"}),
      Record({"PyPreConfig_InitIsolatedConfig"}),
      Record({"Py_PreInitialize"}),
      Record({"preconfig", "configure_locale", "1"}),
      Record({"preconfig", "coerce_c_locale", "0"}),
      Record({"preconfig", "coerce_c_locale_warn", "0"}),
      Record({"preconfig", "utf8_mode", "-1"}),
      Record({"preconfig", "isolated", "1"}),
      Record({"preconfig", "use_environment", "0"}),
      Record({"PyStatus_Exception", "success"}),
      Record({"PyConfig_InitIsolatedConfig"}),
      Record({"PyConfig_SetString", "program_name", "D:\\Tools\\Run\\app.exe"}),
      Record({"PyStatus_Exception", "success"}),
      Record({"PyConfig_SetString", "home", "D:\\Tools\\Run"}),
      Record({"PyStatus_Exception", "success"}),
      Record({"PyConfig_SetString", "executable", "D:\\Tools\\Run\\app.exe"}),
      Record({"PyStatus_Exception", "success"}),
      Record({"PyConfig_SetString", "prefix", ""}),
      Record({"PyStatus_Exception", "success"}),
      Record({"PyConfig_SetString", "exec_prefix", ""}),
      Record({"PyStatus_Exception", "success"}),
      Record({"PyWideStringList_Append", "module_search_paths", "D:\\Tools\\Run\\lib\\library.zip"}),
      Record({"PyStatus_Exception", "success"}),
      Record({"PyWideStringList_Append", "module_search_paths", "D:\\Tools\\Run\\lib"}),
      Record({"PyStatus_Exception", "success"}),
      Record({"PyConfig_SetArgv", "1", "D:\\Tools\\Run\\app.exe"}),
      Record({"PyStatus_Exception", "success"}),
      Record({"Py_InitializeFromConfig"}),
      Record({"config", "isolated", "1"}),
      Record({"config", "use_environment", "0"}),
      Record({"config", "site_import", "0"}),
      Record({"config", "pathconfig_warnings", "0"}),
      Record({"config", "install_signal_handlers", "1"}),
      Record({"config", "configure_c_stdio", "1"}),
      Record({"config", "parse_argv", "0"}),
      Record({"config", "program_name", "D:\\Tools\\Run\\app.exe"}),
      Record({"config", "home", "D:\\Tools\\Run"}),
      Record({"config", "executable", "D:\\Tools\\Run\\app.exe"}),
      Record({"config", "prefix", ""}),
      Record({"config", "exec_prefix", ""}),
      Record({"config", "module_search_paths_set", "1"}),
      Record({"config", "module_search_paths", "D:\\Tools\\Run\\lib\\library.zip", "D:\\Tools\\Run\\lib"}),
      Record({"config", "argv", "D:\\Tools\\Run\\app.exe"}),
      Record({"PyStatus_Exception", "success"}),
      Record({"PyUnicode_FromWideChar", "", "-1"}),
      Record({"PySys_SetObject", "prefix", "''"}),
      Record({"PySys_SetObject", "exec_prefix", "''"}),
      Record({"PySys_SetObject", "base_prefix", "''"}),
      Record({"PySys_SetObject", "base_exec_prefix", "''"}),
      Record({"PyUnicode_FromWideChar", "D:\\Tools\\Run\\app.exe", "-1"}),
      Record({"PySys_SetObject", "executable", "'D:\\Tools\\Run\\app.exe'"}),
      Record({"PySys_SetObject", "_base_executable", "'D:\\Tools\\Run\\app.exe'"}),
      Record({"PyConfig_Clear"}),
      Record({"PyUnicode_FromString", "__startup__"}),
      Record({"PyImport_Import", "'__startup__'"}),
      Record({"PyObject_GetAttrString", "<module '__startup__'>", "run"}),
      Record({"PyObject_CallObject", "<function run>", "NULL"}),
      Record({"_Py_Dealloc", "<run() result>"}),
      Record({"_Py_Dealloc", "<function run>"}),
      Record({"_Py_Dealloc", "<module '__startup__'>"}),
      Record({"_Py_Dealloc", "'__startup__'"}),
      Record({"Py_FinalizeEx"}),
  };
  EXPECT_EQ(Records(r.out), expected);
  RemoveWindowsApp(exe);
}

struct LocationCase {
  const char *name;
  std::string exe;
  std::string dir;  // as PathRemoveFileSpecW leaves it
  int block_bytes;  // 4n + 56 for a directory of n UTF-16 units
};

std::ostream &operator<<(std::ostream &os, const LocationCase &c) { return os << c.name; }

class Location : public UnderWine<::testing::TestWithParam<LocationCase>> {};

TEST_P(Location, ConfigurationFollowsTheExecutable) {
  const LocationCase &c = GetParam();
  MakeWindowsApp(c.exe);
  RunResult r = RunWindows(c.exe, {"x"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(RecordsOf(r.out, "PyMem_RawMalloc"),
            std::vector<std::string>{Record({"PyMem_RawMalloc", std::to_string(c.block_bytes)})});
  EXPECT_EQ(
      RecordsOf(r.out, "PyConfig_SetString"),
      (std::vector<std::string>{
          Record({"PyConfig_SetString", "program_name", c.exe}),
          Record({"PyConfig_SetString", "home", c.dir}), Record({"PyConfig_SetString", "executable", c.exe}),
          Record({"PyConfig_SetString", "prefix", ""}), Record({"PyConfig_SetString", "exec_prefix", ""})}));
  EXPECT_EQ(RecordsOf(r.out, "PyWideStringList_Append"),
            (std::vector<std::string>{
                Record({"PyWideStringList_Append", "module_search_paths", c.dir + "\\lib\\library.zip"}),
                Record({"PyWideStringList_Append", "module_search_paths", c.dir + "\\lib"})}));
  // Exactly the two entries, from the start: no directory of start-up
  // modules is searched on Windows.
  EXPECT_EQ(RecordsOf(r.out, "PyWideStringList_Insert"), std::vector<std::string>{});
  EXPECT_EQ(RecordsOf(r.out, "PySequence_DelItem"), std::vector<std::string>{});
  // argv[0] as Wine's start-up gives it, which is the path it was started by.
  EXPECT_EQ(RecordsOf(r.out, "PyConfig_SetArgv"),
            std::vector<std::string>{Record({"PyConfig_SetArgv", "2", c.exe, "x"})});
  std::vector<std::string> sys = RecordsOf(r.out, "PySys_SetObject");
  EXPECT_EQ(Tail(sys, 2),
            (std::vector<std::string>{Record({"PySys_SetObject", "executable", "'" + c.exe + "'"}),
                                      Record({"PySys_SetObject", "_base_executable", "'" + c.exe + "'"})}));
  EXPECT_EQ(Tail(Records(r.out), 1), std::vector<std::string>{"Py_FinalizeEx"});
  RemoveWindowsApp(c.exe);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, Location,
    ::testing::Values(LocationCase{"ToolsApp", "D:\\Tools\\App\\app.exe", "D:\\Tools\\App", 104},
                      // The root keeps its backslash and the launcher adds its own.
                      LocationCase{"DriveRoot", "C:\\app.exe", "C:\\", 68},
                      // 13 units: the non-BMP character takes two.
                      LocationCase{"NonAsciiAndSpaces",
                                   "D:\\\xc3\x9cn\xc3\xaf \xf0\x9d\x84\x9e dir\\my app.exe",
                                   "D:\\\xc3\x9cn\xc3\xaf \xf0\x9d\x84\x9e dir", 108}),
    [](const auto &p) { return std::string(p.param.name); });

// An executable path of `length` characters on D:, its directory in two
// components of which the second takes up the rest.
std::string PathOfLength(size_t length) {
  std::string first = "len" + std::to_string(length);
  first.resize(120, 'x');
  return "D:\\" + first + "\\" + std::string(length - 3 - 120 - 1 - 8, 'y') + "\\app.exe";
}

struct LengthCase {
  const char *name;
  size_t length;
  bool fits;
};

std::ostream &operator<<(std::ostream &os, const LengthCase &c) { return os << c.name; }

class PathLength : public UnderWine<::testing::TestWithParam<LengthCase>> {};

// 256 characters fit the buffer of 257; anything longer comes back cut (under
// Wine not even NUL-terminated) and is refused before the interpreter is
// touched: of it only Py_IsInitialized, by the reporter, and Py_FinalizeEx.
TEST_P(PathLength, LongestPathRunsLongerIsRefused) {
  const LengthCase &c = GetParam();
  std::string exe = PathOfLength(c.length);
  ASSERT_EQ(exe.size(), c.length);
  MakeWindowsApp(exe);
  RunResult r = RunWindows(exe);
  if (c.fits) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string dir = exe.substr(0, exe.size() - 8);
    EXPECT_EQ(RecordsOf(r.out, "PyMem_RawMalloc"),
              std::vector<std::string>{Record({"PyMem_RawMalloc", std::to_string(4 * dir.size() + 56)})});
    EXPECT_EQ(RecordsOf(r.out, "PyConfig_SetString")[0], Record({"PyConfig_SetString", "program_name", exe}));
  } else {
    EXPECT_EQ(r.status, 1);
    // The runtime's standard error is in text mode: the line ends in CR LF.
    EXPECT_EQ(r.err, "Fatal error: Unable to get executable name!\r\n");
    EXPECT_EQ(Records(r.out), (std::vector<std::string>{"Py_IsInitialized\t0", "Py_FinalizeEx"}));
  }
  RemoveWindowsApp(exe);
}

INSTANTIATE_TEST_SUITE_P(Windows, PathLength,
                         ::testing::Values(LengthCase{"Fits256", 256, true},
                                           // Cut inside the file name: the directory would still be right.
                                           LengthCase{"CutByOne257", 257, false},
                                           // Cut inside the directory: it would name another one.
                                           LengthCase{"CutInDirectory300", 300, false}),
                         [](const auto &p) { return std::string(p.param.name); });

struct ArgumentsCase {
  const char *name;
  std::vector<std::string> args;
  std::vector<std::string> recorded;  // as the stand-in writes them: control characters escaped
};

std::ostream &operator<<(std::ostream &os, const ArgumentsCase &c) { return os << c.name; }

class Arguments : public UnderWine<::testing::TestWithParam<ArgumentsCase>> {};

// The runtime's wide start-up splits the command line Wine builds from these
// and the launcher passes the UTF-16 strings on untouched, argv[0] included.
TEST_P(Arguments, ReachTheInterpreterUnchanged) {
  const ArgumentsCase &c = GetParam();
  std::string exe = std::string("D:\\Args") + c.name + "\\app.exe";
  MakeWindowsApp(exe);
  RunResult r = RunWindows(exe, c.args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> fields{"PyConfig_SetArgv", std::to_string(c.args.size() + 1), exe};
  fields.insert(fields.end(), c.recorded.begin(), c.recorded.end());
  EXPECT_EQ(RecordsOf(r.out, "PyConfig_SetArgv"), std::vector<std::string>{Record(fields)});
  fields.erase(fields.begin(), fields.begin() + 2);
  fields.insert(fields.begin(), {"config", "argv"});
  std::vector<std::string> config = RecordsOf(r.out, "config");
  EXPECT_NE(std::find(config.begin(), config.end(), Record(fields)), config.end()) << r.out;
  RemoveWindowsApp(exe);
}

const std::vector<std::string> kAwkward = {"with space", "",           "\"quoted\"",
                                           "a\"b",       "trailing\\", "\\\\server"};
const std::vector<std::string> kNonAscii = {"\xc3\xa9t\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
                                            "\xf0\x9d\x84\x9e", "mixed \xc3\xa9 \xf0\x9f\x98\x80 end"};
const std::vector<std::string> kWildcards = {"*.exe", "lib\\*", "?"};

INSTANTIATE_TEST_SUITE_P(Windows, Arguments,
                         ::testing::Values(ArgumentsCase{"SpacesEmptyQuotes", kAwkward, kAwkward},
                                           ArgumentsCase{"NonAsciiNonBmp", kNonAscii, kNonAscii},
                                           // app.exe in the current directory would match the first.
                                           ArgumentsCase{"NoWildcardExpansion", kWildcards, kWildcards},
                                           ArgumentsCase{"ControlCharacters",
                                                         {"tab\there", "new\nline"},
                                                         {"tab\\u0009here", "new\\u000aline"}}),
                         [](const auto &p) { return std::string(p.param.name); });

struct FailureCase {
  const char *name;
  const char *config;  // fakepython.cfg
  int status;
  std::string err;
  std::vector<std::string> last_calls;  // the calls that end the run
  bool whole = false;                   // ... and there were no others
};

std::ostream &operator<<(std::ostream &os, const FailureCase &c) { return os << c.name; }

class Failure : public UnderWine<::testing::TestWithParam<FailureCase>> {};

TEST_P(Failure, ReportAndStatus) {
  const FailureCase &c = GetParam();
  std::string exe = std::string("D:\\Fail") + c.name + "\\app.exe";
  MakeWindowsApp(exe, c.config);
  RunResult r = RunWindows(exe);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  std::vector<std::string> calls = Calls(r.out);
  if (c.whole) {
    EXPECT_EQ(calls, c.last_calls);
  } else {
    EXPECT_EQ(Tail(calls, c.last_calls.size()), c.last_calls);
  }
  RemoveWindowsApp(exe);
}

std::string Traceback(const std::string &exception) {
  return "Traceback (most recent call last):\n  (fakepython)\n" + exception + "\n";
}

const char kStillName[] = "still referenced: '__startup__'";
const char kStillModule[] = "still referenced: <module '__startup__'>";
const char kStillRun[] = "still referenced: <function run>";

INSTANTIATE_TEST_SUITE_P(
    Windows, Failure,
    ::testing::Values(
        // D:\FailAllocation is 17 characters: a block of 124 bytes.
        FailureCase{"Allocation",
                    "fail PyMem_RawMalloc\n",
                    1,
                    "Fatal error: Out of memory creating sys.path!\r\n",
                    {"PyMem_RawMalloc\t124", "Py_IsInitialized\t0", "Py_FinalizeEx"},
                    true},
        // A refused configuration ends inside the interpreter, as Py_Initialize
        // would: the fatal error reported, status 1.
        FailureCase{"InterpreterRefuses",
                    "fail Py_InitializeFromConfig\n",
                    1,
                    "Fatal Python error: Py_InitializeFromConfig: refused by fakepython.cfg\n",
                    {"Py_InitializeFromConfig",
                     "Py_ExitStatusException\tPy_InitializeFromConfig\trefused by fakepython.cfg\t0"}},
        // A start-up that asks to end the process ends it with its code, silently.
        FailureCase{"InterpreterExits",
                    "systemexit Py_InitializeFromConfig 5\n",
                    5,
                    "",
                    {"Py_InitializeFromConfig", "Py_ExitStatusException\tNULL\tNULL\t5"}},
        // The interpreter refuses a search-path entry as it refuses any setting.
        FailureCase{"SearchPathEntry",
                    "fail PyWideStringList_Append\n",
                    1,
                    "Fatal Python error: PyWideStringList_Append: refused by fakepython.cfg\n",
                    {"PyWideStringList_Append\tmodule_search_paths\tD:\\FailSearchPathEntry\\lib\\library.zip",
                     "Py_ExitStatusException\tPyWideStringList_Append\trefused by fakepython.cfg\t0"}},
        FailureCase{"SysValue",
                    "fail PySys_SetObject\n",
                    1,
                    Traceback("MemoryError"),
                    {"PySys_SetObject\tprefix\t''", "PyErr_Print\tMemoryError", "PyConfig_Clear",
                     "Py_FinalizeEx\tstill referenced: ''"}},
        // With the interpreter running the reporter prints the pending
        // exception and ends the process through Py_FatalError, which aborts:
        // status 3 from the stand-in's C runtime (see fakepython.cpp).
        FailureCase{
            "NameString",
            "fail PyUnicode_FromString\n",
            3,
            Traceback("MemoryError") + "Fatal Python error: Cannot create string for startup module name!\n",
            {"PyUnicode_FromString\t__startup__", "Py_IsInitialized\t1", "PyErr_Print\tMemoryError",
             "Py_FatalError\tCannot create string for startup module name!"}},
        // On the failure paths nothing is released before finalization.
        FailureCase{"Import",
                    "fail PyImport_Import\n",
                    1,
                    Traceback("ModuleNotFoundError: No module named '__startup__'"),
                    {"PyImport_Import\t'__startup__'", "PyErr_Print\tModuleNotFoundError",
                     std::string("Py_FinalizeEx\t") + kStillName}},
        FailureCase{"Attribute",
                    "fail PyObject_GetAttrString\n",
                    1,
                    Traceback("AttributeError: <module '__startup__'> has no attribute 'run'"),
                    {"PyObject_GetAttrString\t<module '__startup__'>\trun", "PyErr_Print\tAttributeError",
                     std::string("Py_FinalizeEx\t") + kStillName + "\t" + kStillModule}},
        FailureCase{"Call",
                    "fail PyObject_CallObject\n",
                    1,
                    Traceback("RuntimeError: raised by <function run>"),
                    {"PyObject_CallObject\t<function run>\tNULL", "PyErr_Print\tRuntimeError",
                     std::string("Py_FinalizeEx\t") + kStillName + "\t" + kStillModule + "\t" + kStillRun}},
        // SystemExit ends the process inside PyErr_Print: nothing of the
        // launcher's runs after it, and the status is the exception's.
        FailureCase{"SystemExitFromRun",
                    "systemexit PyObject_CallObject 3\n",
                    3,
                    "",
                    {"PyObject_CallObject\t<function run>\tNULL", "PyErr_Print\tSystemExit"}},
        FailureCase{"SystemExitFromAttribute",
                    "systemexit PyObject_GetAttrString 4\n",
                    4,
                    "",
                    {"PyObject_GetAttrString\t<module '__startup__'>\trun", "PyErr_Print\tSystemExit"}},
        FailureCase{"SystemExitZeroFromImport",
                    "systemexit PyImport_Import 0\n",
                    0,
                    "",
                    {"PyImport_Import\t'__startup__'", "PyErr_Print\tSystemExit"}},
        // Output that cannot be written at finalization fails the run.
        FailureCase{"Finalization",
                    "fail Py_FinalizeEx\n",
                    120,
                    "",
                    {"_Py_Dealloc\t'__startup__'", "Py_FinalizeEx"}}),
    [](const auto &p) { return std::string(p.param.name); });

class MissingInterpreter : public UnderWine<::testing::Test> {};

// python38.dll is a load-time import: without it the loader does not start the
// process, so none of the launcher's reporting happens.
TEST_F(MissingInterpreter, ProcessDoesNotStart) {
  const std::string exe = "D:\\NoInterpreter\\app.exe";
  MakeWindowsApp(exe, "", false);
  RunResult r = RunWindows(exe);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find("Fatal error"), std::string::npos) << r.err;
  RemoveWindowsApp(exe);
}

}  // namespace
