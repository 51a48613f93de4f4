// Options the sanitizer runtimes read as the launcher starts, built into the
// launcher of the sanitizer build so that they hold whatever environment a
// test hands it (most hand it a small, clean one). Reports go to files that a
// test of their own checks once the whole suite has run: many tests look at
// only part of standard error, and some expect the process to end by a signal.

#define REPORTS "log_path=" SANITIZER_REPORT_DIR "/report:exitcode=86"

// The interpreter keeps objects of its own past Py_FinalizeEx, and more when
// it ends inside a call (a SystemExit, a failed start): the suppressions name
// the interpreter calls inside which those are made. Only the slow unwinder
// gets from an allocation through the interpreter library, built without
// frame pointers, back to the launcher's call, so that the suppressions can
// see which call it was.
extern "C" const char *__asan_default_options() {
  return REPORTS
      ":detect_leaks=1:check_initialization_order=1:detect_stack_use_after_return=1"
      ":fast_unwind_on_malloc=0:malloc_context_size=100";
}

extern "C" const char *__ubsan_default_options() { return REPORTS ":print_stacktrace=1:halt_on_error=1"; }

extern "C" const char *__lsan_default_options() {
  return "print_suppressions=0:suppressions=" LEAK_SUPPRESSIONS;
}
