// The launcher's only view of the operating system and of the application's
// layout. Each OS has one file for the system's side of this header and one
// for each layout it offers (on Linux the folder and the single file);
// nothing else in the launcher knows which OS or layout it runs with.
#ifndef LAUNCHER_PLATFORM_H
#define LAUNCHER_PLATFORM_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <limits.h>
#include <stddef.h>

// EXECUTABLE_PATH_CHARS is the size of the buffer for the executable's path,
// its terminating NUL included.
#ifdef _WIN32
typedef wchar_t PathChar;  // UTF-16, as the system hands it over
// 256 characters of path and the terminating NUL.
enum { EXECUTABLE_PATH_CHARS = 257 };
#else
typedef char PathChar;  // bytes, as the kernel hands them over
// The longest path the kernel reports for /proc/self/exe: PATH_MAX bytes with
// the NUL.
enum { EXECUTABLE_PATH_CHARS = PATH_MAX };
#endif

// Takes out of the process's environment, before the interpreter reads it,
// what the caller must not hand the application where it runs with other
// rights than the caller's.
void PlatformGuardEnvironment(void);

// Stores the full path of the running executable, NUL-terminated when it fits.
// Returns 0 on failure, the path's length when it fits, and `size` when the
// path had to be cut.
int PlatformExecutablePath(PathChar *buffer, int size);

// Cuts `path` in place to its directory; a root keeps its separator.
void PlatformRemoveFileSpec(PathChar *path);

// Number of characters in a NUL-terminated native string.
size_t PlatformPathLength(const PathChar *path);

// Formats the two search-path entries of `directory` into `block` of `count`
// characters, joined by the platform's search-path delimiter.
void PlatformFormatSearchPath(PathChar *block, size_t count, const PathChar *directory);

// Native strings into the interpreter's configuration, decoded the way the
// interpreter decodes them itself (call after pre-initialization).
PyStatus PlatformConfigSetString(PyConfig *config, wchar_t **field, const PathChar *value);
PyStatus PlatformConfigSetArgv(PyConfig *config, int argc, PathChar **argv);
PyStatus PlatformConfigAppendPath(PyConfig *config, const PathChar *entry);

// Checks that the application's modules are where the layout has them,
// before the interpreter starts. 0, or -1 after a failure already reported.
int PlatformCheckLayout(void);

// Starts the interpreter from `config`, with what the layout needs done
// before the interpreter imports its first module from the search path.
PyStatus PlatformInitialize(PyConfig *config);

// The search path the interpreter starts with, from the archive's entry and
// lib/'s: on Windows exactly those two; where the platform needs entries of
// its own while the interpreter starts, they are added here.
PyStatus PlatformConfigSearchPath(PyConfig *config, const PathChar *archive, const PathChar *lib);

// Once the interpreter runs: the search path becomes the two entries alone.
// 0, or -1 after a failure already reported.
int PlatformStartUpRan(void);

// The startup module, imported (a new reference; null with the exception
// pending).
PyObject *PlatformImportStartup(PyObject *name);

#endif
