#include "launcher.h"

int RunLauncher(int argc, PathChar **argv) {
  int status = 0;
  if (StartInterpreter(argc, argv) < 0) {
    status = 1;
  } else if (RunStartupModule() < 0) {
    status = 1;
  }
  // Output still buffered is written here; if it cannot be, the run did not
  // succeed, whatever came before (the python command answers 120 too).
  if (Py_FinalizeEx() < 0) status = 120;
  return status;
}

int RunStartupModule(void) {
  PyObject *name = PyUnicode_FromString("__startup__");
  if (name == nullptr) return ReportFatalError("Cannot create string for startup module name!");
  PyObject *module = PlatformImportStartup(name);
  if (module == nullptr) return ReportPythonException();
  PyObject *run = PyObject_GetAttrString(module, "run");
  if (run == nullptr) return ReportPythonException();
  PyObject *result = PyObject_CallObject(run, nullptr);
  if (result == nullptr) return ReportPythonException();
  Py_DECREF(result);
  Py_DECREF(run);
  Py_DECREF(module);
  Py_DECREF(name);
  return 0;
}
