// The single file: the launcher's own executable carries the application's
// archive (archive.h), the interpreter is linked into it, and nothing is
// written to disk to run it. The executable is the search path's one entry.
// Its archive's directory comes from the index the packager wrote, handed
// to zipimport before the interpreter imports its first module; extension
// modules and shared libraries are loaded from anonymous memory files.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive.h"
#include "launcher.h"
#include "platform.h"
// After Python.h, which it needs.
#include <marshal.h>
#ifdef PYLAUNCHER_CODEC
#include <zstd.h>
#endif

// The executable, open for the life of the process: what is loaded from it
// comes from the file that started, even if another is put in its place.
// The application may close or replace any descriptor, this one too (a
// daemon's dup2 of /dev/null onto each, os.closerange): before each use it is
// checked to be still that file (ArchiveIdentity), and where it is not, the
// file is opened again (ArchiveDescriptor).
static int ArchiveFile = -1;
static struct stat ArchiveIdentity;
static ArchiveLayout Layout;
static uint64_t FileSize;
static char *IndexBytes;  // the index, checked, until the interpreter takes it in
// The highest number of a memory file handed out as a path to load from:
// every later one gets a higher number (MemoryFile).
static int HighestLibraryNumber = 2;

static const char INDEX_FORMAT[] = "pylauncher archive index 2";
// memfd_create's MFD_EXEC (Linux 6.3), which older headers lack.
#ifdef MFD_EXEC
enum { MEMORY_FILE_EXEC = MFD_EXEC };
#else
enum { MEMORY_FILE_EXEC = 0x0010 };
#endif
enum { RECORD_FIELDS = 7, LOCAL_HEADER_SIZE = 30, COPY_CHUNK = 1 << 18, FIRST_OWN_NUMBER = 3 };
// The zip format's numbers of the methods the launcher reads itself: a
// compressed single file's modules and libraries are Zstandard frames.
enum { METHOD_STORED = 0, METHOD_ZSTD = 93 };

// `fd` at `lowest` or above, close-on-exec; -1 (with errno) if it cannot be
// moved there, and the original is closed either way. The launcher's own
// descriptors stay clear of the standard streams: one closed when the
// process started stays closed for the application, as under the python
// command, instead of becoming the archive or a library's memory file.
static int AtOrAbove(int fd, int lowest) {
  if (fd < 0 || fd >= lowest) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, lowest);
  int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

static int SameFile(const struct stat *a, const struct stat *b) {
  return a->st_dev == b->st_dev && a->st_ino == b->st_ino && a->st_size == b->st_size;
}

// The running file itself, not the path it was started from: a file put at
// that path since is not this one. /proc/self/exe opens it even when no
// path leads to it any more (removed, or a memory file run by its
// descriptor).
static int OpenRunningFile(void) {
  return AtOrAbove(open("/proc/self/exe", O_RDONLY | O_CLOEXEC), FIRST_OWN_NUMBER);
}

// Why the archive cannot be read, for an ImportError: set when
// ArchiveDescriptor fails.
static const char *ArchiveFault = "";

// 0 with ArchiveFile the file that started, or -1 with ArchiveFault set. A
// number the application took over is left to it: only a descriptor the
// launcher opened itself is ever closed by it.
static int ArchiveDescriptor(void) {
  struct stat now;
  if (fstat(ArchiveFile, &now) == 0 && SameFile(&now, &ArchiveIdentity)) return 0;
  int fd = OpenRunningFile();
  if (fd < 0) {
    ArchiveFault = strerror(errno);
    return -1;
  }
  if (fstat(fd, &now) < 0 || !SameFile(&now, &ArchiveIdentity)) {
    close(fd);
    ArchiveFault = "the running file is not the one that started";
    return -1;
  }
  ArchiveFile = fd;
  return 0;
}

