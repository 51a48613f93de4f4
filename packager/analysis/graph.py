"""The dependency graph: a worklist walk over modules that records every
edge (importer, imported name, line, how the import is made) and follows
those the policy accepts. No recursion, so no depth limit; each module is
looked up once, through import finders that keep their directory listings,
so the time grows with the modules visited.

The walk is mechanism: which edge to follow is asked of a `decide`
function, and what to tell the user is read from the graph afterwards."""

import ast
import collections
import importlib.machinery
import os
import re
import sys
from typing import Mapping, Optional, Sequence

from packager import cache
from packager.analysis import policy, scanning, sites
from packager.environment.interpreter import (EXTENSION_SUFFIXES, is_installed_file, is_stdlib_file, is_under,
                                          loading_imports, real)

LOADERS = [(importlib.machinery.ExtensionFileLoader, importlib.machinery.EXTENSION_SUFFIXES),
           (importlib.machinery.SourceFileLoader, importlib.machinery.SOURCE_SUFFIXES),
           (importlib.machinery.SourcelessFileLoader, importlib.machinery.BYTECODE_SUFFIXES)]

SOURCE, EXTENSION, BYTECODE, BUILTIN, NAMESPACE = "source", "extension", "bytecode", "built-in", "namespace"

# Configuration files in which a package may name modules of its own, and
# the size beyond which a file is data, not configuration.
CONFIGURATION_SUFFIXES = (".json", ".toml", ".cfg", ".ini", ".yaml", ".yml")
CONFIGURATION_LIMIT = 256 * 1024

# A Python import statement on a line of its own in Cython source (cimport,
# the C-level import, has no module to ship).
CYTHON_IMPORT = re.compile(r"^[ \t]*((?:from[ \t]+[\w.]+[ \t]+import[ \t]+(?!\()[\w., \t]+)|(?:import[ \t]+[\w., \t]+))"
                           r"[ \t]*(?:#.*)?$", re.MULTILINE)

# The words of what scanning looks for in code (see scanning.INTERESTING).
INTERESTING = re.compile(rb"\b(%s)\b" % b"|".join(re.escape(word.encode()) for word in sorted(scanning.INTERESTING)))

SITES = cache.Store("sites2")  # its entries as the walk reads them now
# Of a module that asks for modules by name, also what its code asks for
# (names): its import sites and its scan, so that a warm run neither parses
# nor compiles it.
NAMES = cache.Store("names")
LOADS = cache.Store("loads")
ENTRY_POINTS = re.compile(rb"entry_?points|\.group\s*==")
# A string of dotted names in the application's own code may name a module
# to load (a framework's worker class, a library's extension).
DOTTED_STRING = re.compile(rb"""['"][A-Za-z_][A-Za-z0-9_]*\.[A-Za-z_][A-Za-z0-9_.]*(?::[A-Za-z_][\w.]*)?['"]""")

# A module that reads the entry points of a group it names: its distribution
# is the host of that group's plugins.
GROUP_READ = re.compile(r"""(?:\w*entry_?points\w*|select)\s*\(\s*(?:group\s*=\s*)?['"]([\w.\-]+)['"]"""
                        r"""|\.group\s*==\s*['"]([\w.\-]+)['"]""")

Edge = collections.namedtuple("Edge", "importer target line how decision")


class Node:
    """A module that the walk found: what it is, whose it is, and whether it ships."""

    def __init__(self, name: str, kind: str, origin: Optional[str], search: Optional[Sequence[str]]) -> None:
        self.name = name
        self.top = name.split(".")[0]
        self.kind = kind
        self.origin = origin    # its file; None for built-in and namespace modules
        self.search = search    # a package's directories, else None
        self.stdlib = is_stdlib_file(origin) if kind != NAMESPACE else all(is_stdlib_file(d) for d in search)
        self.dist = None
        self.own = False        # the application's: its files, or its own distribution
        self.own_files = False  # the application's own files, not an installed distribution
        self.shipped = False
        self.speculative = False  # came in by a name that may not be needed
        self.conditional = False  # came in by an import that does not always run
        self.reason = None
        self.uncompilable = None  # why it does not compile
        self.lists_directory = False
        self.classified = False

    @property
    def is_package(self):
        """Whether the module is a package: it has directories to search."""
        return self.search is not None

    @property
    def package(self):
        """The package relative imports start from."""
        return self.name if self.is_package else self.name.rpartition(".")[0]

    def __repr__(self):
        """The node's name, kind and whether it ships, for debugging."""
        return "<Node %s %s%s>" % (self.name, self.kind, " shipped" if self.shipped else "")


