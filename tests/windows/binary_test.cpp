// The Windows test build as a file: what it imports, from where, and the
// manifest it carries, as mingw-w64's objdump reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "harness.h"

namespace {

std::string Objdump(const std::string &file) {
  RunResult r = RunCommand(Command{MINGW_OBJDUMP, {MINGW_OBJDUMP, "-p", file}});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// DLL name -> the functions taken from it, from objdump's import tables.
std::map<std::string, std::set<std::string>> Imports(const std::string &dump) {
  std::map<std::string, std::set<std::string>> imports;
  std::istringstream in(dump);
  std::string line, dll;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string first, second, name;
    fields >> first;
    if (first == "DLL" && (fields >> second) && second == "Name:") {
      fields >> dll;
      imports[dll];
    } else if (!dll.empty() && line.empty()) {
      dll.clear();
    } else if (!dll.empty() && first != "vma:" && (fields >> second >> name)) {
      imports[dll].insert(name);  // vma, hint, name
    }
  }
  return imports;
}

// The names a DLL exports, from objdump's name pointer table.
std::set<std::string> Exports(const std::string &dump) {
  std::set<std::string> exports;
  size_t table = dump.find("[Ordinal/Name Pointer] Table");
  if (table == std::string::npos) return exports;
  std::istringstream in(dump.substr(table));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line) && !line.empty()) exports.insert(line.substr(line.find(']') + 2));
  return exports;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return (char)std::tolower(c); });
  return s;
}

// What every Windows has; anything else would have to ship beside the
// launcher (libstdc++-6.dll, libgcc_s_seh-1.dll, libwinpthread-1.dll ...).
bool IsSystemDll(const std::string &dll) {
  static const std::set<std::string> system = {"kernel32.dll", "msvcrt.dll",   "shlwapi.dll",
                                               "user32.dll",   "advapi32.dll", "ucrtbase.dll"};
  return system.count(Lower(dll)) > 0 || Lower(dll).rfind("api-ms-win-", 0) == 0;
}

TEST(Binary, ImportsTheInterpreterAndOnlySystemDlls) {
  auto imports = Imports(Objdump(LAUNCHER_PATH));
  ASSERT_EQ(imports.count("python38.dll"), 1u) << "python38.dll is not a load-time import";
  for (const auto &entry : imports) {
    EXPECT_TRUE(entry.first == "python38.dll" || IsSystemDll(entry.first)) << entry.first;
  }
  EXPECT_EQ(imports["KERNEL32.dll"].count("GetModuleFileNameW"), 1u);
  EXPECT_EQ(imports["SHLWAPI.dll"].count("PathRemoveFileSpecW"), 1u);
}

// The stand-in exports exactly what the launcher takes from python38.dll, so
// each entry point the launcher uses is one the tests see it call.
TEST(Binary, StandInExportsExactlyWhatTheLauncherImports) {
  auto imports = Imports(Objdump(LAUNCHER_PATH));
  std::set<std::string> exports = Exports(Objdump(FAKEPYTHON_DLL));
  EXPECT_FALSE(exports.empty());
  EXPECT_EQ(imports["python38.dll"], exports);
  for (const auto &entry : Imports(Objdump(FAKEPYTHON_DLL))) {
    EXPECT_TRUE(IsSystemDll(entry.first)) << entry.first;
  }
}

TEST(Binary, ConsoleProgram) {
  EXPECT_NE(Objdump(LAUNCHER_PATH).find("Subsystem\t\t00000003\t(Windows CUI)"), std::string::npos);
}

// Resource 1 of type 24 (RT_MANIFEST) holds resources/launcher.manifest as it
// is: asInvoker, no UI access.
TEST(Binary, CarriesTheManifest) {
  std::string dump = Objdump(LAUNCHER_PATH);
  size_t rsrc = dump.find("The .rsrc Resource Directory section:");
  ASSERT_NE(rsrc, std::string::npos) << "no resources";
  std::string tree = dump.substr(rsrc, dump.find("Resources start at", rsrc) - rsrc);
  size_t type = tree.find("Entry: ID: 0x000018");
  ASSERT_NE(type, std::string::npos) << tree;
  EXPECT_NE(tree.find("Entry: ID: 0x000001", type), std::string::npos) << tree;

  std::string section = TempDir() + "/rsrc.bin";
  RunResult r = RunCommand(Command{
      MINGW_OBJCOPY, {MINGW_OBJCOPY, "-O", "binary", "--only-section=.rsrc", LAUNCHER_PATH, section}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string manifest = ReadFile(MANIFEST_PATH);
  ASSERT_NE(manifest.find("level=\"asInvoker\" uiAccess=\"false\""), std::string::npos);
  EXPECT_NE(ReadFile(section).find(manifest), std::string::npos) << "the manifest is not embedded as it is";
}

}  // namespace
