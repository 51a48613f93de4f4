#include <stdio.h>

#include "launcher.h"

int ReportFatalError(const char *message) {
  if (Py_IsInitialized()) {
    PyErr_Print();
    Py_FatalError(message);
  }
  fprintf(stderr, "Fatal error: %s\n", message);
  return -1;
}

int ReportPythonException(void) {
  // A pending SystemExit does not come back from here: the interpreter ends
  // the process with the exception's status.
  PyErr_Print();
  return -1;
}
