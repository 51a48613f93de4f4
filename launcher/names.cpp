// Names the code of the modules that the interpreter imported from the
// application's folder while it started (the encodings, and before 3.11
// codecs, io and abc) after their files in the folder, as __startup__ names
// every module it imports later: a traceback then reads a source only where
// it was shipped, never a file of the same name in the current directory.
// The loaders name a module's code while they make it; these modules' code
// is gone by then, so their functions and methods are walked instead. In C,
// against the same walk in Python that __startup__ runs on Windows
// (startup_names.py in the packager), it saves 4.1% of a hello folder's
// instructions (22.98 M -> 22.05 M, Debian 3.11; 9.5% on 3.8), 3.2% of a
// single file's (24.54 M -> 23.75 M).
#include "launcher.h"

// What the walk is given, from the import system of the running interpreter.
struct Naming {
  PyObject *separators;  // the platform's path separators, the first its own
  PyObject *fix;         // _imp._fix_co_filename
  PyObject *module;      // the module's name: its own classes carry it
  PyObject *own;         // the module's source file name, its compiled one less the "c"
  PyObject *target;      // that name in the module's directory
  PyObject *seen;        // the classes walked already
};

// Attribute names, made once.
static PyObject *ModuleKey, *FunctionKey, *AccessorKeys[3];

static bool IsSeparator(const Naming &naming, Py_UCS4 c) {
  return PyUnicode_FindChar(naming.separators, c, 0, PyUnicode_GET_LENGTH(naming.separators), 1) >= 0;
}

// Whether `name`, the file a code object was compiled as, is the module's own
// file by a relative name: code that a decorator wraps carries another file's
// name, and an absolute name was given by someone else on purpose.
static bool IsOwnRelativeName(const Naming &naming, PyObject *name) {
  if (name == nullptr || !PyUnicode_Check(name)) return false;
  Py_ssize_t length = PyUnicode_GET_LENGTH(name);
  Py_ssize_t own = PyUnicode_GET_LENGTH(naming.own);
  if (length < own || PyUnicode_Tailmatch(name, naming.own, 0, length, 1) != 1) return false;
  if (length > own && !IsSeparator(naming, PyUnicode_ReadChar(name, length - own - 1))) return false;
  Py_UCS4 first = PyUnicode_ReadChar(name, 0);
  if (first == '<' || IsSeparator(naming, first)) return false;
  return !(length > 1 && PyUnicode_ReadChar(name, 1) == ':');  // a drive
}

// Every walking step answers -1 only when the interpreter failed (no
// memory): anything unexpected in a module is left as it is.
static int RenameFunction(const Naming &naming, PyObject *function) {
  if (function == nullptr || !PyFunction_Check(function)) return 0;
  PyObject *code = PyFunction_GetCode(function);  // borrowed
  if (code == nullptr || !PyCode_Check(code)) return 0;
  if (!IsOwnRelativeName(naming, ((PyCodeObject *)code)->co_filename)) return 0;
  PyObject *done = PyObject_CallFunctionObjArgs(naming.fix, code, naming.target, nullptr);
  Py_XDECREF(done);
  return done == nullptr ? -1 : 0;
}

static int RenameAttribute(const Naming &naming, PyObject *owner, PyObject *attribute) {
  PyObject *value = PyObject_GetAttr(owner, attribute);
  if (value == nullptr) return PyErr_Clear(), 0;
  int result = RenameFunction(naming, value);
  Py_DECREF(value);
  return result;
}

static int RenameNamespace(const Naming &naming, PyObject *namespace_);

// A class of the module's own, walked once: one that another module made,
// or the module imported, is that module's.
static int RenameClass(const Naming &naming, PyObject *type) {
  PyObject *members = ((PyTypeObject *)type)->tp_dict;
  if (members == nullptr || !PyDict_Check(members)) return 0;
  PyObject *owner = PyDict_GetItem(members, ModuleKey);  // borrowed, as what the namespace holds
  if (owner == nullptr || !PyUnicode_Check(owner) || PyUnicode_Compare(owner, naming.module) != 0) return 0;
  int seen = PySet_Contains(naming.seen, type);
  if (seen != 0) return seen < 0 ? -1 : 0;
  if (PySet_Add(naming.seen, type) < 0) return -1;
  Py_INCREF(members);
  int result = RenameNamespace(naming, members);
  Py_DECREF(members);
  return result;
}

// The functions of a module's or a class's namespace; of a class, also its
// static and class methods and its properties' accessors, and the classes
// inside it. Renaming changes no namespace, so it is walked in place.
static int RenameNamespace(const Naming &naming, PyObject *namespace_) {
  Py_ssize_t at = 0;
  PyObject *key, *value;
  int result = 0;
  while (result == 0 && PyDict_Next(namespace_, &at, &key, &value)) {
    if (PyFunction_Check(value)) {
      result = RenameFunction(naming, value);
    } else if (Py_TYPE(value) == &PyStaticMethod_Type || Py_TYPE(value) == &PyClassMethod_Type) {
      result = RenameAttribute(naming, value, FunctionKey);
    } else if (Py_TYPE(value) == &PyProperty_Type) {
      for (int i = 0; result == 0 && i < 3; ++i) result = RenameAttribute(naming, value, AccessorKeys[i]);
    } else if (PyType_Check(value)) {
      Py_INCREF(value);
      result = RenameClass(naming, value);
      Py_DECREF(value);
    }
  }
  return result;
}

