// Faults injected for real: no /proc, the launcher's own interpreter calls
// failing, a damaged or missing standard library, output that cannot be
// written, and many starts at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include "harness.h"

namespace fs = std::filesystem;

namespace {

const char kRan[] = "def run():\n    print('ran')\n";

// Py_FatalError ends the process with abort(); no test wants a core file.
void NoCoreDumps() {
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

// Lines of the fault shim's log: the faults it injected and every start of
// the interpreter that it passed on.
struct ShimCase {
  const char *name;
  // FAULT_SHIM_FAIL; "%" stands for the size of the search-path block, in
  // bytes, of the application's directory.
  std::string fail;
  int size_offset;  // added to that size
  std::string log;
  int status;
  int signal;
  std::string out;
  std::vector<std::string> err_in_order;  // each found after the one before
  const char *err_exact = nullptr;
};

std::ostream &operator<<(std::ostream &os, const ShimCase &c) { return os << c.name; }

class InjectedFault : public ::testing::TestWithParam<ShimCase> {};

TEST_P(InjectedFault, IsReportedAsItShouldBe) {
  const ShimCase &c = GetParam();
  std::string root = TempDir();
  std::string dir = MakeApp(root + "/app", "app", kRan, INTERPOSABLE_LAUNCHER_PATH);
  std::string log = root + "/shim.log";
  WriteFile(log, "");
  std::string fail = c.fail;
  size_t at = fail.find('%');
  if (at != std::string::npos) {
    // The block holds 2n + 28 characters of one byte for a directory of n,
    // the directory as the kernel reports it.
    size_t n = fs::canonical(dir).string().size();
    fail.replace(at, 1, std::to_string(2 * n + 28 + c.size_offset));
  }
  Command command{dir + "/app"};
  command.env.push_back("LD_PRELOAD=" FAULT_SHIM_PATH);
  command.env.push_back("FAULT_SHIM_FAIL=" + fail);
  command.env.push_back("FAULT_SHIM_LOG=" + log);
  NoCoreDumps();
  RunResult r = RunCommand(command);
  EXPECT_EQ(ReadFile(log), c.log);
  EXPECT_EQ(r.signal, c.signal);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  if (c.err_exact) {
    EXPECT_EQ(r.err, c.err_exact);
  } else {
    // The launcher's own line is for failures before the interpreter runs.
    EXPECT_EQ(r.err.find("Fatal error: "), std::string::npos) << r.err;
  }
  size_t from = 0;
  for (const std::string &part : c.err_in_order) {
    size_t found = r.err.find(part, from);
    ASSERT_NE(found, std::string::npos) << "no '" << part << "' after offset " << from << " in:\n" << r.err;
    from = found + part.size();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shim, InjectedFault,
    ::testing::Values(
        // The shim alone changes nothing, and sees the interpreter start.
        ShimCase{"NoFault", "", 0, "pre-initialize\ninitialize\n", 0, 0, "ran\n", {}, ""},
        // A block of any other size is not the launcher's: the launcher asks
        // for exactly 2n + 28 bytes, or this fault would have been injected.
        ShimCase{"OtherBlockSize", "raw-malloc:%", 1, "pre-initialize\ninitialize\n", 0, 0, "ran\n", {}, ""},
        ShimCase{"SearchPathBlock",
                 "raw-malloc:%",
                 0,
                 "fault raw-malloc\n",
                 1,
                 0,
                 "",
                 {},
                 "Fatal error: Out of memory creating sys.path!\n"},
        // The pending MemoryError first, then the interpreter's fatal error
        // with the launcher's message, and the abort that ends it.
        ShimCase{
            "StartupModuleName",
            "startup-name",
            0,
            "pre-initialize\ninitialize\nfault startup-name\n",
            -1,
            SIGABRT,
            "",
            {"MemoryError\n", "Fatal Python error: ", "Cannot create string for startup module name!\n"}}),
    [](const auto &p) { return std::string(p.param.name); });

// Without /proc the launcher cannot know where it is, and says so.
TEST(InjectedFault, NoProcFileSystem) {
  if (LAUNCHER_SANITIZED) GTEST_SKIP() << "the sanitizer runtime itself needs /proc";
  std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C.UTF-8"};
  Command probe{"/bin/sh",
                {"sh", "-c", "unshare -m sh -c 'mount -t tmpfs none /proc && test ! -e /proc/self/exe'"}};
  probe.env = env;
  RunResult p = RunCommand(probe);
  if (p.status != 0) {
    GTEST_SKIP() << "no private mount namespace with a tmpfs over /proc here (needs root and unshare -m): "
                 << p.err;
  }
  std::string dir = MakeApp(TempDir() + "/app", "app", kRan);
  Command command{
      "/bin/sh",
      {"sh", "-c", "exec unshare -m sh -c 'mount -t tmpfs none /proc && exec \"$0\"' \"$0\"", dir + "/app"}};
  command.env = env;
  RunResult r = RunCommand(command);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Fatal error: Unable to get executable name!\n");
}

// A damaged or missing lib/library.zip. What the interpreter reads to start
// is files beside the archive, so the interpreter starts whatever the archive
// holds; a module that only the archive has then fails to import, with the
// interpreter's traceback and status 1, not a hang or a crash. With the same
// modules as files in lib/ beside an archive that is no zip at all, the
// application runs from those.
enum class Damage { kMissing, kEmpty, kTruncated, kNotAZip, kDirectory, kBadEntries };

struct LibraryCase {
  const char *name;
  Damage damage;
  bool modules_in_lib;
  bool runs;
};

std::ostream &operator<<(std::ostream &os, const LibraryCase &c) { return os << c.name; }

void RunPython(const std::string &script, const std::string &argument) {
  RunResult r = RunCommand({PYTHON_EXECUTABLE, {"python", "-I", "-c", script, argument}});
  ASSERT_EQ(r.status, 0) << r.err;
}

// Every entry's bytes inverted in place; the archive's directory stays valid.
const char kSpoilEntries[] =
    "import sys, zipfile\n"
    "path = sys.argv[1]\n"
    "data = bytearray(open(path, 'rb').read())\n"
    "for info in zipfile.ZipFile(path).infolist():\n"
    "    o = info.header_offset\n"
    "    start = o + 30 + int.from_bytes(data[o + 26:o + 28], 'little')"
    " + int.from_bytes(data[o + 28:o + 30], 'little')\n"
    "    for i in range(start, start + info.compress_size):\n"
    "        data[i] ^= 0xff\n"
    "open(path, 'wb').write(data)\n";

const char kExtract[] =
    "import os, sys, zipfile\n"
    "zipfile.ZipFile(sys.argv[1]).extractall(os.path.dirname(sys.argv[1]))\n";

class Library : public ::testing::TestWithParam<LibraryCase> {};

// signal is a module of the archive, not one the interpreter reads to start.
const char kRanWithArchiveModule[] = "import signal\n\ndef run():\n    print('ran')\n";

TEST_P(Library, DamageIsReportedOrSurvived) {
  const LibraryCase &c = GetParam();
  std::string dir = MakeApp(TempDir() + "/app", "app", kRanWithArchiveModule);
  std::string zip = dir + "/lib/library.zip";
  if (c.modules_in_lib) RunPython(kExtract, zip);
  std::string bytes = ReadFile(zip);
  switch (c.damage) {
    case Damage::kMissing:
      fs::remove(zip);
      break;
    case Damage::kEmpty:
      WriteFile(zip, "");
      break;
    case Damage::kTruncated:
      WriteFile(zip, bytes.substr(0, bytes.size() / 2));
      break;
    case Damage::kNotAZip:
      WriteFile(zip, "this is not a zip archive\n");
      break;
    case Damage::kDirectory:
      fs::remove(zip);
      MakeDirs(zip);
      break;
    case Damage::kBadEntries:
      RunPython(kSpoilEntries, zip);
      ASSERT_EQ(ReadFile(zip).size(), bytes.size());
      break;
  }
  RunResult r = RunCommand({dir + "/app"});
  EXPECT_EQ(r.signal, 0) << r.err;
  if (c.runs) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ran\n");
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Traceback (most recent call last):"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("signal"), std::string::npos) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, Library,
    ::testing::Values(LibraryCase{"Missing", Damage::kMissing, false, false},
                      LibraryCase{"Empty", Damage::kEmpty, false, false},
                      LibraryCase{"Truncated", Damage::kTruncated, false, false},
                      LibraryCase{"NotAZip", Damage::kNotAZip, false, false},
                      LibraryCase{"Directory", Damage::kDirectory, false, false},
                      LibraryCase{"BadEntries", Damage::kBadEntries, false, false},
                      // The archive comes first on the search path; one it
                      // can read but whose entries are spoilt still fails.
                      LibraryCase{"BadEntriesModulesInLib", Damage::kBadEntries, true, false},
                      LibraryCase{"MissingModulesInLib", Damage::kMissing, true, true},
                      LibraryCase{"EmptyModulesInLib", Damage::kEmpty, true, true},
                      LibraryCase{"TruncatedModulesInLib", Damage::kTruncated, true, true},
                      LibraryCase{"NotAZipModulesInLib", Damage::kNotAZip, true, true}),
    [](const auto &p) { return std::string(p.param.name); });

// Standard streams closed: the launcher ends by itself, with no signal. The
// application's own file opened on the freed descriptor gets only what the
// application writes to it, never what it prints.
struct ClosedCase {
  const char *name;
  const char *redirect;
  const char *startup;
  int status;
  const char *own;  // what the application's file holds, its descriptor included
};

std::ostream &operator<<(std::ostream &os, const ClosedCase &c) { return os << c.name; }

class ClosedStream : public ::testing::TestWithParam<ClosedCase> {};

const char kOwnFile[] =
    "import os, sys\n"
    "def own():\n"
    "    with open(os.path.join(os.path.dirname(sys.executable), 'own.txt'), 'w') as f:\n"
    "        print('printed', flush=True)\n"
    "        print('printed', file=sys.stderr, flush=True)\n"
    "        f.write('own %d\\n' % f.fileno())\n";

TEST_P(ClosedStream, EndsWithoutASignal) {
  const ClosedCase &c = GetParam();
  std::string dir = MakeApp(TempDir() + "/app", "app", std::string(kOwnFile) + c.startup);
  Command command{"/bin/sh", {"sh", "-c", std::string("exec \"$0\" ") + c.redirect, dir + "/app"}};
  RunResult r = RunCommand(command);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(ReadFile(dir + "/own.txt"), c.own);
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, ClosedStream,
    ::testing::Values(ClosedCase{"Stdout", ">&-", "def run():\n    own()\n", 0, "own 1\n"},
                      ClosedCase{"StderrTraceback", "2>&-", "def run():\n    own()\n    raise ValueError\n",
                                 1, "own 2\n"},
                      ClosedCase{"BothExit", ">&- 2>&-",
                                 "import sys\ndef run():\n    own()\n"
                                 "    sys.exit(5)\n",
                                 5, "own 1\n"}),
    [](const auto &p) { return std::string(p.param.name); });

// A reader that stops after the first line, as `| head -1` does.
TEST(Output, PipeClosedEarlyEndsWithoutASignal) {
  std::string dir = MakeApp(TempDir() + "/app", "app",
                            "def run():\n"
                            "    for i in range(1000000):\n"
                            "        print('line', i)\n");
  Child child = Start({dir + "/app"});
  EXPECT_EQ(ReadLine(child), "line 0\n");
  close(child.out);
  child.out = open("/dev/null", O_RDONLY);  // Finish then reads its end at once
  RunResult r = Finish(child);
  EXPECT_EQ(r.signal, 0);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("BrokenPipeError"), std::string::npos) << r.err;
}

// 200 MiB through a pipe, every byte in its place: block i of 1 MiB holds
// (i + j) % 251 at offset j.
TEST(Output, LargeOutputArrivesWhole) {
  const size_t kBlock = 1 << 20, kBlocks = 200;
  std::string dir = MakeApp(TempDir() + "/app", "app",
                            "import sys\n"
                            "def run():\n"
                            "    base = bytes(range(251)) * (2**20 // 251 + 2)\n"
                            "    out = sys.stdout.buffer\n"
                            "    for i in range(200):\n"
                            "        out.write(base[i % 251:i % 251 + 2**20])\n");
  RunResult r = RunCommand({dir + "/app"});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.out.size(), kBlock * kBlocks);
  size_t wrong = 0;
  for (size_t i = 0; i < r.out.size(); ++i) {
    if ((unsigned char)r.out[i] != (i / kBlock + i % kBlock) % 251) ++wrong;
  }
  EXPECT_EQ(wrong, 0u);
}

// The launcher keeps no state between runs: as many starts at once as a busy
// machine may see, each with its own argument, all right.
TEST(Load, TwoHundredConcurrentStarts) {
  const int kStarts = 200;
  std::string dir = MakeApp(TempDir() + "/app", "app",
                            "import sys\n"
                            "def run():\n"
                            "    print(sys.argv[1], len(sys.path), sys.path[0] == sys.executable[:-3] + "
                            "'lib/library.zip')\n");
  std::vector<Child> children;
  for (int i = 0; i < kStarts; ++i) children.push_back(Start({dir + "/app", {"app", std::to_string(i)}}));
  for (int i = 0; i < kStarts; ++i) {
    RunResult r = Finish(children[i]);
    EXPECT_EQ(r.signal, 0) << i;
    EXPECT_EQ(r.status, 0) << i << r.err;
    EXPECT_EQ(r.err, "") << i;
    EXPECT_EQ(r.out, std::to_string(i) + " 2 True\n") << i;
  }
}

}  // namespace
