#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>
#include <wchar.h>

#include "launcher.h"
#include "pathlogic.h"
#include "platform.h"

// The mark by which a packaged parent tells a child that it started it as
// one of multiprocessing's (packager/templates/multiprocessing_children.py), which alone has
// the child run the code that its command line names.
static const char CHILD_MARK[] = "PYLAUNCHER_MULTIPROCESSING_PARENT";

// In secure-execution mode (set-user-ID, set-group-ID, file capabilities:
// the kernel's AT_SECURE) the environment is the caller's, who has fewer
// rights than the program: no mark of a child is taken from it, as the C
// library takes no loader's variable from it.
void PlatformGuardEnvironment(void) {
  if (getauxval(AT_SECURE) != 0) unsetenv(CHILD_MARK);
}

int PlatformExecutablePath(PathChar *buffer, int size) {
  // The kernel's own record of the running file: symbolic links already
  // resolved, independent of argv[0], PATH and the current directory.
  ssize_t length = readlink("/proc/self/exe", buffer, (size_t)size);
  if (length <= 0) return 0;
  if (length >= size) return size;  // filled to the last byte: the path was cut
  buffer[length] = 0;
  return (int)length;
}

void PlatformRemoveFileSpec(PathChar *path) { RemoveFileSpecPosix(path); }

size_t PlatformPathLength(const PathChar *path) { return strlen(path); }

void PlatformFormatSearchPath(PathChar *block, size_t count, const PathChar *directory) {
  FormatSearchPathPosix(block, count, directory);
}

PyStatus PlatformConfigSetString(PyConfig *config, wchar_t **field, const PathChar *value) {
  return PyConfig_SetBytesString(config, field, value);
}

PyStatus PlatformConfigSetArgv(PyConfig *config, int argc, PathChar **argv) {
  return PyConfig_SetBytesArgv(config, argc, argv);
}

PyStatus PlatformConfigAppendPath(PyConfig *config, const PathChar *entry) {
  wchar_t *wide = Py_DecodeLocale(entry, nullptr);
  if (wide == nullptr) return PyStatus_NoMemory();
  PyStatus status = PyWideStringList_Append(&config->module_search_paths, wide);
  PyMem_RawFree(wide);
  return status;
}
