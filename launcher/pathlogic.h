// Pure path arithmetic behind the platform layer, for both path forms, so that
// every build can check the forms of every OS.
#ifndef LAUNCHER_PATHLOGIC_H
#define LAUNCHER_PATHLOGIC_H

#include <stddef.h>

// The search-path block holds 2n + 28 characters for a directory of n: the
// formatted text needs 2n + 22 with its terminator, the rest is slack.
size_t SearchPathBlockChars(size_t directoryLength);

// Offset of the delimiter between the two entries in a formatted block.
size_t SearchPathDelimiterOffset(size_t directoryLength);

// Cut a path to its directory as the Windows shell's PathRemoveFileSpecW does
// for the paths a launcher meets: the last component and the separator before
// it go, and a root ("/", "C:\", "\") keeps its separator.
void RemoveFileSpecPosix(char *path);
void RemoveFileSpecWindows(wchar_t *path);

// "<dir>/lib/library.zip:<dir>/lib" and "<dir>\lib\library.zip;<dir>\lib",
// cut to `count` characters with the terminator.
void FormatSearchPathPosix(char *block, size_t count, const char *directory);
void FormatSearchPathWindows(wchar_t *block, size_t count, const wchar_t *directory);

#endif
