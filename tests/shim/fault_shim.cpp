// Preloaded into the launcher (LD_PRELOAD) to make the interpreter calls that
// the launcher makes on its own behalf fail for real, one at a time:
//
//   FAULT_SHIM_FAIL=raw-malloc:N   the first PyMem_RawMalloc of exactly N bytes
//                                  returns NULL
//   FAULT_SHIM_FAIL=startup-name   PyUnicode_FromString("__startup__") raises
//                                  MemoryError and returns NULL
//
// FAULT_SHIM_LOG names a file that gets one line per injected fault and one
// per start of the interpreter, so a test can tell that its fault was reached
// and what came after it. The variables are the tests' own: the interpreter is
// told to ignore PYTHON* variables, and these must not depend on that.
// Every other call goes on to the real interpreter library.
#include <Python.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

void Log(const char *line) {
  const char *path = getenv("FAULT_SHIM_LOG");
  if (path == nullptr) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line, strlen(line));
  (void)ignored;
  close(fd);
}

const char *Fault() {
  const char *fault = getenv("FAULT_SHIM_FAIL");
  return fault ? fault : "";
}

template <typename F>
F Next(const char *name) {
  void *symbol = dlsym(RTLD_NEXT, name);
  if (symbol == nullptr) {
    Log("missing symbol\n");
    abort();
  }
  return reinterpret_cast<F>(symbol);
}

bool raw_malloc_failed = false;
bool startup_name_failed = false;

}  // namespace

extern "C" {

void *PyMem_RawMalloc(size_t size) {
  static auto next = Next<void *(*)(size_t)>("PyMem_RawMalloc");
  const char *fault = Fault();
  const char prefix[] = "raw-malloc:";
  if (!raw_malloc_failed && strncmp(fault, prefix, sizeof prefix - 1) == 0 &&
      strtoull(fault + sizeof prefix - 1, nullptr, 10) == size) {
    raw_malloc_failed = true;
    Log("fault raw-malloc\n");
    return nullptr;
  }
  return next(size);
}

PyObject *PyUnicode_FromString(const char *text) {
  static auto next = Next<PyObject *(*)(const char *)>("PyUnicode_FromString");
  if (!startup_name_failed && strcmp(Fault(), "startup-name") == 0 && strcmp(text, "__startup__") == 0) {
    startup_name_failed = true;
    Log("fault startup-name\n");
    return PyErr_NoMemory();
  }
  return next(text);
}

PyStatus Py_PreInitialize(const PyPreConfig *config) {
  static auto next = Next<PyStatus (*)(const PyPreConfig *)>("Py_PreInitialize");
  Log("pre-initialize\n");
  return next(config);
}

PyStatus Py_InitializeFromConfig(const PyConfig *config) {
  static auto next = Next<PyStatus (*)(const PyConfig *)>("Py_InitializeFromConfig");
  Log("initialize\n");
  return next(config);
}

}  // extern "C"
