// The folder layout: lib/library.zip and lib/ beside the launcher, and
// lib/start-up while the interpreter starts.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wchar.h>

#include "archive.h"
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
// Against those modules in lib/ and no such entry, it saves 1.7% of a hello
// folder's instructions (22.43 M -> 22.05 M, Debian 3.11; 2.0% on 3.9), and
// 14.8% with the archive (26.90 M -> 22.92 M; 17.7% on 3.10), whose whole
// directory zipimport would read to look for the encodings.
static const wchar_t START_UP_DIRECTORY[] = L"/start-up";
enum { ENTRY_CHARS = EXECUTABLE_PATH_CHARS + 32 };
// Decoded as the interpreter holds them: decoding makes no more characters
// than there are bytes, and each entry is the directory and a short tail.
static wchar_t LibEntry[ENTRY_CHARS];
static wchar_t StartUpEntry[ENTRY_CHARS];
static const PathChar *LibDirectory;  // lib/ as the file system is asked for it
static const PathChar *ArchivePath;   // lib/library.zip, likewise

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
  LibDirectory = lib;
  ArchivePath = archive;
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

// Whether the search would find lib/__startup__.pyc for the name in lib/:
// it is a file, and nothing of the name comes before it there: no directory
// (a package, or a namespace the search weighs), and no file with any other
// suffix the interpreter loads (extension modules, sources).
static int CompiledStartupAlone(void) {
  static const char BASE[] = "/__startup__";
  char path[EXECUTABLE_PATH_CHARS + 64];
  struct stat found;
  int length = snprintf(path, sizeof path, "%s%s", LibDirectory, BASE);
  if (length < 0 || (size_t)length >= sizeof path - 16) return 0;
  if (stat(path, &found) == 0) return 0;
  PyObject *loaders = PyObject_CallMethod(PyImport_AddModule("_frozen_importlib_external"),
                                          "_get_supported_file_loaders", nullptr);
  if (loaders == nullptr) return -1;
  int alone = PyList_Check(loaders);
  for (Py_ssize_t i = 0; alone == 1 && i < PyList_GET_SIZE(loaders); ++i) {
    PyObject *pair = PyList_GET_ITEM(loaders, i);  // (loader, suffixes)
    PyObject *suffixes = PyTuple_Check(pair) ? PyTuple_GetItem(pair, 1) : nullptr;
    if (suffixes == nullptr || !PyList_Check(suffixes)) alone = 0;
    for (Py_ssize_t j = 0; alone == 1 && j < PyList_GET_SIZE(suffixes); ++j) {
      PyObject *item = PyList_GET_ITEM(suffixes, j);
      const char *suffix = PyUnicode_Check(item) ? PyUnicode_AsUTF8(item) : nullptr;
      if (suffix == nullptr || strlen(suffix) >= sizeof path - length) {
        alone = 0;
        break;
      }
      memcpy(path + length, suffix, strlen(suffix) + 1);
      bool file = stat(path, &found) == 0 && S_ISREG(found.st_mode);
      if (file != (strcmp(suffix, ".pyc") == 0)) alone = 0;
    }
  }
  Py_DECREF(loaders);
  PyErr_Clear();  // a form the interpreter gives otherwise is the search's to weigh
  return alone;
}

// The import record the search would make of lib/__startup__.pyc, made
// without it: the search lists the whole of lib/ to find it, which costs more
// than the rest of a small application's start.
static PyObject *CompiledStartupRecord(PyObject *name) {
  PyObject *external = PyImport_AddModule("_frozen_importlib_external");  // borrowed
  PyObject *lib = external == nullptr ? nullptr : PyUnicode_FromWideChar(LibEntry, -1);
  PyObject *file = lib == nullptr ? nullptr : PyUnicode_FromFormat("%U/__startup__.pyc", lib);
  Py_XDECREF(lib);
  if (file == nullptr) return nullptr;
  PyObject *loader = PyObject_CallMethod(external, "SourcelessFileLoader", "OO", name, file);
  PyObject *make = loader == nullptr ? nullptr : PyObject_GetAttrString(external, "spec_from_file_location");
  PyObject *arguments = make == nullptr ? nullptr : Py_BuildValue("(OO)", name, file);
  PyObject *options =
      arguments == nullptr
          ? nullptr
          : Py_BuildValue("{sOsO}", "loader", loader, "submodule_search_locations", Py_None);
  PyObject *record = options == nullptr ? nullptr : PyObject_Call(make, arguments, options);
  Py_XDECREF(options);
  Py_XDECREF(arguments);
  Py_XDECREF(make);
  Py_XDECREF(loader);
  Py_DECREF(file);
  return record;
}

// Whether the archive, which comes before lib/ on the search path, may hold
// a __startup__ of its own: 0 only where that is proven cheaply, when there
// is no archive, or its central directory (one read, found from its end
// record) names no entry of that name; anything else is the search's to
// weigh. The packager never puts __startup__ in the archive.
static int ArchiveMayHoldStartup(void) {
  int fd = open(ArchivePath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : 1;
  struct stat file;
  unsigned char end[ARCHIVE_END_RECORD_SIZE];
  ArchiveLayout layout{};
  int may = 1;
  if (fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && file.st_size >= ARCHIVE_END_RECORD_SIZE &&
      pread(fd, end, sizeof end, file.st_size - ARCHIVE_END_RECORD_SIZE) == (ssize_t)sizeof end &&
      ReadArchiveEnd((uint64_t)file.st_size, end, &layout) == 0) {
    unsigned char *directory = (unsigned char *)malloc(layout.directorySize ? layout.directorySize : 1);
    if (directory != nullptr &&
        pread(fd, directory, layout.directorySize, (off_t)layout.directoryOffset) == (ssize_t)layout.directorySize)
      may = ArchiveDirectoryNames(directory, layout.directorySize, "__startup__") != 0;
    free(directory);
  }
  close(fd);
  return may;
}

// __startup__ is taken from lib/, where the packager puts it, by the record
// the search would make of lib/__startup__.pyc, so that importing it reads
// nothing of the archive through the import system and lists nothing of
// lib/: what it runs then sets up the archive's importer before anything
// reads the archive's directory. That keeps the search path's order only
// where the archive holds no __startup__, and the record is the search's only
// where the compiled file is alone in lib/; otherwise it is imported through
// the whole search path. Its code runs with the search path as always.
// Against that import, it saves 1.6% of a hello folder's instructions
// (22.40 M -> 22.05 M, Debian 3.11; 1.8% on 3.9), and 15.1% with the
// archive (27.01 M -> 22.92 M; 17.9% on 3.10), whose whole directory
// zipimport would read first. Looking in lib/ alone for any other form
// saved 0.1% and is not done.
PyObject *PlatformImportStartup(PyObject *name) {
  if (ArchiveMayHoldStartup()) return PyImport_Import(name);
  int alone = CompiledStartupAlone();
  if (alone < 0) return nullptr;
  if (!alone) return PyImport_Import(name);
  PyObject *record = CompiledStartupRecord(name);
  if (record == nullptr) return nullptr;
  PyObject *load = Attribute("_frozen_importlib", "_load");
  PyObject *module = load == nullptr ? nullptr : PyObject_CallFunctionObjArgs(load, record, nullptr);
  Py_XDECREF(load);
  Py_DECREF(record);
  return module;
}
