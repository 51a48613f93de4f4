// The stand-in interpreter's own header: the part of CPython's embedding
// interface that the launcher calls, written from the public documentation of
// the C API ("Initialization, Finalization, and Threads", "Python
// Initialization Configuration", "Reference Counting", "Exception Handling",
// "Importing Modules", "Object Protocol", "Memory Management").
//
// It serves the Windows test build only, which compiles the launcher's
// unchanged sources against it and links against the stand-in python38.dll.
// That build is a test double and never a release: a real build uses the
// headers of a real Python installation. Declared with the documented names
// and signatures; the structures' layout is this header's own (the stand-in
// DLL is compiled against it too) and holds only the fields the launcher sets
// plus the few that show what an isolated configuration means.
#ifndef FAKEPYTHON_PYTHON_H
#define FAKEPYTHON_PYTHON_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef FAKEPYTHON_BUILDING
#define PyAPI_FUNC(type) __declspec(dllexport) type
#else
#define PyAPI_FUNC(type) __declspec(dllimport) type
#endif
#define FAKEPYTHON_NORETURN __attribute__((__noreturn__))

#ifdef __cplusplus
extern "C" {
#endif

typedef intptr_t Py_ssize_t;

typedef struct _object {
  Py_ssize_t ob_refcnt;
  void *ob_type;
} PyObject;

// Initialization status: success, an error (with the function that met it), or
// an exit with a status.
typedef struct {
  int _kind;  // the stand-in's own: 0 success, 1 error, 2 exit
  const char *func;
  const char *err_msg;
  int exitcode;
} PyStatus;

typedef struct {
  Py_ssize_t length;
  wchar_t **items;
} PyWideStringList;

typedef struct {
  int allocator;
  int configure_locale;
  int coerce_c_locale;
  int coerce_c_locale_warn;
  int dev_mode;
  int isolated;
  int legacy_windows_fs_encoding;
  int parse_argv;
  int use_environment;
  int utf8_mode;
} PyPreConfig;

typedef struct {
  int isolated;
  int use_environment;
  int user_site_directory;
  int install_signal_handlers;
  int configure_c_stdio;
  int buffered_stdio;
  int site_import;
  int pathconfig_warnings;
  int parse_argv;
  PyWideStringList argv;
  wchar_t *program_name;
  wchar_t *home;
  wchar_t *executable;
  wchar_t *prefix;
  wchar_t *exec_prefix;
  int module_search_paths_set;
  PyWideStringList module_search_paths;
} PyConfig;

PyAPI_FUNC(int) PyStatus_Exception(PyStatus status);
PyAPI_FUNC(void) Py_ExitStatusException(PyStatus status) FAKEPYTHON_NORETURN;

PyAPI_FUNC(void) PyPreConfig_InitIsolatedConfig(PyPreConfig *preconfig);
PyAPI_FUNC(PyStatus) Py_PreInitialize(const PyPreConfig *preconfig);

PyAPI_FUNC(void) PyConfig_InitIsolatedConfig(PyConfig *config);
PyAPI_FUNC(PyStatus) PyConfig_SetString(PyConfig *config, wchar_t **config_str, const wchar_t *str);
PyAPI_FUNC(PyStatus) PyConfig_SetArgv(PyConfig *config, Py_ssize_t argc, wchar_t *const *argv);
PyAPI_FUNC(PyStatus) PyWideStringList_Append(PyWideStringList *list, const wchar_t *item);
PyAPI_FUNC(void) PyConfig_Clear(PyConfig *config);
PyAPI_FUNC(PyStatus) Py_InitializeFromConfig(const PyConfig *config);

PyAPI_FUNC(int) Py_IsInitialized(void);
PyAPI_FUNC(int) Py_FinalizeEx(void);
PyAPI_FUNC(void) Py_FatalError(const char *message) FAKEPYTHON_NORETURN;

PyAPI_FUNC(void *) PyMem_RawMalloc(size_t n);

PyAPI_FUNC(void) PyErr_Print(void);

PyAPI_FUNC(PyObject *) PyUnicode_FromString(const char *u);
PyAPI_FUNC(PyObject *) PyUnicode_FromWideChar(const wchar_t *w, Py_ssize_t size);
PyAPI_FUNC(PyObject *) PyImport_Import(PyObject *name);
PyAPI_FUNC(PyObject *) PyObject_GetAttrString(PyObject *o, const char *attr_name);
PyAPI_FUNC(PyObject *) PyObject_CallObject(PyObject *callable, PyObject *args);
PyAPI_FUNC(int) PySys_SetObject(const char *name, PyObject *v);

// Releasing the last reference destroys the object through the interpreter.
PyAPI_FUNC(void) _Py_Dealloc(PyObject *op);

#ifdef __cplusplus
}
#endif

static inline void Py_DECREF(PyObject *op) {
  if (--op->ob_refcnt == 0) _Py_Dealloc(op);
}

#endif
