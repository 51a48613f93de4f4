/*
 * Builds throwaway application directories on the drives of a Wine prefix, runs them, and splits
 * what they print into tab-separated records. Windows paths stay in backslash form until UnixPath
 * maps them, so setup, removal and the working directory of a run agree on one location. An
 * application has to be made before it is run; the record helpers work on the captured output text
 * alone.
 */
#include "wine.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

std::string WineUnusable() {
  std::ifstream marker(WINE_PREFIX ".unusable");
  if (!marker) return "";
  std::string reason;
  std::getline(marker, reason);
  // An empty marker still has to give a non-empty reason, because an empty result means Wine can
  // run.
  return reason.empty() ? "Wine is unusable here" : reason;
}

std::string UnixPath(const std::string &windows_path) {
  if (windows_path.size() < 3 || windows_path[1] != ':' || windows_path[2] != '\\') {
    throw std::invalid_argument("not a drive path: " + windows_path);
  }
  std::string root;
  switch (windows_path[0]) {
    case 'C':
      root = WINE_PREFIX "/drive_c";
      break;
    case 'D':
      root = DRIVE_D_DIR;
      break;
    default:
      throw std::invalid_argument("no such test drive: " + windows_path);
  }
  // Dropping the three-character drive prefix turns C:\a\b.exe into drive_c/a/b.exe under the
  // prefix. A trailing backslash survives as a slash, which lets callers append file names
  // directly.
  std::string rest = windows_path.substr(3);
  for (char &c : rest) {
    if (c == '\\') c = '/';
  }
  return root + "/" + rest;
}

// Keeps the final backslash: D:\app\x.exe gives D:\app\, and D:\x.exe gives D:\, whose length of 3
// marks a drive root.
static std::string Parent(const std::string &windows_exe) {
  return windows_exe.substr(0, windows_exe.rfind('\\') + 1);
}

static std::string Name(const std::string &windows_exe) {
  return windows_exe.substr(windows_exe.rfind('\\') + 1);
}

void RemoveWindowsApp(const std::string &windows_exe) {
  std::string dir = UnixPath(Parent(windows_exe));
  std::error_code ignored;
  if (Parent(windows_exe).size() == 3) {
    // A drive's root holds more than the application: only its own files go.
    for (const char *entry : {"python38.dll", "fakepython.cfg", "lib"}) fs::remove_all(dir + entry, ignored);
    fs::remove(dir + Name(windows_exe), ignored);
  } else {
    // Everything in the directory goes, whoever put it there, so an application outside a root
    // needs a directory of its own.
    fs::remove_all(dir, ignored);
  }
}

void MakeWindowsApp(const std::string &windows_exe, const std::string &config, bool with_interpreter) {
  RemoveWindowsApp(windows_exe);
  std::string dir = UnixPath(Parent(windows_exe));
  MakeApp(dir, Name(windows_exe), "");
  if (with_interpreter)
    fs::copy_file(FAKEPYTHON_DLL, dir + "python38.dll", fs::copy_options::overwrite_existing);
  if (!config.empty()) WriteFile(dir + "fakepython.cfg", config);
}

RunResult RunWindows(const std::string &windows_exe, const std::vector<std::string> &args) {
  Command command{WINE};
  command.argv = {WINE, windows_exe};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env.push_back("WINEPREFIX=" WINE_PREFIX);
  command.env.push_back("WINEDEBUG=-all");
  // An empty value or d disables the module, keeping Wine from loading .NET, HTML or its crash
  // debugger.
  command.env.push_back("WINEDLLOVERRIDES=mscoree,mshtml=;winedbg.exe=d");
  // A Windows current directory is at most 258 characters; for one beyond
  // that Wine warns and starts elsewhere, so those start from the drive's root.
  std::string dir = Parent(windows_exe);
  command.cwd = UnixPath(dir.size() <= 240 ? dir : dir.substr(0, 3));
  return RunCommand(command);
}

std::vector<std::string> Records(const std::string &out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> Calls(const std::string &out) {
  std::vector<std::string> calls;
  for (const std::string &line : Records(out)) {
    // Without a tab, find returns npos and the whole line is the first field.
    std::string first = line.substr(0, line.find('\t'));
    if (first != "config" && first != "preconfig" && first != "PyStatus_Exception") calls.push_back(line);
  }
  return calls;
}

std::string Record(const std::vector<std::string> &fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) line += (i ? "\t" : "") + fields[i];
  return line;
}

std::vector<std::string> RecordsOf(const std::string &out, const std::string &function) {
  std::vector<std::string> found;
  for (const std::string &line : Records(out)) {
    // Compares the entire first field, so a name that is merely a prefix of another does not match
    // it.
    if (line.substr(0, line.find('\t')) == function) found.push_back(line);
  }
  return found;
}
