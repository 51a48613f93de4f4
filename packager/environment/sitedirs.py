"""What the .pth files of site directories add to the module search, found
without running any of them.

The interpreter's site module executes every `import` line of a .pth file.
The packager must not: the file belongs to whatever was installed, and a
packaging run must not depend on, or be changed by, its code. So the forms
that installers write are recognised and read as data:

- plain directory lines (relative to the site directory, as site joins them);
- setuptools' editable installs (PEP 660): `__editable__.*.pth` holding a
  directory line, or an import line of a finder module whose MAPPING (top
  level names to their source directories or files) and NAMESPACES are
  dict literals, read with ast.literal_eval;
- the older `*.egg-link` files of `setup.py develop`, whose first line is
  the directory of the project's modules.

Every other import line is a site hook: it is listed, with its file and
line, so that the summary can say what the packaged application will not
run at start.

An interpreter that the packager starts itself runs without site (-S): its
search path gets site's directories here, as data (`add_site_directories`)."""

import ast
import collections
import locale
import os
import re
import sys

from packager.environment.selection import read_pyvenv_cfg


class SiteError(Exception):
    """A file that site reads to set the search path (an environment's
    pyvenv.cfg) cannot be read; the message names it."""


# A finder module's import line, as setuptools writes it:
#   import __editable___proj_1_0_finder; __editable___proj_1_0_finder.install()
_FINDER_LINE = re.compile(r"^import\s+(__editable___[A-Za-z0-9_]+_finder)\s*;\s*\1\.install\(\)\s*$")

# An import line that site would have run: where it came from, and its text.
Hook = collections.namedtuple("Hook", "file line text")


class Found(collections.namedtuple("Found", "paths modules namespaces hooks")):
    """paths: directories to search after the site directories, in site's
    order, each once; modules: top-level name -> the package directory or
    module file an editable finder maps it to; namespaces: namespace package
    name -> its directories, from the same finders; hooks: the import lines
    not run, as Hook values."""


