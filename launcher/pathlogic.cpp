#include "pathlogic.h"

#include <stdio.h>
#include <wchar.h>

size_t SearchPathBlockChars(size_t directoryLength) { return 2 * directoryLength + 28; }

size_t SearchPathDelimiterOffset(size_t directoryLength) {
  return directoryLength + sizeof "/lib/library.zip" - 1;
}

template <typename C>
static void CutToDirectory(C *path, bool windows) {
  const C separator = windows ? '\\' : '/';
  C *last = nullptr;
  for (C *p = path; *p; ++p) {
    if (*p == separator) last = p;
  }
  if (last == nullptr) {
    // A bare name or a drive ("C:") has no directory part; the shell leaves a
    // drive alone and empties a bare name.
    if (!(windows && path[0] && path[1] == ':' && path[2] == 0)) path[0] = 0;
    return;
  }
  bool root = last == path || (windows && last == path + 2 && path[1] == ':');
  if (root) {
    last[1] = 0;
  } else {
    last[0] = 0;
  }
}

void RemoveFileSpecPosix(char *path) { CutToDirectory(path, false); }

void RemoveFileSpecWindows(wchar_t *path) { CutToDirectory(path, true); }

void FormatSearchPathPosix(char *block, size_t count, const char *directory) {
  snprintf(block, count, "%s/lib/library.zip:%s/lib", directory, directory);
}

void FormatSearchPathWindows(wchar_t *block, size_t count, const wchar_t *directory) {
  // Some runtimes (glibc's among them) leave a text that had to be cut without
  // its terminator; the block's last character is that terminator everywhere.
  if (count > 0) block[count - 1] = 0;
  swprintf(block, count, L"%ls\\lib\\library.zip;%ls\\lib", directory, directory);
}