// Whether `path` lies below one of `roots`, the folder's places.
static bool IsBelowRoots(PyObject *path, PyObject *roots, Py_UCS4 separator) {
  Py_ssize_t length = PyUnicode_GET_LENGTH(path);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(roots); ++i) {
    PyObject *root = PyList_GET_ITEM(roots, i);
    if (!PyUnicode_Check(root)) continue;
    Py_ssize_t end = PyUnicode_GET_LENGTH(root);
    if (end < length && PyUnicode_Tailmatch(path, root, 0, end, -1) == 1 &&
        PyUnicode_ReadChar(path, end) == separator) {
      return true;
    }
  }
  return false;
}

// The module's code named after `file`, its compiled file in the folder.
static int RenameModule(Naming naming, PyObject *module_name, PyObject *file, PyObject *namespace_) {
  Py_ssize_t length = PyUnicode_GET_LENGTH(file);
  Py_ssize_t start = length - 1;
  while (start > 0 && !IsSeparator(naming, PyUnicode_ReadChar(file, start - 1))) --start;
  naming.module = module_name;
  naming.own = PyUnicode_Substring(file, start, length - 1);
  naming.target = PyUnicode_Substring(file, 0, length - 1);
  naming.seen = PySet_New(nullptr);
  int result = naming.own && naming.target && naming.seen ? RenameNamespace(naming, namespace_) : -1;
  Py_XDECREF(naming.own);
  Py_XDECREF(naming.target);
  Py_XDECREF(naming.seen);
  return result;
}

static bool MakeKeys(void) {
  if (ModuleKey != nullptr) return true;
  static const char *const accessors[3] = {"fget", "fset", "fdel"};
  ModuleKey = PyUnicode_InternFromString("__module__");
  FunctionKey = PyUnicode_InternFromString("__func__");
  for (int i = 0; i < 3; ++i) AccessorKeys[i] = PyUnicode_InternFromString(accessors[i]);
  return ModuleKey && FunctionKey && AccessorKeys[0] && AccessorKeys[1] && AccessorKeys[2];
}

static PyObject *ModuleAttribute(PyObject *modules, const char *module, const char *attribute) {
  PyObject *found = PyDict_GetItemString(modules, module);  // borrowed
  return found == nullptr ? nullptr : PyObject_GetAttrString(found, attribute);
}

int NameLoadedModules(void) {
  PyObject *modules = PySys_GetObject("modules");  // borrowed
  PyObject *roots = PySys_GetObject("path");       // borrowed: the folder's places, and only those, now
  if (modules == nullptr || !PyDict_Check(modules) || roots == nullptr || !PyList_Check(roots)) return 0;
  Naming naming = {ModuleAttribute(modules, "_frozen_importlib_external", "path_separators"),
                   ModuleAttribute(modules, "_imp", "_fix_co_filename"),
                   nullptr,
                   nullptr,
                   nullptr,
                   nullptr};
  PyObject *loaded = PyDict_Values(modules);
  PyObject *file_key = PyUnicode_FromString("__file__");
  PyObject *name_key = PyUnicode_FromString("__name__");
  PyObject *compiled = PyUnicode_FromString(".pyc");
  bool given = naming.separators != nullptr && PyUnicode_Check(naming.separators) &&
               PyUnicode_GET_LENGTH(naming.separators) > 0 && naming.fix != nullptr;
  int result = given && loaded && file_key && name_key && compiled && MakeKeys() ? 0 : -1;
  Py_UCS4 separator = result == 0 ? PyUnicode_ReadChar(naming.separators, 0) : 0;
  for (Py_ssize_t i = 0; result == 0 && i < PyList_GET_SIZE(loaded); ++i) {
    PyObject *module = PyList_GET_ITEM(loaded, i);
    if (!PyModule_Check(module)) continue;
    PyObject *namespace_ = PyModule_GetDict(module);  // borrowed, as the items below
    PyObject *file = PyDict_GetItem(namespace_, file_key);
    if (file == nullptr || !PyUnicode_Check(file)) continue;
    if (PyUnicode_Tailmatch(file, compiled, 0, PY_SSIZE_T_MAX, 1) != 1 ||
        !IsBelowRoots(file, roots, separator))
      continue;
    PyObject *module_name = PyDict_GetItem(namespace_, name_key);
    if (module_name == nullptr || !PyUnicode_Check(module_name)) continue;
    Py_INCREF(module_name);
    Py_INCREF(file);
    result = RenameModule(naming, module_name, file, namespace_);
    Py_DECREF(file);
    Py_DECREF(module_name);
  }
  Py_XDECREF(compiled);
  Py_XDECREF(name_key);
  Py_XDECREF(file_key);
  Py_XDECREF(loaded);
  Py_XDECREF(naming.separators);
  Py_XDECREF(naming.fix);
  if (result < 0 && !PyErr_Occurred()) PyErr_NoMemory();
  return result;
}
