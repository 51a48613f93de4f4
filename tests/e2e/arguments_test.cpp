// The command line reaches sys.argv byte for byte, argv[0] included.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "harness.h"

namespace {

const char kPrintArgv[] =
    "import os, sys\n"
    "def run():\n"
    "    for arg in sys.argv:\n"
    "        print(os.fsencode(arg).hex())\n";

// A marker, since the real path is known only once the test has made its temporary directory.
const char kPath[] = "<path>";

struct ArgvCase {
  const char *name;
  std::vector<std::string> args;  // after argv[0]
  std::string argv0;              // kPath: the launcher's path
  // A case that leaves this out gets the default environment, while an explicit {} runs with no
  // variables at all.
  std::vector<std::string> env = Command::DefaultEnvironment();
};

// googletest prints a failing case through this, so the name appears instead of raw argument
// bytes.
std::ostream &operator<<(std::ostream &os, const ArgvCase &c) { return os << c.name; }

class Arguments : public ::testing::TestWithParam<ArgvCase> {};

TEST_P(Arguments, ReachSysArgvUnchanged) {
  const ArgvCase &c = GetParam();
  std::string dir = MakeApp(TempDir() + "/app", "app", kPrintArgv);
  Command command{dir + "/app"};
  // Only argv[0] varies here: the file to run stays command.program, even for "not-the-path" or an
  // empty string.
  command.argv.push_back(c.argv0 == kPath ? command.program : c.argv0);
  command.argv.insert(command.argv.end(), c.args.begin(), c.args.end());
  command.env = c.env;
  std::string expected;
  for (const std::string &arg : command.argv) expected += Hex(arg) + "\n";
  RunResult r = RunCommand(command);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected);
}

const std::vector<std::string> kAwkward = {"two words", "",       "\"double\"", "'single'",    "back\\slash",
                                           "-c",        "--help", "tab\there",  "line\nbreak", "*.txt"};
// Characters of two, three and four UTF-8 bytes, then a string of two characters.
const std::vector<std::string> kNonAscii = {"h\xc3\xa9llo", "\xe2\x9c\x93", "\xf0\x9f\x90\x8d",
                                            "\xe6\x97\xa5\xe6\x9c\xac"};
// Not UTF-8 and not anything else in particular: must survive as bytes.
const std::vector<std::string> kInvalid = {"\xff\xfe", "caf\xe9", "\xc3", "\xed\xa0\x80", "ok\x80ok"};

// The kernel's limit for one argument, without its terminating NUL.
size_t MaxArgumentBytes() { return (size_t)sysconf(_SC_PAGESIZE) * 32 - 1; }

// Random byte strings without NUL, of lengths from 1 to max_length, the last
// one exactly max_length; the same ones for the same seed.
std::vector<std::string> RandomArguments(unsigned seed, size_t count, size_t max_length) {
  std::mt19937 random(seed);
  // Zero is left out because a NUL would end the argument early.
  std::uniform_int_distribution<int> byte(1, 255);
  std::uniform_int_distribution<size_t> length(1, max_length);
  std::vector<std::string> args;
  for (size_t i = 0; i < count; ++i) {
    // With count 300 and max_length 64, the string at index 299 gets exactly 64 bytes, so the
    // limit itself is tested in each run.
    std::string arg(i + 1 == count ? max_length : length(random), 'x');
    for (char &c : arg) c = (char)byte(random);
    args.push_back(arg);
  }
  return args;
}

// With 4096-byte pages the longest argument is 4096 * 32 - 1 = 131071 bytes. Six of them stay
// under 800 kB, which matters because the system also limits argv and environment together.
INSTANTIATE_TEST_SUITE_P(
    Fuzz, Arguments,
    ::testing::Values(ArgvCase{"RandomBytesUtf8Locale", RandomArguments(1, 300, 64), kPath},
                      ArgvCase{"RandomBytesCLocale", RandomArguments(2, 300, 64), kPath, {"LC_ALL=C"}},
                      ArgvCase{"RandomBytesNoLocale", RandomArguments(3, 300, 64), kPath, {}},
                      ArgvCase{"LongestUtf8Locale", RandomArguments(4, 6, MaxArgumentBytes()), kPath},
                      ArgvCase{
                          "LongestCLocale", RandomArguments(5, 6, MaxArgumentBytes()), kPath, {"LC_ALL=C"}}),
    [](const auto &p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(Launcher, Arguments,
                         ::testing::Values(ArgvCase{"None", {}, kPath}, ArgvCase{"Awkward", kAwkward, kPath},
                                           ArgvCase{"NonAscii", kNonAscii, kPath},
                                           ArgvCase{"InvalidBytesUtf8Locale", kInvalid, kPath},
                                           ArgvCase{"InvalidBytesCLocale", kInvalid, kPath, {"LC_ALL=C"}},
                                           ArgvCase{"InvalidBytesNoLocale", kInvalid, kPath, {}},
                                           ArgvCase{"NonAsciiCLocale", kNonAscii, kPath, {"LC_ALL=C"}},
                                           ArgvCase{"Argv0DiffersFromPath", {"x"}, "not-the-path"},
                                           ArgvCase{"Argv0Empty", {"x"}, ""},
                                           ArgvCase{"Argv0NonAscii", {}, "\xc3\xa9t\xc3\xa9 \xff"}),
                         [](const auto &p) { return std::string(p.param.name); });

// Under the C locale (env -i) the application still speaks UTF-8, without
// the locale of its children being changed.
TEST(Locale, CLocaleRunsInUtf8WithoutTouchingTheEnvironment) {
  std::string dir =
      MakeApp(TempDir() + "/app", "app",
              "import os, sys\n"
              "def run():\n"
              "    print('h\\u00e9llo \\u2713')\n"
              "    print(sorted(k for k in os.environ if k.startswith('LC_') or k == 'LANG'))\n");
  for (auto env : {std::vector<std::string>{}, std::vector<std::string>{"LC_ALL=C"},
                   std::vector<std::string>{"LANG=POSIX"}}) {
    Command command{dir + "/app"};
    command.env = env;
    RunResult r = RunCommand(command);
    EXPECT_EQ(r.status, 0) << r.err;
    // "LC_ALL=C" is cut at index 6, giving ['LC_ALL']. A coerced locale would add LC_CTYPE to the
    // list and fail the comparison.
    std::string names = env.empty() ? "[]" : "['" + env[0].substr(0, env[0].find('=')) + "']";
    EXPECT_EQ(r.out, "h\xc3\xa9llo \xe2\x9c\x93\n" + names + "\n");
  }
}

}  // namespace
