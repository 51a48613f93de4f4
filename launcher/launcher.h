// The launcher's routines: 0 on success, -1 after a failure already reported.
#ifndef LAUNCHER_LAUNCHER_H
#define LAUNCHER_LAUNCHER_H

#include "platform.h"

// The whole run, from a started process to its exit status; both entry points
// call this and nothing else.
int RunLauncher(int argc, PathChar **argv);

int StartInterpreter(int argc, PathChar **argv);
int RunStartupModule(void);

// Names the code of the modules the interpreter imported from the folder
// while it started after their files there (names.cpp, on Linux; on Windows
// __startup__ does it). 0, or -1 with the interpreter's exception pending.
int NameLoadedModules(void);

// Every fatal path goes through one of these two.
int ReportFatalError(const char *message);
int ReportPythonException(void);

extern PathChar ExecutablePath[EXECUTABLE_PATH_CHARS];
extern PathChar ExecutableDirectory[EXECUTABLE_PATH_CHARS];
extern PathChar *ModuleSearchPath;

#endif