static int ReadAt(void *buffer, size_t size, uint64_t offset) {
  char *p = (char *)buffer;
  while (size > 0) {
    ssize_t got = pread(ArchiveFile, p, size, (off_t)offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return -1;
    p += got;
    size -= (size_t)got;
    offset += (uint64_t)got;
  }
  return 0;
}

static int ReadLayout(void) {
  unsigned char end[ARCHIVE_END_RECORD_SIZE];
  unsigned char trailer[ARCHIVE_TRAILER_SIZE];
  uint64_t size = (uint64_t)ArchiveIdentity.st_size;
  FileSize = size;
  if (size < sizeof end || ReadAt(end, sizeof end, size - sizeof end) < 0) return -1;
  if (ReadArchiveEnd(size, end, &Layout) < 0) return -1;
  if (ReadAt(trailer, sizeof trailer, Layout.directoryOffset - sizeof trailer) < 0) return -1;
  if (ReadArchiveTrailer(trailer, &Layout) < 0) return -1;
  // The index and the directory, checked together: they are what every
  // later read of the archive trusts.
  size_t indexSize = (size_t)Layout.indexSize;
  size_t directorySize = (size_t)Layout.directorySize;
  char *bytes = (char *)malloc(indexSize + directorySize);
  if (bytes == nullptr) return -1;
  if (ReadAt(bytes, indexSize, Layout.indexOffset) < 0 ||
      ReadAt(bytes + indexSize, directorySize, Layout.directoryOffset) < 0 ||
      ArchiveCrc32(0, bytes, indexSize + directorySize) != Layout.checksum) {
    free(bytes);
    return -1;
  }
  IndexBytes = bytes;
  return 0;
}

int PlatformCheckLayout(void) {
  ArchiveFile = OpenRunningFile();
  if (ArchiveFile < 0 && (errno == EACCES || errno == EPERM)) {
    // An execute-only file run by a user who may not read it: the kernel
    // runs it, but nothing of its archive can be read.
    return ReportFatalError("Unable to read the application's archive: permission denied");
  }
  if (ArchiveFile < 0 || fstat(ArchiveFile, &ArchiveIdentity) < 0 || ReadLayout() < 0) {
    return ReportFatalError("Unable to read the application's archive!");
  }
  // The path the kernel names the running file by may lead to nothing, or
  // to another file: a memory file run by its descriptor ("/memfd:NAME
  // (deleted)"), a file removed or replaced since its exec. The archive is
  // then named after the descriptor held open, which the import system can
  // find it by, and so is the executable.
  struct stat named;
  if (stat(ExecutablePath, &named) < 0 || !SameFile(&named, &ArchiveIdentity)) {
    snprintf(ExecutablePath, EXECUTABLE_PATH_CHARS, "/proc/self/fd/%d", ArchiveFile);
    memcpy(ExecutableDirectory, ExecutablePath, sizeof ExecutablePath);
    PlatformRemoveFileSpec(ExecutableDirectory);
  }
  // No library's memory file is named as the archive is.
  HighestLibraryNumber = ArchiveFile;
  return 0;
}

PyStatus PlatformConfigSearchPath(PyConfig *config, const PathChar *, const PathChar *) {
  return PlatformConfigAppendPath(config, ExecutablePath);
}

// ---------------------------------------------------------------- _pylauncher
// What the folder's importers need of the single file that Python offers no
// way to do: read an entry into an anonymous file, load a library from one,
// and check each entry zipimport reads against the checksum in its record.

static PyObject *ArchivePath;  // the executable's path as the import system has it
static PyObject *StockGetData;  // zipimport's own _get_data

// Where a stored entry's data starts: after its local header, which is
// checked, at `header`. 0, or -1 when the header is not one.
static int EntryData(uint64_t header, uint64_t *data) {
  static const unsigned char signature[4] = {'P', 'K', 3, 4};
  unsigned char local[LOCAL_HEADER_SIZE];
  if (ReadAt(local, sizeof local, header) < 0 || memcmp(local, signature, 4) != 0) return -1;
  *data = header + LOCAL_HEADER_SIZE + (local[26] | local[27] << 8) + (local[28] | local[29] << 8);
  return 0;
}

// Whether the launcher decompresses entries of `method` itself.
static int OwnMethod(unsigned long long method) {
#ifdef PYLAUNCHER_CODEC
  if (method == METHOD_ZSTD) return 1;
#endif
  return method == METHOD_STORED;
}

// The `stored` bytes at `at` (an entry's data, of `method`) into `out`,
// which takes exactly the entry's `size` bytes: 0, or -1 when they are not
// readable, or no frame that gives that many bytes. Called with the
// interpreter's lock held, which guards the one decompression context.
static int ReadEntry(unsigned long long method, uint64_t at, uint64_t stored, char *out, uint64_t size) {
  if (method == METHOD_STORED) return stored == size ? ReadAt(out, (size_t)size, at) : -1;
#ifdef PYLAUNCHER_CODEC
  static ZSTD_DCtx *context = nullptr;
  if (context == nullptr) context = ZSTD_createDCtx();
  char *frame = (char *)malloc(stored > 0 ? (size_t)stored : 1);
  int failed = context == nullptr || frame == nullptr || ReadAt(frame, (size_t)stored, at) < 0 ||
               ZSTD_getFrameContentSize(frame, (size_t)stored) != size;
  if (!failed) {
    size_t made = ZSTD_decompressDCtx(context, out, (size_t)size, frame, (size_t)stored);
    failed = ZSTD_isError(made) || made != size;
  }
  free(frame);
  return failed ? -1 : 0;
#else
  return -1;
#endif
}

static PyObject *Damaged(PyObject *what) {
  PyErr_Clear();
  return PyErr_Format(PyExc_ImportError, "damaged entry in the application's archive: %S", what);
}

static PyObject *Unreadable(void) {
  return PyErr_Format(PyExc_ImportError, "the application's archive cannot be read again: %s", ArchiveFault);
}

// zipimport's _get_data for the file's own archive: a stored or
// Zstandard-compressed entry is read from the file that started, open
// since (a compressed one decompressed), and every entry is checked
// against the CRC-32 of its record, of what it holds, before it is returned. A damaged entry
// is refused before it is run or loaded: bytecode or a library that is not
// what was written could crash the process. Other archives are zipimport's.
static PyObject *CheckedGetData(PyObject *, PyObject *call) {
  PyObject *archive, *record;
  if (!PyArg_UnpackTuple(call, "_get_data", 2, 2, &archive, &record)) return nullptr;
  int ours = PyUnicode_Check(archive) && PyUnicode_Compare(archive, ArchivePath) == 0;
  if (!ours) return PyObject_CallFunctionObjArgs(StockGetData, archive, record, nullptr);
  if (!PyTuple_Check(record) || PyTuple_GET_SIZE(record) != RECORD_FIELDS + 1) return Damaged(record);
  unsigned long long fields[RECORD_FIELDS];
  for (int k = 0; k < RECORD_FIELDS; ++k) {
    fields[k] = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(record, k + 1));
    if (PyErr_Occurred()) return Damaged(PyTuple_GET_ITEM(record, 0));
  }
  // (compression, stored size, size, offset, time, date, CRC)
  unsigned long long compression = fields[0], stored = fields[1], size = fields[2], offset = fields[3];
  unsigned long long crc = fields[6];
  PyObject *data;
  if (!OwnMethod(compression)) {
    data = PyObject_CallFunctionObjArgs(StockGetData, archive, record, nullptr);
    if (data == nullptr) return nullptr;
  } else {
    uint64_t at;
    if (ArchiveDescriptor() < 0) return Unreadable();
    if (stored > FileSize || size > PY_SSIZE_T_MAX || EntryData(offset, &at) < 0) {
      return Damaged(PyTuple_GET_ITEM(record, 0));
    }
    data = PyBytes_FromStringAndSize(nullptr, (Py_ssize_t)size);
    if (data == nullptr) return nullptr;
    if (ReadEntry(compression, at, stored, PyBytes_AS_STRING(data), size) < 0) {
      Py_DECREF(data);
      return Damaged(PyTuple_GET_ITEM(record, 0));
    }
  }
  char *bytes;
  Py_ssize_t length;
  if (PyBytes_AsStringAndSize(data, &bytes, &length) < 0 || ArchiveCrc32(0, bytes, (size_t)length) != crc) {
    Py_DECREF(data);
    return Damaged(PyTuple_GET_ITEM(record, 0));
  }
  return data;
}

