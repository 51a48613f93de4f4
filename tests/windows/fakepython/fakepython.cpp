// A stand-in python38.dll for the Windows tests: a test double, never shipped.
//
// It exports what the launcher calls and writes one record per call on
// standard output, so that a test sees what reached the interpreter and in
// which order. A record is one line: the function's name, then its arguments,
// each after a tab. Wide strings are written as UTF-8; a control character or
// an unpaired surrogate is written as \uXXXX (the backslash itself stays as it
// is). Objects appear by a label: 'text' for a string, <module 'name'>,
// <function name>, <name() result>.
//
// fakepython.cfg beside the DLL (the application's directory) steers it, one
// directive a line:
//   fail FUNCTION                   that call fails as the interpreter's does
//   systemexit FUNCTION CODE        that call raises SystemExit(CODE), or
//                                   returns an exit status of CODE
// A failing call returns null (or an error status, or -1) with an exception
// pending, as documented; PyMem_RawMalloc just returns null. As in CPython
// 3.8 and later: PyErr_Print with a SystemExit pending ends the process with
// its code; Py_ExitStatusException ends it with an exit status's code, or
// reports an error status as a fatal error and exits with status 1; and
// Py_FatalError reports and calls abort(). Under Wine the stand-in's C
// runtime, msvcrt, ends an abort with status 3; the real interpreter's UCRT
// hands it to Windows Error Reporting by default, and the process then ends
// with 0xC0000409.
//
// Misuse that the real interpreter would punish with a crash (an object call
// before start-up or after finalization, an object used after its release)
// ends the process with status 99 and a line on standard error instead.
#define FAKEPYTHON_BUILDING
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <string>
#include <vector>

#include "Python.h"

namespace {

struct FakeObject {
  PyObject base;  // first, so that a PyObject * is a FakeObject *
  char *label;
  bool alive;
};

struct Exception {
  bool pending;
  bool systemExit;
  int code;
  std::string type;
  std::string message;
};

std::string FailingCall;
std::string SystemExitCall;
int SystemExitCode;
bool ConfigLoaded;

bool Initialized;
bool PreInitialized;
const PyConfig *LastConfig;  // the one PyConfig_InitIsolatedConfig saw, to name its fields
Exception Pending;
std::vector<FakeObject *> Objects;

struct SysEntry {
  std::string name;
  PyObject *value;
};
std::vector<SysEntry> Sys;

void WriteHandle(DWORD which, const std::string &text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(which), text.data(), (DWORD)text.size(), &written, nullptr);
}

void Record(const std::vector<std::string> &fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += '\t';
    line += fields[i];
  }
  WriteHandle(STD_OUTPUT_HANDLE, line + "\n");
}

void Escape(std::string &out, unsigned unit) {
  char buffer[8];
  snprintf(buffer, sizeof buffer, "\\u%04x", unit);
  out += buffer;
}

