// Running the Windows test build under Wine: application directories on the
// Windows drives of the tests' prefix, the run itself, and the records the
// stand-in python38.dll wrote.
#ifndef TESTS_WINDOWS_WINE_H
#define TESTS_WINDOWS_WINE_H

#include <string>
#include <vector>

#include "harness.h"

// Why Wine cannot run here, as the session script found; empty when it can.
std::string WineUnusable();

// Where a Windows path lies on this machine: D:\ is the tests' drive folder,
// C:\ the prefix's drive_c.
std::string UnixPath(const std::string &windows_path);

// An application at `windows_exe`: the test build under that file name, an
// empty lib\, the stand-in python38.dll beside it unless `with_interpreter` is
// false, and fakepython.cfg holding `config` when that is not empty. Whatever
// an earlier run left there goes first.
void MakeWindowsApp(const std::string &windows_exe, const std::string &config = "",
                    bool with_interpreter = true);

// Removes what MakeWindowsApp put in the directory of `windows_exe`, and that
// directory too unless it is a drive's root.
void RemoveWindowsApp(const std::string &windows_exe);

// `wine windows_exe args...` in a clean environment, from the application's
// own directory (or its drive's root where that would be too long).
RunResult RunWindows(const std::string &windows_exe, const std::vector<std::string> &args = {});

// The records on standard output, one string a line, fields joined by tabs.
std::vector<std::string> Records(const std::string &out);

// Only the records of calls, without the detail lines that follow some of
// them ("config ...", "preconfig ...") and without the status checks.
std::vector<std::string> Calls(const std::string &out);

// One record from its fields.
std::string Record(const std::vector<std::string> &fields);

// The records whose first field is `function`.
std::vector<std::string> RecordsOf(const std::string &out, const std::string &function);

#endif
