// The packaged example behaves as the same script under the plain interpreter.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

// SAMPLE among args stands for the path of the sample file, which is put in when the test runs;
// input is fed to standard input.
struct ExampleCase {
  const char *name;
  std::vector<std::string> args;
  std::string input;
};

std::ostream &operator<<(std::ostream &os, const ExampleCase &c) { return os << c.name; }

class Example : public ::testing::TestWithParam<ExampleCase> {};

// The expected values come from running the script itself, so a change to the script's output
// needs no change here.
TEST_P(Example, MatchesThePlainInterpreter) {
  const ExampleCase &c = GetParam();
  std::string sample = SOURCE_DIR "/examples/wordfreq/sample.txt";
  Command packaged{EXAMPLE_APP_DIR "/wordfreq", {"wordfreq"}};
  Command plain{PYTHON_EXECUTABLE, {"python", "-I", SOURCE_DIR "/examples/wordfreq/wordfreq.py"}};
  // Both commands get the same arguments and input; only the program and the words before those
  // arguments differ.
  for (Command *command : {&packaged, &plain}) {
    for (const std::string &arg : c.args) command->argv.push_back(arg == "SAMPLE" ? sample : arg);
    command->input = c.input;
  }
  RunResult expected = RunCommand(plain);
  RunResult actual = RunCommand(packaged);
  EXPECT_EQ(actual.status, expected.status);
  EXPECT_EQ(actual.out, expected.out);
  EXPECT_EQ(actual.err, expected.err);
  // Two runs that print nothing would compare equal, so at least one stream must hold something.
  EXPECT_FALSE(actual.out.empty() && actual.err.empty());
}

INSTANTIATE_TEST_SUITE_P(Wordfreq, Example,
                         ::testing::Values(ExampleCase{"Table", {"SAMPLE"}, ""},
                                           ExampleCase{"TopIgnoreCase", {"-n", "3", "-i", "SAMPLE"}, ""},
                                           ExampleCase{"Json", {"--json", "SAMPLE"}, ""},
                                           ExampleCase{"Stdin", {"-"}, "b a b\nc b a\n"},
                                           ExampleCase{"Help", {"--help"}, ""},
                                           ExampleCase{"UsageError", {"--top", "0", "SAMPLE"}, ""},
                                           ExampleCase{"MissingFile", {"no-such-file.txt"}, ""}),
                         [](const auto &p) { return std::string(p.param.name); });

// The comparison above would also pass if both runs were wrong in the same way; this pins status
// and text to fixed values.
TEST(Example, TableOfTheSample) {
  RunResult r = RunCommand(
      {EXAMPLE_APP_DIR "/wordfreq", {"wordfreq", "-n", "2", SOURCE_DIR "/examples/wordfreq/sample.txt"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "the  4\nand  3\n");
}

}  // namespace
