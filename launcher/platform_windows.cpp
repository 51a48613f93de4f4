#include <wchar.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shlwapi.h>

#include "pathlogic.h"
#include "platform.h"

// Windows has no secure-execution mode: a program started with other rights
// than its caller's (elevated, or as another user) gets an environment made
// for it, not the caller's.
void PlatformGuardEnvironment(void) {}

int PlatformExecutablePath(PathChar *buffer, int size) {
  // No module handle: the file of the process's own executable, whatever
  // argv[0], PATH or the current directory say. A path that does not fit comes
  // back as `size` characters, not always NUL-terminated.
  return (int)GetModuleFileNameW(nullptr, buffer, (DWORD)size);
}

void PlatformRemoveFileSpec(PathChar *path) { PathRemoveFileSpecW(path); }

size_t PlatformPathLength(const PathChar *path) { return wcslen(path); }

void PlatformFormatSearchPath(PathChar *block, size_t count, const PathChar *directory) {
  FormatSearchPathWindows(block, count, directory);
}

// The system hands over UTF-16 already: it goes to the interpreter unconverted.
PyStatus PlatformConfigSetString(PyConfig *config, wchar_t **field, const PathChar *value) {
  return PyConfig_SetString(config, field, value);
}

PyStatus PlatformConfigSetArgv(PyConfig *config, int argc, PathChar **argv) {
  return PyConfig_SetArgv(config, argc, argv);
}

PyStatus PlatformConfigAppendPath(PyConfig *config, const PathChar *entry) {
  return PyWideStringList_Append(&config->module_search_paths, entry);
}

// The folder is the one layout on Windows.
int PlatformCheckLayout(void) { return 0; }

PyStatus PlatformInitialize(PyConfig *config) { return Py_InitializeFromConfig(config); }

// Wide-character calls read every file name the interpreter starts with
// exactly: the two entries are all there is, from the start.
PyStatus PlatformConfigSearchPath(PyConfig *config, const PathChar *archive, const PathChar *lib) {
  PyStatus status = PlatformConfigAppendPath(config, archive);
  if (PyStatus_Exception(status)) return status;
  return PlatformConfigAppendPath(config, lib);
}

int PlatformStartUpRan(void) { return 0; }

PyObject *PlatformImportStartup(PyObject *name) { return PyImport_Import(name); }
