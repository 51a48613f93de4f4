// The folder layout: lib/library.zip and lib/ beside the launcher, and
// lib/start-up while the interpreter starts.
#include <wchar.h>

#include "launcher.h"
#include "platform.h"

int PlatformCheckLayout(void) { return 0; }

PyStatus PlatformInitialize(PyConfig *config) { return Py_InitializeFromConfig(config); }

// lib/start-up holds what the interpreter reads from files to start (the
// packager puts it there). While the interpreter starts it is searched
// first, so that neither lib/ nor the archive is read then: each name in a
// directory listed before the interpreter has its filesystem codec goes
// through the C library's locale decoder, several times slower than the codec
// that decodes every later listing, and the archive's directory is left to
// the folder's own importer. Its name is no identifier, so it can never be
// imported. With wide-character calls (Windows) nothing of this arises.
static const wchar_t START_UP_DIRECTORY[] = L"/start-up";
enum { ENTRY_CHARS = EXECUTABLE_PATH_CHARS + 32 };
// Decoded as the interpreter holds them: decoding makes no more characters
// than there are bytes, and each entry is the directory and a short tail.
static wchar_t LibEntry[ENTRY_CHARS];
static wchar_t StartUpEntry[ENTRY_CHARS];

PyStatus PlatformConfigSearchPath(PyConfig *config, const PathChar *archive, const PathChar *lib) {
  wchar_t *wide = Py_DecodeLocale(lib, nullptr);
  if (wide == nullptr) return PyStatus_NoMemory();
  size_t length = wcslen(wide);
  size_t tail = sizeof START_UP_DIRECTORY / sizeof START_UP_DIRECTORY[0];
  bool fits = length + tail <= ENTRY_CHARS;
  if (fits) {
    wmemcpy(LibEntry, wide, length + 1);
    wmemcpy(StartUpEntry, wide, length);
    wmemcpy(StartUpEntry + length, START_UP_DIRECTORY, tail);
  }
  PyMem_RawFree(wide);
  if (!fits) return PyStatus_Error("search path entry too long");
  PyStatus status = PyWideStringList_Append(&config->module_search_paths, StartUpEntry);
  if (PyStatus_Exception(status)) return status;
  status = PlatformConfigAppendPath(config, archive);
  if (PyStatus_Exception(status)) return status;
  return PyWideStringList_Append(&config->module_search_paths, LibEntry);
}

// The start-up entry leaves no finder behind. What was imported from there
// stays imported, and the package there (encodings) keeps its own path.
int PlatformStartUpRan(void) {
  PyObject *path = PySys_GetObject("path");  // borrowed
  PyObject *cache = PySys_GetObject("path_importer_cache");  // borrowed
  if (path == nullptr || cache == nullptr) return ReportFatalError("sys.path is gone!");
  if (PySequence_DelItem(path, 0) < 0) return ReportPythonException();
  PyObject *entry = PyUnicode_FromWideChar(StartUpEntry, -1);
  if (entry == nullptr) return ReportPythonException();
  int present = PyDict_Contains(cache, entry);
  int failed = present < 0 || (present == 1 && PyDict_DelItem(cache, entry) < 0);
  Py_DECREF(entry);
  return failed || NameLoadedModules() < 0 ? ReportPythonException() : 0;
}

static PyObject *Attribute(const char *module, const char *name) {
  PyObject *owner = PyImport_ImportModule(module);  // in sys.modules from the start
  if (owner == nullptr) return nullptr;
  PyObject *value = PyObject_GetAttrString(owner, name);
  Py_DECREF(owner);
  return value;
}

// __startup__ is looked for in lib/ alone first, where the packager puts it,
// so that importing it reads nothing of the archive: what it runs then sets
// up the archive's importer before anything reads the archive's directory.
// Its code runs with the search path as always; without a file in lib/ it is
// imported through the whole search path.
PyObject *PlatformImportStartup(PyObject *name) {
  PyObject *finder = Attribute("_frozen_importlib_external", "PathFinder");
  if (finder == nullptr) return nullptr;
  PyObject *record = PyObject_CallMethod(finder, "find_spec", "O[u]", name, LibEntry);
  Py_DECREF(finder);
  if (record == nullptr) return nullptr;
  if (record == Py_None) {
    Py_DECREF(record);
    return PyImport_Import(name);
  }
  PyObject *load = Attribute("_frozen_importlib", "_load");
  PyObject *module = load == nullptr ? nullptr : PyObject_CallFunctionObjArgs(load, record, nullptr);
  Py_XDECREF(load);
  Py_DECREF(record);
  return module;
}