void AppendUtf8(std::string &out, unsigned long c) {
  if (c < 0x80) {
    out += (char)c;
  } else if (c < 0x800) {
    out += (char)(0xc0 | (c >> 6));
    out += (char)(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += (char)(0xe0 | (c >> 12));
    out += (char)(0x80 | ((c >> 6) & 0x3f));
    out += (char)(0x80 | (c & 0x3f));
  } else {
    out += (char)(0xf0 | (c >> 18));
    out += (char)(0x80 | ((c >> 12) & 0x3f));
    out += (char)(0x80 | ((c >> 6) & 0x3f));
    out += (char)(0x80 | (c & 0x3f));
  }
}

// UTF-16 units as UTF-8, with nothing replaced silently.
std::string Utf8(const wchar_t *w, Py_ssize_t size = -1) {
  if (w == nullptr) return "NULL";
  if (size < 0) size = (Py_ssize_t)wcslen(w);
  std::string out;
  for (Py_ssize_t i = 0; i < size; ++i) {
    unsigned unit = w[i];
    if (unit >= 0xd800 && unit < 0xdc00 && i + 1 < size && w[i + 1] >= 0xdc00 && w[i + 1] < 0xe000) {
      AppendUtf8(out, 0x10000 + ((unsigned long)(unit - 0xd800) << 10) + (w[i + 1] - 0xdc00u));
      ++i;
    } else if (unit < 0x20 || unit == 0x7f || (unit >= 0xd800 && unit < 0xe000)) {
      Escape(out, unit);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

[[noreturn]] void Misuse(const std::string &what) {
  WriteHandle(STD_ERROR_HANDLE, "fakepython: " + what + "\n");
  _exit(99);
}

std::string Trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The directory this DLL was loaded from, which is the application's.
std::wstring ConfigPath() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     (LPCWSTR)(void *)&ConfigPath, &self);
  std::vector<wchar_t> buffer(32768);
  DWORD n = GetModuleFileNameW(self, buffer.data(), (DWORD)buffer.size());
  std::wstring path(buffer.data(), n);
  return path.substr(0, path.rfind(L'\\') + 1) + L"fakepython.cfg";
}

void LoadConfig() {
  if (ConfigLoaded) return;
  ConfigLoaded = true;
  FILE *f = _wfopen(ConfigPath().c_str(), L"rb");
  if (f == nullptr) return;
  char line[512];
  while (fgets(line, sizeof line, f) != nullptr) {
    std::string text = Trim(line);
    char function[128];
    int code = 0;
    if (text.empty() || text[0] == '#') continue;
    if (sscanf(text.c_str(), "fail %127s", function) == 1) {
      FailingCall = function;
    } else if (sscanf(text.c_str(), "systemexit %127s %d", function, &code) == 2) {
      SystemExitCall = function;
      SystemExitCode = code;
    } else {
      Misuse("cannot read fakepython.cfg line: " + text);
    }
  }
  fclose(f);
}

bool Fails(const char *function) {
  LoadConfig();
  return FailingCall == function;
}

bool RaisesSystemExit(const char *function) {
  LoadConfig();
  return SystemExitCall == function;
}

void Raise(const std::string &type, const std::string &message) { Pending = {true, false, 0, type, message}; }

void RaiseSystemExit() {
  Pending = {true, true, SystemExitCode, "SystemExit", std::to_string(SystemExitCode)};
}

// What fakepython.cfg asks of one of the application's calls: a SystemExit,
// or the failure the interpreter would raise there. True when it raised.
bool Injected(const char *function, const std::string &type, const std::string &message) {
  if (RaisesSystemExit(function)) {
    RaiseSystemExit();
    return true;
  }
  if (Fails(function)) {
    Raise(type, message);
    return true;
  }
  return false;
}

void RequireRunning(const char *function) {
  if (!Initialized) Misuse(std::string(function) + " called while the interpreter is not running");
}

FakeObject *Object(PyObject *op, const char *function) {
  FakeObject *object = reinterpret_cast<FakeObject *>(op);
  bool known = false;
  for (FakeObject *o : Objects) known = known || o == object;
  if (!known) Misuse(std::string(function) + " given an object the interpreter never made");
  if (!object->alive) Misuse(std::string(function) + " given " + object->label + " after its release");
  return object;
}

std::string Label(PyObject *op, const char *function) {
  return op == nullptr ? "NULL" : Object(op, function)->label;
}

PyObject *NewObject(const std::string &label) {
  FakeObject *object = (FakeObject *)calloc(1, sizeof(FakeObject));
  object->base.ob_refcnt = 1;
  object->label = _strdup(label.c_str());
  object->alive = true;
  Objects.push_back(object);
  return &object->base;
}

// The interpreter's own references, dropped without a record: only the
// launcher's releases are recorded.
void DropReference(PyObject *op) {
  if (--op->ob_refcnt == 0) reinterpret_cast<FakeObject *>(op)->alive = false;
}

PyStatus Ok() { return PyStatus{0, nullptr, nullptr, 0}; }

PyStatus Error(const char *function, const char *message) { return PyStatus{1, function, message, 0}; }

wchar_t *Copy(const wchar_t *s) {
  size_t n = wcslen(s) + 1;
  wchar_t *copy = (wchar_t *)malloc(n * sizeof(wchar_t));
  memcpy(copy, s, n * sizeof(wchar_t));
  return copy;
}

void Append(PyWideStringList *list, const wchar_t *item) {
  list->items = (wchar_t **)realloc(list->items, (size_t)(list->length + 1) * sizeof(wchar_t *));
  list->items[list->length++] = Copy(item);
}

void ClearList(PyWideStringList *list) {
  for (Py_ssize_t i = 0; i < list->length; ++i) free(list->items[i]);
  free(list->items);
  list->length = 0;
  list->items = nullptr;
}

std::string FieldName(const PyConfig *config, wchar_t **field) {
  if (config != LastConfig) return "(a configuration never initialized)";
  if (field == &LastConfig->program_name) return "program_name";
  if (field == &LastConfig->home) return "home";
  if (field == &LastConfig->executable) return "executable";
  if (field == &LastConfig->prefix) return "prefix";
  if (field == &LastConfig->exec_prefix) return "exec_prefix";
  return "(another field)";
}

std::string ListName(const PyWideStringList *list) {
  if (LastConfig != nullptr && list == &LastConfig->module_search_paths) return "module_search_paths";
  if (LastConfig != nullptr && list == &LastConfig->argv) return "argv";
  return "(another list)";
}

std::vector<std::string> ListRecord(const char *name, const PyWideStringList &list) {
  std::vector<std::string> fields{"config", name};
  for (Py_ssize_t i = 0; i < list.length; ++i) fields.push_back(Utf8(list.items[i]));
  return fields;
}

void RecordFlag(const char *owner, const char *name, int value) {
  Record({owner, name, std::to_string(value)});
}

}  // namespace

extern "C" {

int PyStatus_Exception(PyStatus status) {
  Record({"PyStatus_Exception", status._kind == 0 ? "success" : status._kind == 1 ? "error" : "exit"});
  return status._kind != 0;
}

void Py_ExitStatusException(PyStatus status) {
  Record({"Py_ExitStatusException", status.func ? status.func : "NULL",
          status.err_msg ? status.err_msg : "NULL", std::to_string(status.exitcode)});
  if (status._kind == 2) exit(status.exitcode);
  std::string where = status.func ? std::string(status.func) + ": " : "";
  WriteHandle(STD_ERROR_HANDLE, "Fatal Python error: " + where +
                                    (status.err_msg ? status.err_msg : "<message not set>") + "\n");
  exit(1);
}

// Every field the launcher is expected to set starts at a value it must
// change, so that a missing assignment shows in the records.
void PyPreConfig_InitIsolatedConfig(PyPreConfig *preconfig) {
  Record({"PyPreConfig_InitIsolatedConfig"});
  memset(preconfig, 0, sizeof *preconfig);
  preconfig->coerce_c_locale = 1;
  preconfig->coerce_c_locale_warn = 1;
  preconfig->isolated = 1;
}

PyStatus Py_PreInitialize(const PyPreConfig *preconfig) {
  Record({"Py_PreInitialize"});
  RecordFlag("preconfig", "configure_locale", preconfig->configure_locale);
  RecordFlag("preconfig", "coerce_c_locale", preconfig->coerce_c_locale);
  RecordFlag("preconfig", "coerce_c_locale_warn", preconfig->coerce_c_locale_warn);
  RecordFlag("preconfig", "utf8_mode", preconfig->utf8_mode);
  RecordFlag("preconfig", "isolated", preconfig->isolated);
  RecordFlag("preconfig", "use_environment", preconfig->use_environment);
  if (Fails("Py_PreInitialize")) return Error("Py_PreInitialize", "refused by fakepython.cfg");
  PreInitialized = true;
  return Ok();
}

void PyConfig_InitIsolatedConfig(PyConfig *config) {
  Record({"PyConfig_InitIsolatedConfig"});
  memset(config, 0, sizeof *config);
  config->isolated = 1;
  config->use_environment = 1;
  config->buffered_stdio = 1;
  config->site_import = 1;
  config->pathconfig_warnings = 1;
  config->parse_argv = 1;
  LastConfig = config;
}

PyStatus PyConfig_SetString(PyConfig *config, wchar_t **config_str, const wchar_t *str) {
  Record({"PyConfig_SetString", FieldName(config, config_str), Utf8(str)});
  if (Fails("PyConfig_SetString")) return Error("PyConfig_SetString", "refused by fakepython.cfg");
  free(*config_str);
  *config_str = str ? Copy(str) : nullptr;
  return Ok();
}

PyStatus PyConfig_SetArgv(PyConfig *config, Py_ssize_t argc, wchar_t *const *argv) {
  std::vector<std::string> fields{"PyConfig_SetArgv", std::to_string(argc)};
  for (Py_ssize_t i = 0; i < argc; ++i) fields.push_back(Utf8(argv[i]));
  Record(fields);
  if (Fails("PyConfig_SetArgv")) return Error("PyConfig_SetArgv", "refused by fakepython.cfg");
  ClearList(&config->argv);
  for (Py_ssize_t i = 0; i < argc; ++i) Append(&config->argv, argv[i]);
  return Ok();
}

PyStatus PyWideStringList_Append(PyWideStringList *list, const wchar_t *item) {
  Record({"PyWideStringList_Append", ListName(list), Utf8(item)});
  if (Fails("PyWideStringList_Append")) return Error("PyWideStringList_Append", "refused by fakepython.cfg");
  Append(list, item);
  return Ok();
}

void PyConfig_Clear(PyConfig *config) {
  Record({"PyConfig_Clear"});
  for (wchar_t **field :
       {&config->program_name, &config->home, &config->executable, &config->prefix, &config->exec_prefix}) {
    free(*field);
    *field = nullptr;
  }
  ClearList(&config->argv);
  ClearList(&config->module_search_paths);
}

PyStatus Py_InitializeFromConfig(const PyConfig *config) {
  Record({"Py_InitializeFromConfig"});
  if (!PreInitialized) Misuse("Py_InitializeFromConfig before Py_PreInitialize");
  RecordFlag("config", "isolated", config->isolated);
  RecordFlag("config", "use_environment", config->use_environment);
  RecordFlag("config", "site_import", config->site_import);
  RecordFlag("config", "pathconfig_warnings", config->pathconfig_warnings);
  RecordFlag("config", "install_signal_handlers", config->install_signal_handlers);
  RecordFlag("config", "configure_c_stdio", config->configure_c_stdio);
  RecordFlag("config", "parse_argv", config->parse_argv);
  Record({"config", "program_name", Utf8(config->program_name)});
  Record({"config", "home", Utf8(config->home)});
  Record({"config", "executable", Utf8(config->executable)});
  Record({"config", "prefix", Utf8(config->prefix)});
  Record({"config", "exec_prefix", Utf8(config->exec_prefix)});
  RecordFlag("config", "module_search_paths_set", config->module_search_paths_set);
  Record(ListRecord("module_search_paths", config->module_search_paths));
  Record(ListRecord("argv", config->argv));
  if (Fails("Py_InitializeFromConfig")) return Error("Py_InitializeFromConfig", "refused by fakepython.cfg");
  // As a start-up that ends the process does (the python command's --version).
  if (RaisesSystemExit("Py_InitializeFromConfig")) return PyStatus{2, nullptr, nullptr, SystemExitCode};
  Initialized = true;
  return Ok();
}

int Py_IsInitialized(void) {
  Record({"Py_IsInitialized", Initialized ? "1" : "0"});
  return Initialized ? 1 : 0;
}

// Finalization drops the interpreter's own references; whatever is still
// alive then was left referenced by the launcher, and the record says so.
int Py_FinalizeEx(void) {
  std::vector<std::string> fields{"Py_FinalizeEx"};
  if (Initialized) {
    for (SysEntry &entry : Sys) DropReference(entry.value);
    Sys.clear();
    for (FakeObject *o : Objects) {
      if (o->alive) fields.push_back(std::string("still referenced: ") + o->label);
    }
    Initialized = false;
    Pending.pending = false;
  }
  Record(fields);
  return Fails("Py_FinalizeEx") ? -1 : 0;
}

void Py_FatalError(const char *message) {
  Record({"Py_FatalError", message});
  WriteHandle(STD_ERROR_HANDLE, std::string("Fatal Python error: ") + message + "\n");
  abort();
}

void *PyMem_RawMalloc(size_t n) {
  Record({"PyMem_RawMalloc", std::to_string(n)});
  if (Fails("PyMem_RawMalloc")) return nullptr;
  return malloc(n ? n : 1);
}

void PyErr_Print(void) {
  RequireRunning("PyErr_Print");
  Record({"PyErr_Print", Pending.pending ? Pending.type : "(nothing pending)"});
  if (!Pending.pending) return;
  Pending.pending = false;
  if (Pending.systemExit) {
    // The interpreter finalizes itself and ends the process; nothing of the
    // caller's runs after this.
    Initialized = false;
    exit(Pending.code);
  }
  std::string text = Pending.message.empty() ? Pending.type : Pending.type + ": " + Pending.message;
  WriteHandle(STD_ERROR_HANDLE, "Traceback (most recent call last):\n  (fakepython)\n" + text + "\n");
}

PyObject *PyUnicode_FromString(const char *u) {
  RequireRunning("PyUnicode_FromString");
  Record({"PyUnicode_FromString", u});
  if (Fails("PyUnicode_FromString")) {
    Raise("MemoryError", "");
    return nullptr;
  }
  return NewObject(std::string("'") + u + "'");
}

PyObject *PyUnicode_FromWideChar(const wchar_t *w, Py_ssize_t size) {
  RequireRunning("PyUnicode_FromWideChar");
  Record({"PyUnicode_FromWideChar", Utf8(w, size), std::to_string(size)});
  if (Fails("PyUnicode_FromWideChar")) {
    Raise("MemoryError", "");
    return nullptr;
  }
  return NewObject("'" + Utf8(w, size) + "'");
}

PyObject *PyImport_Import(PyObject *name) {
  RequireRunning("PyImport_Import");
  std::string label = Label(name, "PyImport_Import");
  Record({"PyImport_Import", label});
  if (Injected("PyImport_Import", "ModuleNotFoundError", "No module named " + label)) return nullptr;
  return NewObject("<module " + label + ">");
}

PyObject *PyObject_GetAttrString(PyObject *o, const char *attr_name) {
  RequireRunning("PyObject_GetAttrString");
  std::string label = Label(o, "PyObject_GetAttrString");
  Record({"PyObject_GetAttrString", label, attr_name});
  if (Injected("PyObject_GetAttrString", "AttributeError", label + " has no attribute '" + attr_name + "'")) {
    return nullptr;
  }
  return NewObject(std::string("<function ") + attr_name + ">");
}

PyObject *PyObject_CallObject(PyObject *callable, PyObject *args) {
  RequireRunning("PyObject_CallObject");
  std::string label = Label(callable, "PyObject_CallObject");
  Record({"PyObject_CallObject", label, Label(args, "PyObject_CallObject")});
  if (Injected("PyObject_CallObject", "RuntimeError", "raised by " + label)) return nullptr;
  std::string name = label.substr(label.find(' ') + 1);
  return NewObject("<" + name.substr(0, name.size() - 1) + "() result>");
}

int PySys_SetObject(const char *name, PyObject *v) {
  RequireRunning("PySys_SetObject");
  Record({"PySys_SetObject", name, Label(v, "PySys_SetObject")});
  if (Fails("PySys_SetObject")) {
    Raise("MemoryError", "");
    return -1;
  }
  ++v->ob_refcnt;
  for (SysEntry &entry : Sys) {
    if (entry.name == name) {
      DropReference(entry.value);
      entry.value = v;
      return 0;
    }
  }
  Sys.push_back({name, v});
  return 0;
}

void _Py_Dealloc(PyObject *op) {
  FakeObject *object = Object(op, "_Py_Dealloc");
  Record({"_Py_Dealloc", object->label});
  if (op->ob_refcnt != 0) Misuse(std::string("_Py_Dealloc of ") + object->label + " while still referenced");
  object->alive = false;
}

}  // extern "C"