def _read_lines(path):
    """The file's lines, decoded as 3.13's site decodes them: UTF-8, with or
    without a byte-order mark, else the locale's encoding. Installers write
    UTF-8; older interpreters' locale decoding differs only for other bytes."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError:
        text = data.decode(locale.getpreferredencoding(False), "replace")
    return text.splitlines()


def _is_import(line):
    # The lines that site executes: those that begin with "import" and a
    # space or a tab.
    return line.startswith(("import ", "import\t"))


def directories(pth):
    """The directories that the directory lines of the .pth file at `pth`
    name, joined to its site directory as site joins them, whether or not
    they exist; none for a file that cannot be read."""
    try:
        lines = _read_lines(pth)
    except OSError:
        return []
    return [os.path.join(os.path.dirname(pth), line.rstrip()) for line in lines
            if line.strip() and not line.startswith("#") and not _is_import(line)]


def _pth_files(site_dir):
    """The .pth files of a site directory in the order site reads them:
    sorted by name; from 3.13 on, without hidden ones. The packaging
    interpreter is the one the folder embeds, so its own rule is the one."""
    try:
        names = os.listdir(site_dir)
    except OSError:
        return []
    skip_hidden = sys.version_info >= (3, 13)
    return [os.path.join(site_dir, name) for name in sorted(names)
            if name.endswith(".pth") and not (skip_hidden and name.startswith("."))]


def _literal_assignments(path, names):
    """The values of module-level assignments to `names` in the Python file
    at path, where each is a literal; None for the file that cannot be read
    or parsed, or whose MAPPING is missing or not a literal."""
    try:
        with open(path, "rb") as f:
            tree = ast.parse(f.read(), path)
    except (OSError, SyntaxError, ValueError):
        return None
    values = {}
    for node in tree.body:
        if isinstance(node, ast.Assign) and len(node.targets) == 1:
            target, value = node.targets[0], node.value
        elif isinstance(node, ast.AnnAssign) and node.value is not None:
            target, value = node.target, node.value
        else:
            continue
        if isinstance(target, ast.Name) and target.id in names:
            try:
                values[target.id] = ast.literal_eval(value)
            except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
                values.pop(target.id, None)
    return values


def read_finder(path):
    """(modules, namespaces) of an editable finder module, or None where its
    MAPPING is not a dict literal of names to paths."""
    values = _literal_assignments(path, ("MAPPING", "NAMESPACES"))
    if not values or not isinstance(values.get("MAPPING"), dict):
        return None
    mapping = values["MAPPING"]
    namespaces = values.get("NAMESPACES", {})
    if not isinstance(namespaces, dict):
        namespaces = {}
    if not all(isinstance(k, str) and isinstance(v, str) for k, v in mapping.items()):
        return None
    namespaces = {k: list(v) for k, v in namespaces.items()
                  if isinstance(k, str) and isinstance(v, (list, tuple)) and all(isinstance(p, str) for p in v)}
    return mapping, namespaces


def _egg_link_path(path, site_dir):
    """The directory an .egg-link names (its first line), or None."""
    try:
        lines = [line.strip() for line in _read_lines(path)]
    except OSError:
        return None
    if not lines or not lines[0]:
        return None
    return os.path.join(site_dir, lines[0])


def scan(site_dirs, known=()):
    """What the .pth and .egg-link files of `site_dirs` add, as a Found.
    Entries in `known` (the search path already) are not repeated; one that
    does not exist is left out, as site does. An entry may be an archive."""
    seen = {os.path.normcase(os.path.abspath(p)) for p in known}
    seen.update(os.path.normcase(os.path.abspath(d)) for d in site_dirs)
    paths, modules, namespaces, hooks = [], {}, {}, []

    def add(directory):
        directory = os.path.abspath(directory)
        key = os.path.normcase(directory)
        if key not in seen and os.path.exists(directory):
            seen.add(key)
            paths.append(directory)

    for site_dir in site_dirs:
        for pth in _pth_files(site_dir):
            try:
                lines = _read_lines(pth)
            except OSError:
                continue
            for number, line in enumerate(lines, 1):
                if not line.strip() or line.startswith("#"):
                    continue
                if _is_import(line):
                    finder = _FINDER_LINE.match(line.strip())
                    found = finder and read_finder(os.path.join(site_dir, finder.group(1) + ".py"))
                    if found:
                        # Finders are appended to sys.meta_path as site meets
                        # them: for a name in two, the first one answers.
                        for name, target in found[0].items():
                            modules.setdefault(name, target)
                        for name, dirs in found[1].items():
                            known_dirs = namespaces.setdefault(name, [])
                            for d in dirs:
                                if d not in known_dirs:
                                    known_dirs.append(d)
                    else:
                        hooks.append(Hook(pth, number, line.strip()))
                    continue
                add(os.path.join(site_dir, line.rstrip()))
        try:
            names = sorted(os.listdir(site_dir))
        except OSError:
            names = []
        for name in names:
            if name.endswith(".egg-link"):
                directory = _egg_link_path(os.path.join(site_dir, name), site_dir)
                if directory:
                    add(directory)
    return Found(paths, modules, namespaces, hooks)


# Whether this process, started without site, had site's work on its paths
# done by add_site_directories: the application's run under python that
# --check compares with is then started with site, as the user runs it.
added_as_data = False


def add_site_directories():
    """Does to sys.prefix, sys.exec_prefix and sys.path what the site module
    does as the interpreter starts, for one started without it (-S), with
    the .pth files read as data: the virtual environment that a pyvenv.cfg
    beside the executable (or one directory up) makes, its site
    directories, the user's where site would add them, then the system's
    unless the environment leaves them out; each followed by the
    directories its .pth files name. No import line of a .pth file runs,
    nor sitecustomize or usercustomize. The site module's own functions
    name the directories: the interpreter's distributor may have changed
    them (Debian's dist-packages). Once per process."""
    global added_as_data
    if added_as_data or not sys.flags.no_site:
        return
    import site  # under -S its import runs nothing
    prefixes = [sys.prefix, sys.exec_prefix]
    site_dirs = []
    user_site = None
    executable_dir = os.path.dirname(os.path.abspath(sys.executable))
    site_prefix = os.path.dirname(executable_dir)
    for cfg in (os.path.join(executable_dir, "pyvenv.cfg"), os.path.join(site_prefix, "pyvenv.cfg")):
        if os.path.isfile(cfg):
            try:
                system_site = read_pyvenv_cfg(cfg).get("include-system-site-packages", "true").lower()
            except (OSError, UnicodeDecodeError) as failure:
                raise SiteError("cannot read %s: %s" % (cfg, failure))
            sys.prefix = sys.exec_prefix = site_prefix
            # Set first: the site directories of a prefix depend on whether
            # the interpreter is in a virtual environment.
            site_dirs += site.getsitepackages([site_prefix])
            if system_site == "true":
                prefixes.insert(0, site_prefix)
            else:
                prefixes = [site_prefix]
                user_site = False
            break
    if user_site is None:
        user_site = site.check_enableusersite()
    if user_site:
        site_dirs.append(site.getusersitepackages())
    site_dirs += site.getsitepackages(prefixes)
    known = {os.path.normcase(os.path.abspath(p)) for p in sys.path}
    for directory in site_dirs:
        key = os.path.normcase(os.path.abspath(directory))
        if not os.path.isdir(directory):
            continue
        if key not in known:
            known.add(key)
            sys.path.append(os.path.abspath(directory))
        for added in scan([directory], known=sys.path).paths:
            known.add(os.path.normcase(added))
            sys.path.append(added)
    added_as_data = True