class Lookup:
    """Finds modules as the import system does on a given path, with one
    finder per directory that lists the directory once."""

    def __init__(self, path: Sequence[str], excludes: Sequence[str] = (), mapped: Optional[Mapping[str, str]] = None,
                 namespaces: Optional[Mapping[str, Sequence[str]]] = None) -> None:
        self.path = list(path)
        self.excludes = list(excludes)
        # Top-level names that editable installs' finders map to their
        # sources (a package directory or a module file), and namespace
        # packages' directories from the same finders.
        self.mapped = dict(mapped or {})
        self.namespaces = dict(namespaces or {})
        self.finders = {}
        self.found = {}
        self._tops = None

    def top_names(self):
        """Every name a top-level import can find on the path: the entries
        of its directories (modules by their stems), the built-in modules
        and what editable installs map. A word that is none of these needs
        no search (the scans of compiled strings try some 10^5 words)."""
        if self._tops is None:
            tops = set(sys.builtin_module_names) | set(self.mapped) | set(self.namespaces)
            for directory in self.path:
                try:
                    entries = os.listdir(directory)
                except OSError:
                    continue
                tops.update(entry.partition(".")[0] for entry in entries)
            self._tops = frozenset(tops)
        return self._tops

    def finder(self, directory):
        """The FileFinder of `directory`, made at the first call and kept, so
        that the directory is listed once."""
        finder = self.finders.get(directory)
        if finder is None:
            finder = self.finders[directory] = importlib.machinery.FileFinder(directory, *LOADERS)
        return finder

    def find(self, name: str) -> Optional[Node]:
        """The Node of the module `name`, or None where it cannot be imported
        (or is excluded)."""
        if name in self.found:
            return self.found[name]
        node = None
        parent, _, last = name.rpartition(".")
        if not is_under(name, self.excludes) and all(name.split(".")):
            if parent:
                owner = self.find(parent)
                directories = owner.search if owner is not None and owner.search is not None else None
            elif name in sys.builtin_module_names:
                node = Node(name, BUILTIN, None, None)
                directories = None
            elif name in self.mapped:
                node = self._mapped(name, self.mapped[name])
                directories = None
            elif name in self.namespaces:
                node = Node(name, NAMESPACE, None, list(self.namespaces[name]))
                directories = None
            else:
                directories = self.path
            if node is None and directories is not None:
                node = self._search(name, directories)
        self.found[name] = node
        return node

    def _mapped(self, name, target):
        """The node of a top-level name an editable install maps to `target`."""
        if os.path.isdir(target):
            return self._search(name, [os.path.dirname(os.path.abspath(target))]) if os.path.basename(
                os.path.normpath(target)) == name else Node(name, NAMESPACE, None, [target])
        if os.path.isfile(target):
            kind = EXTENSION if target.endswith(EXTENSION_SUFFIXES) else SOURCE
            return Node(name, kind, target, None)
        return None

    def _search(self, name, directories):
        portions = []
        for directory in directories:
            try:
                found = self.finder(directory).find_spec(name)
            except (OSError, ValueError):
                continue
            if found is None:
                continue
            if found.loader is None:
                portions += list(found.submodule_search_locations or [])
                continue
            origin = found.origin
            search = list(found.submodule_search_locations) if found.submodule_search_locations is not None else None
            if origin.endswith(EXTENSION_SUFFIXES):
                kind = EXTENSION
            elif origin.endswith(tuple(importlib.machinery.SOURCE_SUFFIXES)):
                kind = SOURCE
            else:
                kind = BYTECODE
            return Node(name, kind, origin, search)
        if portions:
            return Node(name, NAMESPACE, None, portions)
        return None


