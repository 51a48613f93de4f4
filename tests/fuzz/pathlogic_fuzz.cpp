// libFuzzer target over the pure path logic, both path forms. Each input is a
// form selector, a count selector and an executable path; the path is cut to
// its directory and the search-path block formatted from it, once with the
// block's full size and once cut to a smaller count. Every buffer is a heap
// block of exactly the size the launcher gives it, so AddressSanitizer sees
// any write past it; the contents are checked against the rules the launcher
// relies on.
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <string>

#include "pathlogic.h"

namespace {

const unsigned char kUntouched = 0xA5;

[[noreturn]] void Fail(const char *what) {
  fprintf(stderr, "invariant broken: %s\n", what);
  abort();
}

void Check(bool ok, const char *what) {
  if (!ok) Fail(what);
}

template <typename C>
struct Form;

// path_chars: the executable-path buffer the launcher hands to the cut.
template <>
struct Form<char> {
  static const size_t path_chars = PATH_MAX;
  static const char separator = '/';
  static const char delimiter = ':';
  static constexpr const char *archive = "/lib/library.zip";
  static constexpr const char *lib = "/lib";
  static void Cut(char *path) { RemoveFileSpecPosix(path); }
  static void Format(char *block, size_t count, const char *directory) {
    FormatSearchPathPosix(block, count, directory);
  }
  static bool KeepsDrive(const std::string &) { return false; }
  static bool IsRoot(const std::string &, size_t last) { return last == 0; }
};

template <>
struct Form<wchar_t> {
  static const size_t path_chars = 257;
  static const wchar_t separator = L'\\';
  static const wchar_t delimiter = L';';
  static constexpr const wchar_t *archive = L"\\lib\\library.zip";
  static constexpr const wchar_t *lib = L"\\lib";
  static void Cut(wchar_t *path) { RemoveFileSpecWindows(path); }
  static void Format(wchar_t *block, size_t count, const wchar_t *directory) {
    FormatSearchPathWindows(block, count, directory);
  }
  // "C:" alone is a drive, left as it is; any other name without a separator
  // has no directory part.
  static bool KeepsDrive(const std::wstring &path) { return path.size() == 2 && path[1] == L':'; }
  static bool IsRoot(const std::wstring &path, size_t last) {
    return last == 0 || (last == 2 && path[1] == L':');
  }
};

// What the cut must leave: the path without its last component and the
// separator before it; a root keeps its separator.
template <typename C>
std::basic_string<C> ExpectedDirectory(const std::basic_string<C> &path) {
  size_t last = path.rfind(Form<C>::separator);
  if (last == std::basic_string<C>::npos) return Form<C>::KeepsDrive(path) ? path : std::basic_string<C>();
  return path.substr(0, Form<C>::IsRoot(path, last) ? last + 1 : last);
}

template <typename C>
bool Untouched(const C *from, const C *to) {
  for (const unsigned char *p = (const unsigned char *)from; p < (const unsigned char *)to; ++p) {
    if (*p != kUntouched) return false;
  }
  return true;
}

// Length of the text in a block of `count` characters, or `count` when the
// block holds no terminator.
template <typename C>
size_t TextLength(const C *block, size_t count) {
  size_t n = 0;
  while (n < count && block[n] != 0) ++n;
  return n;
}

template <typename C>
void CheckForm(const std::basic_string<C> &path, size_t count_selector) {
  using String = std::basic_string<C>;

  // The cut, in place, in the launcher's buffer.
  const size_t path_chars = Form<C>::path_chars;
  C *buffer = new C[path_chars];
  memset(buffer, kUntouched, path_chars * sizeof(C));
  memcpy(buffer, path.c_str(), (path.size() + 1) * sizeof(C));
  Form<C>::Cut(buffer);
  Check(Untouched(buffer + path.size() + 1, buffer + path_chars), "cut wrote past the path");
  String directory(buffer);
  delete[] buffer;
  Check(path.compare(0, directory.size(), directory) == 0, "directory is not a prefix of the path");
  Check(directory == ExpectedDirectory(path), "cut removed more or less than the last component");

  // The block, of the size the launcher takes for it.
  size_t n = directory.size();
  size_t chars = SearchPathBlockChars(n);
  C *block = new C[chars];
  memset(block, kUntouched, chars * sizeof(C));
  Form<C>::Format(block, chars, directory.c_str());
  size_t length = TextLength(block, chars);
  Check(length < chars, "block not terminated");
  String first = directory + Form<C>::archive;
  String second = directory + Form<C>::lib;
  Check(String(block) == first + Form<C>::delimiter + second,
        "entries are not directory + suffixes, in order");
  Check(SearchPathDelimiterOffset(n) == first.size(), "delimiter offset is not the end of the first entry");
  Check(block[SearchPathDelimiterOffset(n)] == Form<C>::delimiter, "no delimiter at its offset");
  Check(chars - (length + 1) == 6, "block has not six characters to spare");
  delete[] block;

  // A smaller block gets the text cut to fit, terminated, and nothing beyond.
  size_t count = 1 + count_selector % chars;
  C *cut = new C[count];
  memset(cut, kUntouched, count * sizeof(C));
  Form<C>::Format(cut, count, directory.c_str());
  size_t cut_length = TextLength(cut, count);
  Check(cut_length < count, "cut block not terminated");
  String full = first + Form<C>::delimiter + second;
  Check(String(cut, cut_length) == full.substr(0, std::min(full.size(), count - 1)),
        "cut block is not the start of the text");
  delete[] cut;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  bool windows = data[0] & 1;
  size_t count_selector = data[1];
  data += 2;
  size -= 2;
  if (windows) {
    // UTF-16 code units, two bytes each, up to the first zero unit.
    std::wstring path;
    for (size_t i = 0; i + 1 < size && path.size() < Form<wchar_t>::path_chars - 1; i += 2) {
      wchar_t unit = (wchar_t)(data[i] | data[i + 1] << 8);
      if (unit == 0) break;
      path += unit;
    }
    CheckForm(path, count_selector);
  } else {
    std::string path;
    for (size_t i = 0; i < size && path.size() < Form<char>::path_chars - 1 && data[i] != 0; ++i)
      path += (char)data[i];
    CheckForm(path, count_selector);
  }
  return 0;
}
