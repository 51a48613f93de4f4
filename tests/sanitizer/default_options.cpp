// Options the sanitizer runtimes read as the launcher starts, built into the
// launcher of the sanitizer build so that they hold whatever environment a
// test hands it (most hand it a small, clean one). Reports go to files that a
// test of their own checks once the whole suite has run: many tests look at
// only part of standard error, and some expect the process to end by a signal.
#include <patchlevel.h>

#define REPORTS "log_path=" SANITIZER_REPORT_DIR "/report:exitcode=86"

// Before 3.11 the interpreter keeps objects of its own past Py_FinalizeEx
// (the static types' caches, interned strings and the like); 3.11 and later
// release them, and there every leak is reported. For the older ones the
// suppressions name the interpreter calls inside which those objects are
// made, and only the slow unwinder gets through the interpreter library,
// which has no frame pointers, back to the launcher's call.
#if PY_VERSION_HEX < 0x030B0000
#define LEAKS ":fast_unwind_on_malloc=0:malloc_context_size=100"
#define LEAK_SUPPRESSIONS_OPTION "suppressions=" LEAK_SUPPRESSIONS
#else
#define LEAKS ""
#define LEAK_SUPPRESSIONS_OPTION ""
#endif

extern "C" const char *__asan_default_options() {
  return REPORTS ":detect_leaks=1:check_initialization_order=1:detect_stack_use_after_return=1" LEAKS;
}

extern "C" const char *__ubsan_default_options() { return REPORTS ":print_stacktrace=1:halt_on_error=1"; }

extern "C" const char *__lsan_default_options() { return LEAK_SUPPRESSIONS_OPTION; }
