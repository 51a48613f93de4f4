// The path arithmetic of both forms, on every build.
#include "pathlogic.h"

#include <gtest/gtest.h>
#include <wchar.h>

#include <ostream>
#include <string>

namespace {

struct WindowsCase {
  const char *name;
  const wchar_t *executable;
  const wchar_t *directory;
  const wchar_t *search_path;
  size_t block_bytes;  // UTF-16 units of two bytes each
};

std::ostream &operator<<(std::ostream &os, const WindowsCase &c) { return os << c.name; }

class WindowsForm : public ::testing::TestWithParam<WindowsCase> {};

TEST_P(WindowsForm, DirectorySearchPathAndBlock) {
  const WindowsCase &c = GetParam();
  wchar_t directory[257];
  // RemoveFileSpecWindows shortens the path in place, so it gets a copy. An executable path added
  // to the cases must stay within 256 characters.
  wcscpy(directory, c.executable);
  RemoveFileSpecWindows(directory);
  EXPECT_EQ(std::wstring(directory), c.directory);
  size_t n = wcslen(directory);
  size_t chars = SearchPathBlockChars(n);
  // The unit size is written as 2 because wchar_t has four bytes on Linux, where sizeof would turn
  // the first case's 52 units into 208 bytes instead of 104.
  EXPECT_EQ(chars * 2, c.block_bytes);
  // Eight marker characters follow the block, but only chars is passed as its size, so a short
  // overrun lands in the markers and is noticed.
  std::wstring block(chars + 8, L'#');
  FormatSearchPathWindows(&block[0], chars, directory);
  EXPECT_EQ(std::wstring(block.c_str()), c.search_path);
  // The delimiter comes after the directory and the 16 characters of \lib\library.zip: 12 + 16 =
  // 28 in the first case.
  EXPECT_EQ(block[SearchPathDelimiterOffset(n)], L';');
  EXPECT_EQ(block.substr(chars), std::wstring(8, L'#'));  // nothing past the block
}

// A block is 2n + 28 units for a directory of n, so 4n + 56 bytes: n = 12 gives 104. A drive root
// keeps its backslash (n = 3, 68 bytes), which is why its search path is expected to have a
// doubled one.
INSTANTIATE_TEST_SUITE_P(
    Paths, WindowsForm,
    ::testing::Values(
        WindowsCase{"Tools", L"D:\\Tools\\App\\app.exe", L"D:\\Tools\\App",
                    L"D:\\Tools\\App\\lib\\library.zip;D:\\Tools\\App\\lib", 104},
        WindowsCase{"DriveRoot", L"C:\\app.exe", L"C:\\", L"C:\\\\lib\\library.zip;C:\\\\lib", 68},
        WindowsCase{"Report", L"C:\\Apps\\Report\\report.exe", L"C:\\Apps\\Report",
                    L"C:\\Apps\\Report\\lib\\library.zip;C:\\Apps\\Report\\lib", 4 * 14 + 56},
        WindowsCase{"Unc", L"\\\\server\\share\\app.exe", L"\\\\server\\share",
                    L"\\\\server\\share\\lib\\library.zip;\\\\server\\share\\lib", 4 * 14 + 56},
        WindowsCase{"NonAsciiAndSpace", L"C:\\\u00e9t\u00e9\\a b\\app.exe", L"C:\\\u00e9t\u00e9\\a b",
                    L"C:\\\u00e9t\u00e9\\a b\\lib\\library.zip;C:\\\u00e9t\u00e9\\a b\\lib", 4 * 10 + 56}),
    [](const auto &p) { return std::string(p.param.name); });

struct PosixCase {
  const char *name;
  const char *executable;
  const char *directory;
  const char *search_path;
  size_t block_chars;
};

std::ostream &operator<<(std::ostream &os, const PosixCase &c) { return os << c.name; }

class PosixForm : public ::testing::TestWithParam<PosixCase> {};

TEST_P(PosixForm, DirectorySearchPathAndBlock) {
  const PosixCase &c = GetParam();
  char directory[257];
  strcpy(directory, c.executable);
  RemoveFileSpecPosix(directory);
  EXPECT_STREQ(directory, c.directory);
  size_t n = strlen(directory);
  size_t chars = SearchPathBlockChars(n);
  EXPECT_EQ(chars, c.block_chars);
  std::string block(chars + 8, '#');
  FormatSearchPathPosix(&block[0], chars, directory);
  EXPECT_STREQ(block.c_str(), c.search_path);
  EXPECT_EQ(block[SearchPathDelimiterOffset(n)], ':');
  EXPECT_EQ(block.substr(chars), std::string(8, '#'));
}

// Lengths here are in bytes, so each accented letter counts as two and that directory has 10. In
// the Colon case the first colon is at index 2 but the delimiter is at 4 + 16 = 20, so searching
// for a colon would find the wrong one. The root keeps its slash, hence the double slash.
INSTANTIATE_TEST_SUITE_P(
    Paths, PosixForm,
    ::testing::Values(PosixCase{"Nested", "/opt/tools/app/app", "/opt/tools/app",
                                "/opt/tools/app/lib/library.zip:/opt/tools/app/lib", 2 * 14 + 28},
                      PosixCase{"Root", "/app", "/", "//lib/library.zip://lib", 30},
                      // A colon in a directory name stays; the delimiter is found by position.
                      PosixCase{"Colon", "/a:b/app", "/a:b", "/a:b/lib/library.zip:/a:b/lib", 36},
                      PosixCase{"NonAsciiAndSpace", "/d\xc3\xa9j\xc3\xa0 vu/x", "/d\xc3\xa9j\xc3\xa0 vu",
                                "/d\xc3\xa9j\xc3\xa0 vu/lib/library.zip:/d\xc3\xa9j\xc3\xa0 vu/lib",
                                2 * 10 + 28},
                      // Backslashes are ordinary characters in a POSIX name.
                      PosixCase{"Backslash", "/x\\y/app", "/x\\y", "/x\\y/lib/library.zip:/x\\y/lib", 36}),
    [](const auto &p) { return std::string(p.param.name); });

// The block has room for the text and its terminator with six characters to
// spare, whatever the directory's length.
TEST(SearchPathBlock, ExactFitWithSlack) {
  // The text takes 2n + 21 characters: the directory twice, 16 for /lib/library.zip, one delimiter
  // and 4 for /lib. The terminator and six spare make it 2n + 28, so even an empty directory needs
  // a block of 28.
  for (size_t n : {0u, 1u, 3u, 12u, 255u}) {
    std::string directory(n, 'd');
    std::string block(SearchPathBlockChars(n), '#');
    FormatSearchPathPosix(&block[0], block.size(), directory.c_str());
    EXPECT_EQ(strlen(block.c_str()) + 1 + 6, block.size()) << n;
  }
}

// A block shorter than the text gets as much of it as fits and a terminator,
// and nothing past it, in both forms.
TEST(SearchPathBlock, CutTextIsTerminated) {
  const std::string posix = "/opt/app/lib/library.zip:/opt/app/lib";
  const std::wstring windows = L"C:\\App\\lib\\library.zip;C:\\App\\lib";
  // The whole texts have 37 and 33 characters, so each of these counts cuts both. A count of 1 has
  // room for the terminator alone; 29 keeps 28 characters, which reaches past the delimiter into
  // the second directory, as far as /op and C:\Ap.
  for (size_t count : {1u, 2u, 10u, 29u}) {
    std::string block(count + 4, '#');
    FormatSearchPathPosix(&block[0], count, "/opt/app");
    EXPECT_EQ(std::string(block.c_str()), posix.substr(0, count - 1)) << count;
    EXPECT_EQ(block.substr(count), "####") << count;
    std::wstring wide(count + 4, L'#');
    FormatSearchPathWindows(&wide[0], count, L"C:\\App");
    EXPECT_EQ(std::wstring(wide.c_str()), windows.substr(0, count - 1)) << count;
    EXPECT_EQ(wide.substr(count), L"####") << count;
  }
}

}  // namespace
