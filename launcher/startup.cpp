#include <string.h>
#include <wchar.h>

#include "launcher.h"
#include "pathlogic.h"

PathChar ExecutablePath[EXECUTABLE_PATH_CHARS];
PathChar ExecutableDirectory[EXECUTABLE_PATH_CHARS];
PathChar *ModuleSearchPath;

// A configuration step the interpreter refuses ends the process the way
// Py_Initialize ends it when it cannot start: inside the interpreter.
static void Check(PyStatus status) {
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);
}

static void PreInitialize(void) {
  PyPreConfig preconfig;
  PyPreConfig_InitIsolatedConfig(&preconfig);
  // Follow the user's locale, and under the C or POSIX locale run in UTF-8
  // mode as the python command does, but never coerce the locale: that would
  // change the environment the application's child processes inherit.
  preconfig.configure_locale = 1;
  preconfig.coerce_c_locale = 0;
  preconfig.coerce_c_locale_warn = 0;
  preconfig.utf8_mode = -1;
  Check(Py_PreInitialize(&preconfig));
}

static void ConfigureAndInitialize(PyConfig &config, size_t directoryLength, int argc, PathChar **argv) {
  PyConfig_InitIsolatedConfig(&config);
  config.site_import = 0;
  config.pathconfig_warnings = 0;
  config.use_environment = 0;
  // Isolation would leave Ctrl-C killing the process instead of raising
  // KeyboardInterrupt, and the standard streams unconfigured.
  config.install_signal_handlers = 1;
  config.configure_c_stdio = 1;
  Check(PlatformConfigSetString(&config, &config.program_name, ExecutablePath));
  // A home of our own keeps the interpreter from looking for a ._pth or
  // pyvenv.cfg to take over the search path; the prefixes it derives from it
  // are cleared once it runs.
  Check(PlatformConfigSetString(&config, &config.home, ExecutableDirectory));
  // Interpreters before 3.11 work out their paths themselves, reading a
  // pyvenv.cfg beside the executable on the way, unless every one is given.
  Check(PlatformConfigSetString(&config, &config.executable, ExecutablePath));
  Check(PyConfig_SetString(&config, &config.prefix, L""));
  Check(PyConfig_SetString(&config, &config.exec_prefix, L""));

  // The block holds both entries joined by the delimiter; ending the first one
  // there hands them over without splitting on a character that a directory
  // name may contain too.
  size_t delimiter = SearchPathDelimiterOffset(directoryLength);
  ModuleSearchPath[delimiter] = 0;
  Check(PlatformConfigSearchPath(&config, ModuleSearchPath, ModuleSearchPath + delimiter + 1));
  config.module_search_paths_set = 1;

  config.parse_argv = 0;
  Check(PlatformConfigSetArgv(&config, argc, argv));
  Check(PlatformInitialize(&config));
}

static int SetSysStrings(const char *const *names, size_t count, const wchar_t *value) {
  PyObject *text = PyUnicode_FromWideChar(value, -1);
  if (text == nullptr) return ReportPythonException();
  for (size_t i = 0; i < count; ++i) {
    if (PySys_SetObject(names[i], text) < 0) return ReportPythonException();
  }
  Py_DECREF(text);
  return 0;
}

// What the interpreter derived from our home and, on some versions, from
// PYTHONEXECUTABLE despite being told to ignore the environment, is put back
// to what the launcher decided.
static int SetSysLocations(const PyConfig &config) {
  static const char *const prefixes[] = {"prefix", "exec_prefix", "base_prefix", "base_exec_prefix"};
  static const char *const executables[] = {"executable", "_base_executable"};
  if (SetSysStrings(prefixes, 4, L"") < 0) return -1;
  return SetSysStrings(executables, 2, config.program_name);
}

int StartInterpreter(int argc, PathChar **argv) {
  PlatformGuardEnvironment();
  // A cut path could name a prefix of the real directory and so run whatever
  // code lies there: refuse it rather than use it.
  int length = PlatformExecutablePath(ExecutablePath, EXECUTABLE_PATH_CHARS);
  if (length <= 0 || length >= EXECUTABLE_PATH_CHARS) {
    return ReportFatalError("Unable to get executable name!");
  }
  memcpy(ExecutableDirectory, ExecutablePath, sizeof ExecutablePath);
  PlatformRemoveFileSpec(ExecutableDirectory);

  size_t n = PlatformPathLength(ExecutableDirectory);
  size_t chars = SearchPathBlockChars(n);
  // The raw allocator is the one that may be used before the interpreter runs.
  ModuleSearchPath = (PathChar *)PyMem_RawMalloc(chars * sizeof(PathChar));
  if (ModuleSearchPath == nullptr) return ReportFatalError("Out of memory creating sys.path!");
  PlatformFormatSearchPath(ModuleSearchPath, chars, ExecutableDirectory);
  if (PlatformCheckLayout() < 0) return -1;

  PreInitialize();
  PyConfig config;
  ConfigureAndInitialize(config, n, argc, argv);
  int result = PlatformStartUpRan();
  if (result == 0) result = SetSysLocations(config);
  PyConfig_Clear(&config);
  return result;
}
