// The entry point only hands over to the run sequence, as the OS calls it.
#include "launcher.h"

#ifdef _WIN32
int wmain(int argc, wchar_t **argv) { return RunLauncher(argc, argv); }
#else
int main(int argc, char **argv) { return RunLauncher(argc, argv); }
#endif
