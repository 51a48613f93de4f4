/* The python command itself, linked against the same shared libpython as the
 * launcher: the fair reference where the installed python binary carries a
 * static copy of the interpreter instead. */
#include <Python.h>

int main(int argc, char **argv) { return Py_BytesMain(argc, argv); }
