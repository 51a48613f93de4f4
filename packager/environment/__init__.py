"""The first stage: the interpreter that packages and the distributions
installed for it, read as data (nothing of theirs runs).

- selection: which interpreter packages (--python, the active virtual
  environment) and how the packager runs again under it;
- interpreter: what that interpreter is (its standard library, site
  directories, extension suffixes, the modules it imports to start; the
  probes it runs in children of its own);
- sitedirs: what site directories and their .pth files add to the search;
- metadata, markers: installed distributions, their files, requirements
  and entry points;
- system_packages: what the system's package manager records for the
  distributions it installed.

It may import only the packager's base modules."""

from packager import BASE

MAY_IMPORT = BASE
