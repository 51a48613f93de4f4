"""The last stage: what the plan says, written. Nothing is written before
the analysis and the libraries' collection have succeeded.

- launcher: the launcher to ship (found for the interpreter, checked, its
  run path);
- compiler (and compile_child, run by the interpreter): the modules
  compiled to the interpreter's code, equal input to equal bytes;
- folder: the folder, written beside its final place and moved there whole;
  the archive and the index of lib/;
- single_file: the single executable file and the loaders it carries;
- zip_format: the parts of the zip format that both write.

It may import every stage below it."""

from packager import BASE

MAY_IMPORT = BASE + ("packager.environment", "packager.libraries", "packager.analysis", "packager.templates")