// memory_file(name, header_offset, stored_size, crc[, method, size]) ->
// "/proc/self/fd/N": the entry whose local header is at header_offset,
// stored (copied) or compressed (decompressed) into an anonymous file that
// stays open for the life of the process. The loader
// knows a library by the path it was loaded from, and takes a path it knows
// for the library it loaded from there: so each memory file's number is
// higher than every one handed out before, whatever the application closed
// since, and no path names two libraries. Every failure is an ImportError,
// which the application's fallbacks for a missing module catch.
static PyObject *MemoryFile(PyObject *, PyObject *args) {
  const char *name;
  unsigned long long header, size, method = METHOD_STORED, unpacked = 0;
  unsigned long crc;
  if (!PyArg_ParseTuple(args, "sKKk|KK", &name, &header, &size, &crc, &method, &unpacked)) return nullptr;
  if (method == METHOD_STORED) unpacked = size;
  if (!OwnMethod(method)) {
    return PyErr_Format(PyExc_ImportError, "%s is compressed in a way this launcher cannot read", name);
  }
  uint64_t at;
  if (ArchiveDescriptor() < 0) return Unreadable();
  if (size > FileSize || (method != METHOD_STORED && (unpacked == 0 || unpacked > (uint64_t)SIZE_MAX / 2)) ||
      EntryData(header, &at) < 0) {
    return PyErr_Format(PyExc_ImportError, "damaged entry in the application's archive: %s", name);
  }
  // Asked for as executable: where the system makes memory files
  // non-executable by default (vm.memfd_noexec=1), a library in one could
  // not be mapped. Systems older than the flag refuse it, and need none;
  // one that forbids executable memory files (vm.memfd_noexec=2) refuses
  // it too, and the library cannot be loaded from memory at all.
  int file = memfd_create(name, MFD_CLOEXEC | MEMORY_FILE_EXEC);
  if (file < 0 && errno == EINVAL) file = memfd_create(name, MFD_CLOEXEC);
  const char *why = "the system allows no executable memory files (vm.memfd_noexec)";
  if (file >= 0 && file <= HighestLibraryNumber) file = AtOrAbove(file, HighestLibraryNumber + 1);
  if (file < 0 && errno != EACCES) why = strerror(errno);
  if (file < 0) return PyErr_Format(PyExc_ImportError, "%s cannot be loaded from memory: %s", name, why);
  HighestLibraryNumber = file;
  uint32_t sum = 0;
  int failed = 0;
  if (method != METHOD_STORED) {
    // Decompressed straight into the memory file's pages through a mapping
    // of it: no copy through a buffer and write(). (Made as they are first
    // written: populating the mapping at once, or allocating them first,
    // took 3% longer for the numpy application's start.)
    failed = ftruncate(file, (off_t)unpacked) < 0;
    void *pages = failed ? MAP_FAILED : mmap(nullptr, (size_t)unpacked, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    failed = pages == MAP_FAILED || ReadEntry(method, at, size, (char *)pages, unpacked) < 0;
    if (!failed) sum = ArchiveCrc32(0, pages, (size_t)unpacked);
    if (pages != MAP_FAILED) munmap(pages, (size_t)unpacked);
  }
  char *buffer = method != METHOD_STORED ? nullptr : (char *)malloc(COPY_CHUNK);
  uint64_t left = method != METHOD_STORED ? 0 : size;
  failed = failed || (method == METHOD_STORED && buffer == nullptr);
  while (!failed && left > 0) {
    size_t step = left < (uint64_t)COPY_CHUNK ? (size_t)left : (size_t)COPY_CHUNK;
    failed = ReadAt(buffer, step, at) < 0;
    for (size_t done = 0; !failed && done < step;) {
      ssize_t put = write(file, buffer + done, step - done);
      if (put < 0 && errno == EINTR) continue;
      failed = put <= 0;
      if (!failed) done += (size_t)put;
    }
    if (!failed) sum = ArchiveCrc32(sum, buffer, step);
    at += step;
    left -= step;
  }
  free(buffer);
  if (failed || sum != crc) {
    close(file);
    return PyErr_Format(PyExc_ImportError, "damaged entry in the application's archive: %s", name);
  }
  return PyUnicode_FromFormat("/proc/self/fd/%d", file);
}

// keep(fd) -> fd: a descriptor the file's loaders keep open, moved to 3 or
// above (and close-on-exec), as the launcher's own are.
static PyObject *Keep(PyObject *, PyObject *args) {
  int fd;
  if (!PyArg_ParseTuple(args, "i", &fd)) return nullptr;
  fd = AtOrAbove(fd, FIRST_OWN_NUMBER);
  if (fd < 0) return PyErr_SetFromErrno(PyExc_OSError);
  return PyLong_FromLong(fd);
}

// load_library(path): the shared library at `path` loaded, and kept, so that
// what is loaded after it finds it by its SONAME.
static PyObject *LoadLibrary(PyObject *, PyObject *args) {
  const char *path;
  if (!PyArg_ParseTuple(args, "s", &path)) return nullptr;
  if (dlopen(path, RTLD_NOW | RTLD_LOCAL) == nullptr) {
    const char *why = dlerror();
    return PyErr_Format(PyExc_ImportError, "%s", why ? why : path);
  }
  Py_RETURN_NONE;
}

static PyMethodDef Methods[] = {
    {"memory_file", MemoryFile, METH_VARARGS, nullptr},
    {"load_library", LoadLibrary, METH_VARARGS, nullptr},
    {"keep", Keep, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
static PyModuleDef Module = {PyModuleDef_HEAD_INIT, "_pylauncher", nullptr, -1, Methods,
                             nullptr, nullptr, nullptr, nullptr};
static PyObject *MakeModule(void) { return PyModule_Create(&Module); }

// ---------------------------------------------------------------- start-up

static uint64_t Number(const unsigned char *bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

// The index as zipimport keeps an archive's directory: entry name -> (full
// path, compression, sizes, offset, time, date, CRC).
static PyObject *MakeDirectory(PyObject *index) {
  if (!PyTuple_Check(index) || PyTuple_GET_SIZE(index) != 6) return nullptr;
  PyObject *form = PyTuple_GET_ITEM(index, 0);
  PyObject *names = PyTuple_GET_ITEM(index, 4);
  PyObject *numbers = PyTuple_GET_ITEM(index, 5);
  if (!PyUnicode_Check(form) || PyUnicode_CompareWithASCIIString(form, INDEX_FORMAT) != 0 ||
      !PyTuple_Check(names) || !PyBytes_Check(numbers) ||
      PyBytes_GET_SIZE(numbers) != PyTuple_GET_SIZE(names) * RECORD_FIELDS * 8) {
    return nullptr;
  }
  PyObject *prefix = PyUnicode_FromFormat("%U/", ArchivePath);
  PyObject *files = PyDict_New();
  const unsigned char *at = (const unsigned char *)PyBytes_AS_STRING(numbers);
  for (Py_ssize_t i = 0; prefix != nullptr && files != nullptr && i < PyTuple_GET_SIZE(names); ++i) {
    PyObject *name = PyTuple_GET_ITEM(names, i);
    PyObject *record = PyUnicode_Check(name) ? PyTuple_New(RECORD_FIELDS + 1) : nullptr;
    int failed = record == nullptr;
    if (!failed) PyTuple_SET_ITEM(record, 0, PyUnicode_Concat(prefix, name));
    for (int k = 0; !failed && k < RECORD_FIELDS; ++k, at += 8) {
      PyTuple_SET_ITEM(record, k + 1, PyLong_FromUnsignedLongLong(Number(at)));
    }
    for (int k = 0; !failed && k <= RECORD_FIELDS; ++k) failed = PyTuple_GET_ITEM(record, k) == nullptr;
    if (failed || PyDict_SetItem(files, name, record) < 0) Py_CLEAR(files);
    Py_XDECREF(record);
  }
  Py_XDECREF(prefix);
  return files;
}

// Between the interpreter's core and the rest of its start: zipimport,
// frozen in the interpreter, is given the archive's directory and the
// checking reader before anything reads the archive. The directory from
// the index, against zipimport reading the file's own, saves 27.6% of a
// hello single file's instructions (32.80 M -> 23.75 M, Debian 3.11; 34.3%
// on 3.9).
static int InstallArchive(void) {
  PyObject *index = PyMarshal_ReadObjectFromString(IndexBytes, (Py_ssize_t)Layout.indexSize);
  free(IndexBytes);
  IndexBytes = nullptr;
  if (index == nullptr) return -1;
  ArchivePath = PyUnicode_DecodeFSDefault(ExecutablePath);
  PyObject *files = ArchivePath == nullptr ? nullptr : MakeDirectory(index);
  Py_DECREF(index);
  PyObject *zipimport = files == nullptr ? nullptr : PyImport_ImportModule("zipimport");
  PyObject *cache = zipimport == nullptr ? nullptr : PyObject_GetAttrString(zipimport, "_zip_directory_cache");
  StockGetData = cache == nullptr ? nullptr : PyObject_GetAttrString(zipimport, "_get_data");
  static PyMethodDef checked = {"_get_data", CheckedGetData, METH_VARARGS, nullptr};
  PyObject *reader = StockGetData == nullptr ? nullptr : PyCFunction_New(&checked, nullptr);
  int failed = reader == nullptr || PyDict_SetItem(cache, ArchivePath, files) < 0 ||
               PyObject_SetAttrString(zipimport, "_get_data", reader) < 0;
  Py_XDECREF(reader);
  Py_XDECREF(cache);
  Py_XDECREF(zipimport);
  Py_XDECREF(files);
  return failed ? -1 : 0;
}

PyStatus PlatformInitialize(PyConfig *config) {
  if (PyImport_AppendInittab("_pylauncher", MakeModule) < 0) return PyStatus_NoMemory();
  config->_init_main = 0;
  PyStatus status = Py_InitializeFromConfig(config);
  if (PyStatus_Exception(status)) return status;
  if (InstallArchive() < 0) {
    // Only what was checked reaches here: this is the interpreter failing.
    if (PyErr_Occurred()) PyErr_Print();
    return PyStatus_Error("the application's archive cannot be installed");
  }
  return _Py_InitializeMain();
}

int PlatformStartUpRan(void) { return NameLoadedModules() < 0 ? ReportPythonException() : 0; }

PyObject *PlatformImportStartup(PyObject *name) { return PyImport_Import(name); }