class Walk:
    """The graph of one application. `decide(importer, target, how)` is
    the policy; `own(node)` and `owner(node)` say whose a node is."""

    def __init__(self, lookup, decide, own, owner, entries=()):
        self.lookup = lookup
        self.decide = decide
        self.is_own = own
        self.owner = owner
        self.entries = set(entries)  # modules that run as __main__
        self.queue = collections.deque()
        self.edges = []
        self.missing = collections.OrderedDict()  # name -> [(importer, line, how)]
        self.whole = {}       # package shipped whole -> why
        self.leave_out = ()   # subpackage names a package shipped whole leaves out
        self.scanned = set()
        # Handlers of failed imports in third-party code, decided once the
        # rest of the graph is known: (importer, its handler's sites, the
        # try's sites).
        self.fallbacks = []
        self.groups_read = {}  # entry point group -> modules that read it
        self.unresolved = []   # (module, file, line, call) of imports by names no scan can know
        self.loads_imports = None  # stdlib extension -> what it imports as it loads

    # ---------------------------------------------------------- nodes

    def node(self, name):
        """The Node of the module `name` (see Lookup.find), or None; at its
        first lookup it is told whose it is: its distribution, and whether it
        is the application's."""
        node = self.lookup.find(name)
        if node is not None and not node.classified:
            node.classified = True
            node.dist = self.owner(node)
            node.own, node.own_files = self.is_own(node)
        return node

    def shipped(self):
        """{name: Node} of the modules shipped so far."""
        return {name: node for name, node in self.lookup.found.items() if node is not None and node.shipped}

    def ship(self, node: Node, why: str, how: str, importer: Optional[Node] = None) -> None:
        """Marks `node` and its parent packages as shipped, and queues it.
        A node that only conditional edges reach (imports inside functions,
        guarded ones, of code that is not the application's) is
        conditional; one that an unconditional edge reaches later is scanned
        again, since its imports of other distributions now count."""
        parent = node.name.rpartition(".")[0]
        if parent:
            owner = self.node(parent)
            if owner is not None and (not owner.shipped or owner.conditional):
                self.ship(owner, "parent package of " + node.name, how, importer)
        conditional = importer is not None and not importer.own and (
            importer.conditional or how not in policy.UNCONDITIONAL and how not in policy.ALWAYS)
        # A module shipped because its distribution ships whole may never be
        # imported: what it imports of other distributions is optional.
        conditional = conditional or how == policy.DISTRIBUTION
        if node.uncompilable:
            return
        speculative = how in policy.SPECULATIVE
        if node.shipped:
            # Reached now in a way that counts for more: its edges are
            # decided again.
            if node.conditional and not conditional or node.speculative and not speculative:
                node.conditional = node.conditional and conditional
                node.speculative = node.speculative and speculative
                self.scanned.discard(node.name)
                self.queue.append(node)
            return
        node.shipped = True
        node.reason = why
        node.speculative = speculative
        node.conditional = conditional
        self.queue.append(node)

    def ask(self, name: str, why: str, how: str = policy.ASKED, importer: Optional[str] = None) -> Optional[Node]:
        """An edge from outside the code (the entry, an option, a rule):
        the module's Node, shipped, or None where it cannot be found."""
        node = self.node(name)
        if node is None:
            if importer is not None:
                self.missing.setdefault(name, []).append((importer, None, how))
            return None
        self.ship(node, why, how)
        return node

    # ----------------------------------------------------------- edges

    def edge(self, importer, name, line, how):
        """Records the import of `name` by the Node `importer` and follows it
        if the policy says so; the decision, or None when `name` is missing."""
        target = self.node(name)
        if target is None:
            # The longest part that is there is what the import finds.
            parent = name.rpartition(".")[0]
            if parent and self.node(parent) is not None:
                self.edge(importer, parent, line, how)
            if not is_under(name, self.lookup.excludes):
                self.missing.setdefault(name, []).append((importer.name, line, how))
            return None
        decision = self.decide(importer, target, how)
        self.edges.append(Edge(importer.name, name, line, how, decision))
        if decision == policy.FOLLOW:
            self.ship(target, "imported by " + importer.name, how, importer)
        return decision

    def run(self) -> None:
        """Scans queued modules until none is left."""
        while self.queue:
            node = self.queue.popleft()
            if node.name in self.scanned:
                continue
            self.scanned.add(node.name)
            if node.kind == SOURCE:
                self.scan_source(node)
            elif node.kind == EXTENSION and not node.stdlib:
                self.scan_extension(node)
            elif node.kind in (EXTENSION, BUILTIN):
                self.scan_loading(node)
            if node.is_package and not node.stdlib and node.shipped:
                self.scan_configuration(node)

    # ----------------------------------------------------------- scans

    def asks_by_name(self, node, source):
        """Whether the module's code may ask for modules by name: a word of
        the scans, or a string that starts with its top-level package's name
        or a dot. Most modules have none, and need not be compiled here."""
        if INTERESTING.search(source):
            return True
        return re.search(rb"""['"](\.|%s\.)""" % re.escape(node.top.encode()), source) is not None

    def parse(self, node, path=None):
        """(source bytes, tree) of the module file `path` (the Node's own by
        default); (None, None) where it cannot be read or parsed, with the
        reason in node.uncompilable."""
        path = path or node.origin
        try:
            with open(path, "rb") as f:
                source = f.read()
            return source, ast.parse(source, path)
        except (SyntaxError, ValueError) as failure:
            where = " (line %s)" % failure.lineno if getattr(failure, "lineno", None) else ""
            node.uncompilable = "%s: %s%s" % (path, getattr(failure, "msg", None) or failure, where)
        except OSError as failure:
            node.uncompilable = "%s: %s" % (path, failure.strerror or failure)
        return None, None

    def scan_source(self, node, path=None):
        """Follows the import statements of the source module `node` (its file,
        or `path`) and, where its code may ask for modules by name, what it
        asks for. What was learnt is kept in SITES or NAMES by the file's key,
        so that a warm run reads the file only when it changed; a module that
        does not parse or compile is not shipped."""
        # Most modules ask for nothing by name: their import sites, once
        # read, are all there is to know of them.
        is_main = node.name in self.entries
        key = cache.file_key(path or node.origin)
        if key is not None:
            key = "%s\0%s\0%d" % (key, node.top, is_main)
            known = SITES.get(key)
            if known is not None:
                self.follow_sites(node, [sites.Site(*site) for site in known])
                return
            asked = NAMES.get("%s\0%s\0%d\0%d" % (key, node.name, node.is_package, bool(node.own)))
            if asked is not None:
                found, names = asked
                self.follow_sites(node, [sites.Site(*site) for site in found])
                self.apply_names(node, names)
                return
        source, tree = self.parse(node, path)
        if tree is None:
            node.shipped = False
            return
        found = sites.import_sites(tree, is_main)
        asks = not node.stdlib and (self.asks_by_name(node, source) or ENTRY_POINTS.search(source) is not None
                                    or node.own and DOTTED_STRING.search(source) is not None)
        if key is not None and not asks:
            SITES.put(key, [tuple(site) for site in found])
        self.follow_sites(node, found)
        if asks:
            if node.name not in self.entries:
                sites.strip_main_block(tree)
            try:
                code = compile(tree, path or node.origin, "exec", dont_inherit=True)
            except (SyntaxError, ValueError) as failure:
                where = " (line %s)" % failure.lineno if getattr(failure, "lineno", None) else ""
                node.uncompilable = "%s: %s%s" % (path or node.origin, getattr(failure, "msg", None) or failure, where)
                node.shipped = False
                return
            names = self.scan_names(node, code, source)
            if key is not None:
                NAMES.put("%s\0%s\0%d\0%d" % (key, node.name, node.is_package, bool(node.own)),
                          ([tuple(site) for site in found], names))
            self.apply_names(node, names)

    def follow_sites(self, node, found):
        """Makes the edges of the import Sites `found` of `node`. A handler of
        a failed import in the standard library counts only where its try may
        fail here; one in third-party code waits in `fallbacks` until the rest
        of the graph is known; the application's own are followed at once."""
        tried = collections.defaultdict(list)
        for site in found:
            if site.how in (sites.GUARDED, sites.FUNCTION) and site.group is not None:
                tried[site.group].append(site)
        deferred = collections.defaultdict(list)
        for site in found:
            if site.how == sites.FUNCTION_FALLBACK and node.stdlib and not policy.standard_handler_runs(
                    [self.imports_here(node, other) for other in tried[site.group]]):
                continue
            if site.how == sites.FALLBACK and not node.own:
                if node.stdlib:
                    # The interpreter that runs the folder is this one: a
                    # handler whose try imports only what is here never runs.
                    if not policy.standard_handler_runs([self.imports_here(node, other) for other in tried[site.group]]):
                        continue
                else:
                    deferred[site.group].append(site)
                    continue
            for name, line in self.targets(node, site):
                self.edge(node, name, line, site.how)
        for group, handler in sorted(deferred.items()):
            self.fallbacks.append((node, handler, tried[group]))

    def imports_here(self, node, site):
        """Whether the import statement `site` of `node` finds its module
        here (a name it takes from that module may be a function)."""
        base = scanning.resolve("." * site.level + site.name, node.package)
        return bool(base) and self.node(base) is not None

    def follow_fallback(self, node, handler):
        """Makes the edges of `handler`, the Sites of a handler of `node` that
        waited in `fallbacks`, once it is found that the handler may run."""
        for site in handler:
            for name, line in self.targets(node, site):
                self.edge(node, name, line, site.how)

    def targets(self, node, site):
        """[(absolute name, line)] that one import statement imports."""
        base = scanning.resolve("." * site.level + site.name, node.package)
        if base is None:
            # Beyond the top-level package: the import fails, as it would here.
            self.missing.setdefault("." * site.level + site.name, []).append((node.name, site.line, site.how))
            return []
        found = [(base, site.line)] if base else []
        if site.names:
            package = self.node(base) if base else None
            if package is None and base:
                # What a module makes at run time (six.moves) is known by these.
                for name in site.names:
                    if name != "*":
                        self.missing.setdefault(base + "." + name, []).append((node.name, site.line, site.how))
            elif package.is_package:
                for name in site.names:
                    if name == "*":
                        found += [(base + "." + listed, site.line) for listed in self.all_names(package)
                                  if self.node(base + "." + listed) is not None]
                    elif self.node(base + "." + name) is not None:
                        found.append((base + "." + name, site.line))
        return found

    def all_names(self, package):
        """The names a source package's __init__ lists in a literal __all__; []
        for another kind of package or a file that cannot be read or parsed."""
        if package.kind != SOURCE:
            return []
        try:
            with open(package.origin, "rb") as f:
                return sites.all_names(ast.parse(f.read()))
        except (OSError, SyntaxError, ValueError):
            return []

    def scan_configuration(self, node):
        """The modules of its own that a package names in its configuration
        files (extensions, plugins listed in JSON, TOML, INI or YAML beside
        its code): its dotted names below the top-level package."""
        pattern = re.compile(r"\b%s(?:\.[A-Za-z_][A-Za-z0-9_]*)+" % re.escape(node.top))
        for entry, path in package_entries(node):
            if not entry.endswith(CONFIGURATION_SUFFIXES) or not os.path.isfile(path):
                continue
            try:
                if os.path.getsize(path) > CONFIGURATION_LIMIT:
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
            except OSError:
                continue
            for name in sorted(set(pattern.findall(text))):
                # A name may end in an attribute (module.function).
                while name != node.top and self.node(name) is None:
                    name = name.rpartition(".")[0]
                if name != node.top:
                    self.edge(node, name, None, policy.OWN_NAME)

    def scan_names(self, node, code, source=b""):
        """What the module's code asks for by name (see scanning), as plain
        values that depend on its file and its name alone, so that they can
        be kept: the entry-point groups it reads, its Findings' lists, and
        the dotted names of its own package that it holds."""
        groups = sorted({called or compared for called, compared in
                         GROUP_READ.findall(source.decode("utf-8", "replace"))})
        found = scanning.scan_code(code, node.name, node.is_package)
        dotted = []
        if node.top != "__main__" and (node.is_package or "." in node.name):
            dotted = sorted(scanning.own_dotted_names(code, node.top, node.package))
        return {"groups": groups, "imports": [tuple(i) for i in found.imports],
                "unresolved": [tuple(u) for u in found.unresolved], "mentions": [tuple(m) for m in found.mentions],
                "packages": [tuple(p) for p in found.packages], "own": [tuple(o) for o in found.own],
                "lists": found.lists, "dotted": dotted}

    def apply_names(self, node, names):
        """The edges of what scan_names found, on the graph as it is now."""
        for group in names["groups"]:
            self.groups_read.setdefault(group, set()).add(node.name)
        for target, line, _call in names["imports"]:
            self.edge(node, target, line, policy.NAMED)
        for line, call in names["unresolved"]:
            self.unresolved.append((node.name, path_of(node), line, call))
        for name, line, _how in names["mentions"]:
            # A name may end in an attribute (module.Class).
            while "." in name and self.node(name) is None:
                name = name.rpartition(".")[0]
            if "." in name and self.node(name) is not None:
                self.edge(node, name, line, policy.MENTIONED)
        for target, line, why in names["packages"]:
            self.whole_package(node, target, "%s %s" % (node.name, why), line)
        own = node.package
        if own and own != "__main__":
            for line, why in names["own"][:1]:
                self.whole_package(node, own, "%s %s (line %d)" % (node.name, why, line), line)
        else:
            # A top-level module has no package of its own to draw from.
            for line, why in names["own"]:
                if why.endswith("of a computed name"):
                    self.unresolved.append((node.name, path_of(node), line, why.split()[0]))
        if names["lists"] and (names["own"] or names["packages"]) and node.top != "__main__":
            # It reads its directory, or the one it imports from, as files: no
            # archive can hold it.
            node.lists_directory = True
        for target in names["dotted"]:
            if target.endswith("."):
                self.whole_package(node, target[:-1], "%s names modules %s*" % (node.name, target), None)
            elif self.node(target) is not None:
                self.edge(node, target, None, policy.OWN_NAME)

    def whole_package(self, importer, name, why, line):
        """Ships every module of the package `name` (but the subpackages
        named in leave_out), when the policy follows the package."""
        target = self.node(name)
        if target is None or not target.is_package:
            return
        if importer is not None and self.decide(importer, target, policy.WHOLE) != policy.FOLLOW:
            return
        if name in self.whole:
            return
        self.whole[name] = why
        pending = [target]
        while pending:
            package = pending.pop()
            self.ship(package, why, policy.WHOLE, importer)
            for sub in self.submodules(package):
                if sub.rpartition(".")[2] in self.leave_out and not (self.lookup.found.get(sub) and
                                                                       self.lookup.found[sub].shipped):
                    continue
                node = self.node(sub)
                if node is None or policy.is_test_module(sub, node.stdlib) and not policy.is_test_module(name, node.stdlib):
                    continue
                self.ship(node, why, policy.WHOLE, importer)
                if node.is_package:
                    pending.append(node)

    def submodules(self, package):
        """The full names of the modules and packages directly in the package's
        directories: source files and extension modules by their stems,
        directories with an __init__.py; not the package's own __init__."""
        names = []
        for entry, full in package_entries(package):
            if os.path.isdir(full):
                if entry.isidentifier() and os.path.isfile(os.path.join(full, "__init__.py")):
                    names.append(package.name + "." + entry)
                continue
            for suffix in (".py",) + EXTENSION_SUFFIXES:
                if entry.endswith(suffix) and entry != "__init__.py" and not entry.startswith("__init__."):
                    stem = entry[:-len(suffix)]
                    if stem.isidentifier():
                        names.append(package.name + "." + stem)
                    break
        return names

    def scan_loading(self, node):
        """What a standard-library extension or built-in module imports in C
        as it loads, as this interpreter does it."""
        if self.loads_imports is None:
            self.loads_imports = loading_imports(LOADS)
        for name in self.loads_imports.get(node.name, ()):
            self.edge(node, name, None, policy.C_IMPORT)

    def scan_extension(self, node):
        """An extension module outside the standard library: the imports of
        the source it was compiled from, where that lies beside it (mypyc,
        Cython), and the module names among its strings."""
        directory, base = os.path.split(node.origin)
        stem = base.split(".")[0]
        source = os.path.join(directory, stem + ".py")
        if os.path.isfile(source):
            _, tree = self.parse(Node(node.name, SOURCE, source, node.search), source)
            if tree is not None:
                self.follow_sites(node, sites.import_sites(tree))
        else:
            self.scan_cython(node, directory, stem)
        candidates, decompressors = self.binary_candidates(node)
        for target in sorted(decompressors):
            # Imported to read the module's own strings, before anything else.
            if self.node(target) is not None:
                self.edge(node, target, None, policy.BINARY_IMPORT)
        for target in sorted(candidates):
            found = self.node(target)
            if found is None:
                continue
            if "." not in target and found.kind == EXTENSION and not found.stdlib:
                # A top-level extension module named in compiled code is what
                # that code imports to work at all (cffi's backend).
                self.edge(node, target, None, policy.BINARY_IMPORT)
            else:
                self.edge(node, target, None, policy.BINARY)

    def scan_cython(self, node, directory, stem):
        """The Python imports in the Cython source beside an extension module
        (`stem`.pyx in `directory`) and in the .pxi files there, followed as
        GUARDED; nothing where there is no such .pyx."""
        pyx = os.path.join(directory, stem + ".pyx")
        if not os.path.isfile(pyx):
            return
        lines = []
        for file_name in sorted(os.listdir(directory)):
            if file_name == stem + ".pyx" or file_name.endswith(".pxi"):
                try:
                    with open(os.path.join(directory, file_name), encoding="utf-8", errors="replace") as f:
                        lines += CYTHON_IMPORT.findall(f.read())
                except OSError:
                    pass
        text = "\n".join(sorted({line.strip() for line in lines if "__future__" not in line}))
        try:
            tree = ast.parse(text)
        except (SyntaxError, ValueError):
            return
        # Read from text, not from code: never judged as needed.
        self.follow_sites(node, [site._replace(how=sites.GUARDED) for site in sites.import_sites(tree)])

    def binary_candidates(self, node):
        """Names of modules that the extension module carries in its strings
        and that can be imported here: dotted names whose top-level package
        is importable, single names of modules beside it; any other single
        word is too likely a word."""
        package = node.name if node.is_package else node.name.rpartition(".")[0]
        owner = self.node(package) if package else None
        siblings = {entry.split(".")[0] for entry, _ in package_entries(owner)} if owner is not None else set()
        found = set()
        try:
            strings = scanning.binary_strings(node.origin)
        except OSError:
            return found, ()
        tokens = strings.tokens | strings.table
        tops = self.lookup.top_names()
        for token in tokens:
            parts = token.split(".")
            if parts[0] not in tops and not (len(parts) == 1 and token in siblings):
                continue
            if not all(scanning.BINARY_PART.match(part) for part in parts):
                continue
            if len(parts) > 1:
                if self.node(parts[0]) is not None:
                    found.add(token)
            elif token in siblings and token != "__init__" and package:
                found.add(package + "." + token)
            elif token != node.name and (self.is_extension_top(token) or self.is_stdlib_top(token)
                                         or token in strings.table and self.node(token) is not None):
                # A top-level module of the standard library named in
                # compiled code (cmath, fractions) is most likely imported by
                # it; it is there wherever Python is, so a guess costs little.
                # A whole string of a compiled module's string table that
                # names a module is what its code imports or looks up.
                found.add(token)
        return found, strings.decompressors

    def is_stdlib_top(self, name):
        """Whether `name` finds a module of the standard library (not a
        namespace package)."""
        target = self.node(name)
        return target is not None and target.stdlib and target.kind != NAMESPACE

    def is_extension_top(self, name):
        """A top-level extension module outside the standard library (cffi's backend)."""
        target = self.node(name)
        return target is not None and target.kind == EXTENSION and not target.stdlib


def path_of(node):
    """The file a report names for the Node `node`: its own, else its first
    directory, else its name (a built-in module)."""
    return node.origin or (node.search[0] if node.search else node.name)


def package_entries(package):
    """(name, path) of each entry of a package's directories, in order."""
    for directory in package.search or []:
        try:
            entries = sorted(os.listdir(directory))
        except OSError:
            continue
        for entry in entries:
            yield entry, os.path.join(directory, entry)


def application_dirs(dirs):
    """The real paths of the directories `dirs`, each ending in a separator, as
    is_own_file and LinkTargets compare them."""
    return [real(d) + os.sep for d in dirs]


def is_own_file(path, dirs):
    """Whether `path` is a module of the application's own, not the standard
    library's nor an installed distribution's."""
    if not path or is_stdlib_file(path) or is_installed_file(path):
        return False
    return real(path).startswith(tuple(dirs))
