"""The command lines that multiprocessing gives the children of a packaged
application, told apart from the application's own, and run as the python
command runs them, but only for a child that its parent marked so; and the
marking, in a parent. A module of its own in lib/, imported only by a
process whose command line holds a -c, or that imports the module of
multiprocessing that starts children: every other start never loads it.

Such a command line runs code that the command line itself names (the fork
server's main_path, a script run from anywhere) or that arrives on a pipe
(what the spawn child unpickles, what the resource tracker removes), so a
packaged application must not take it from whoever types it: under a
set-user-ID copy or a sudo rule that allows arguments, that would be
anyone's code with the application's rights. Python's own answer, that -c
runs whatever it is given, is the python command's; an application runs
only its own code.

The mark is the parent's process id in the child's environment, set by
multiprocessing's own start of that child only, and honoured only where it
names the child's actual parent (os.getppid()), or a parent that is gone:
- A command line alone cannot give it, and the boundaries of privilege take
  it away: sudo starts the command with an environment of its own (unless
  a rule keeps the caller's), and the launcher removes it in
  secure-execution mode (set-user-ID, set-group-ID, file capabilities: the
  kernel's AT_SECURE), where the environment is the caller's
  (platform_linux.cpp).
- Only multiprocessing's children get it, never the environment of the
  parent as a whole: a packaged application that starts a program of its
  own, itself again with the arguments it was given (a reloader) among
  them, starts it unmarked. Were the mark in the parent's environment, the
  first packaged process past sudo would hand it to every process it starts.
- Set as each child is started, it names whichever process starts it: a
  forked child (os.fork, a fork pool, a daemon that forked twice), a
  spawned child with a pool of its own, the fork server's children and a
  resource tracker that one of them starts.
- The child takes it out of its environment as it reads it, so none of the
  processes it starts in turn inherits it.
A child whose parent has died before it reads the mark has been reparented:
it is honoured where the process that the mark names no longer runs, as its
parent would have been (a pool whose task raised can end before its workers
have started)."""

if __package__:
    from .internals import (CREATE_PROCESS_ENVIRONMENT, FORK_EXEC_ENVIRONMENT, POSIX_SUBPROCESS, SPAWNV_PASSFDS,
                            WINAPI, interpreter_flags, path_sep)
else:  # run from its own file: the other templates are beside it
    from internals import (CREATE_PROCESS_ENVIRONMENT, FORK_EXEC_ENVIRONMENT, POSIX_SUBPROCESS, SPAWNV_PASSFDS,
                           WINAPI, interpreter_flags, path_sep)

# The command lines multiprocessing starts its children with (spawn.py,
# resource_tracker.py and forkserver.py of 3.8 to 3.13): after the options
# the interpreter's own flags give, one -c with this exact text, its
# arguments being numbers (or the forkserver's literals) only.
SPAWN = "from multiprocessing.spawn import spawn_main; spawn_main("
SPAWN_KEYWORDS = ("tracker_fd", "pipe_handle", "parent_pid")
TRACKER = "from multiprocessing.resource_tracker import main;main("
FORKSERVER = "from multiprocessing.forkserver import main; main("
FORK_FLAG = "--multiprocessing-fork"
# The mark, which the launcher removes in secure-execution mode
# (platform_linux.cpp names it too).
MARK = "PYLAUNCHER_MULTIPROCESSING_PARENT"


def number(text):
    if not text or any(c not in "0123456789" for c in text):
        raise ValueError(text)
    return int(text)


def call_arguments(text, prefix):
    """The text between `prefix` and the closing parenthesis that ends `text`."""
    if not (text.startswith(prefix) and text.endswith(")")):
        raise ValueError(text)
    return text[len(prefix):-1]


def spawn_child(code):
    keywords = {}
    for item in call_arguments(code, SPAWN).split(", "):
        key, _, value = item.partition("=")
        if key not in SPAWN_KEYWORDS or key in keywords:
            raise ValueError(item)
        keywords[key] = number(value)
    if "pipe_handle" not in keywords:
        raise ValueError(code)

    def start():
        from multiprocessing.spawn import spawn_main
        spawn_main(**keywords)
    return start, [FORK_FLAG]


def tracker_child(code):
    fd = number(call_arguments(code, TRACKER))

    def start():
        from multiprocessing.resource_tracker import main
        main(fd)
    return start, []


def forkserver_child(code):
    call_arguments(code, FORKSERVER)
    # Its arguments hold strings (module names, the parent's sys.path): read
    # as literals from the parsed call, never run.
    import ast
    body = ast.parse(code).body
    call = body[1].value if len(body) == 2 and isinstance(body[1], ast.Expr) else None
    if (not isinstance(call, ast.Call) or len(call.args) != 3 or len(call.keywords) != 1
            or call.keywords[0].arg is not None):
        raise ValueError(code)
    listener, alive, preload = [ast.literal_eval(node) for node in call.args]
    options = ast.literal_eval(call.keywords[0].value)
    if not (isinstance(listener, int) and isinstance(alive, int) and isinstance(preload, list)
            and all(isinstance(name, str) for name in preload) and isinstance(options, dict)
            and all(key in ("main_path", "sys_path") for key in options)):
        raise ValueError(code)

    def start():
        from multiprocessing.forkserver import main
        main(listener, alive, preload, **options)
    return start, []


CHILDREN = ((SPAWN, spawn_child), (TRACKER, tracker_child), (FORKSERVER, forkserver_child))


def multiprocessing_child(argv):
    """What to run for argv if it is one of multiprocessing's own command
    lines for a child of this program, and this process's parent marked it
    as that child, with the arguments python leaves in sys.argv after -c;
    or None."""
    if "-c" not in argv[1:]:
        return None
    at = argv.index("-c", 1)
    if at + 1 >= len(argv):
        return None
    code, rest = argv[at + 1], argv[at + 2:]
    for prefix, reader in CHILDREN:
        if code.startswith(prefix):
            break
    else:
        return None
    # The options before -c are exactly those multiprocessing derives from
    # this interpreter's own settings, which the child shares.
    try:
        flags = interpreter_flags()
    except ImportError:
        return None
    if argv[1:at] != flags:
        return None
    try:
        start, expected_rest = reader(code)
    except (ValueError, SyntaxError, IndexError, AttributeError):
        return None
    if rest != expected_rest:
        return None
    # Last: only the command line of a child takes the mark.
    if not marked_by_parent():
        return None
    return start, ["-c"] + rest


def marked_by_parent():
    """Whether this process's parent marked it as a child of multiprocessing
    as it started it; the mark is taken out of the environment."""
    import os
    parent = os.environ.pop(MARK, None)
    if parent is None or not parent.isdigit() or parent == "0":
        return False
    if parent == str(os.getppid()):
        return True
    # Reparented: the parent that marked it ended before it read the mark (a
    # pool whose task raised, a short program whose resource tracker starts
    # under load). The process the mark names is then gone, or a zombie that
    # its own parent has not yet reaped; one that still runs is some other
    # parent's.
    try:
        os.kill(int(parent), 0)
    except ProcessLookupError:
        return True
    except OSError:
        return False
    try:
        with open("/proc/%s/stat" % parent, "rb") as f:
            status = f.read()
        return status[status.rindex(b")") + 2:][:1] in (b"Z", b"X")
    except (OSError, ValueError):
        return False


def run_child(script=None):
    """Runs this process as the multiprocessing child its command line names,
    as python -c runs it, and tells whether it did. `script` is the compiled
    file of the program's own script, which the child imports again."""
    import sys
    child = multiprocessing_child(sys.argv)
    if child is None:
        return False
    start, sys.argv[:] = child
    if script is not None:
        import_script_from_its_place(script)
    start()
    return True


def import_script_from_its_place(script):
    """Has the program's script, which multiprocessing runs again in a child
    by its file (runpy.run_path of the parent's __main__.__file__), imported
    from the place it lies in, as the parent imported it: the compiled file
    itself is no place that an importer reads."""
    import sys
    sep = path_sep

    def normal(path):
        while sep + sep in path:
            path = path.replace(sep + sep, sep)
        return path.rstrip(sep) or path

    script = normal(script)
    place = script.rpartition(sep)[0]

    def script_hook(path):
        if normal(path) != script:
            raise ImportError("not the program's script", path=path)
        for hook in sys.path_hooks:
            if hook is not script_hook:
                try:
                    return hook(place)
                except ImportError:
                    continue
        raise ImportError("no importer for the script's place", path=path)

    sys.path_hooks.insert(0, script_hook)

    # Run so, the script is run as a place's __main__ module, and its
    # globals carry that module's import record, where python's run of a
    # file leaves none. multiprocessing takes a __main__ with a record of
    # that name for one it cannot import again (a directory or an archive
    # run as a program), so a child of this child would not import the
    # script: a pool of a child's own could not find its functions. What
    # runpy gives for the script is what it gives for a file.
    import runpy
    stock_run_path = runpy.run_path

    def run_path(path_name, *args, **kwargs):
        result = stock_run_path(path_name, *args, **kwargs)
        if isinstance(path_name, str) and normal(path_name) == script:
            result["__spec__"] = None
        return result

    runpy.run_path = run_path


# ---------------------------------------------------------------- the parent

def marking_record(finder, name, path, target):
    """The import record of `name`, the module of multiprocessing that
    starts children, as `finder` (the folder's, which asked) and the finders
    after it make it, with a loader that has the module mark the children
    it starts once it has run; None, which leaves the import to the import
    system, where a finder has no find_spec or none finds it."""
    import sys
    finders = sys.meta_path
    after = finders[finders.index(finder) + 1:] if finder in finders else []
    record = finder.find_spec(name, path, target, False)
    for other in after:
        if record is not None:
            break
        find = getattr(other, "find_spec", None)
        if find is None:
            return None
        record = find(name, path, target)
    if record is None:
        return None
    loader = record.loader
    if (not isinstance(loader, MarkingLoader) and hasattr(loader, "exec_module")
            and hasattr(loader, "create_module")):
        record.loader = MarkingLoader(record, loader)
    return record


class MarkingLoader:
    """The module's own loader, which runs it; then the module's way of
    starting children is made to mark them."""

    def __init__(self, record, stock):
        self.record, self.stock = record, stock

    def create_module(self, record):
        return self.stock.create_module(record)

    def exec_module(self, module):
        # The module and its record name its own loader as it runs, and after.
        self.record.loader = module.__loader__ = self.stock
        self.stock.exec_module(module)
        mark_children(module)


def mark_children(module):
    # A module without what it starts its children by is left as it is: its
    # children are not marked, and run as the application.
    import sys
    if sys.platform == "win32":
        if hasattr(module, WINAPI):
            setattr(module, WINAPI, MarkingWinapi(getattr(module, WINAPI)))
    elif hasattr(module, SPAWNV_PASSFDS):
        setattr(module, SPAWNV_PASSFDS, marking_spawnv_passfds(getattr(module, SPAWNV_PASSFDS)))


def marking_spawnv_passfds(stock):
    """multiprocessing.util's spawnv_passfds, by which multiprocessing starts
    every child on POSIX (spawn's, the fork server, the resource tracker),
    made to give the child the environment with the mark: the function
    itself, as this version of Python has it, whose one import of
    POSIX_SUBPROCESS gets a fork_exec that passes that environment, where
    multiprocessing's passes None (the process's own). The other arguments
    of fork_exec differ between versions of Python, not the place of the
    environment (FORK_EXEC_ENVIRONMENT)."""
    import builtins
    import types
    stock_import, stock_fork_exec = builtins.__import__, __import__(POSIX_SUBPROCESS).fork_exec

    class Marking:
        @staticmethod
        def fork_exec(*arguments):
            at = FORK_EXEC_ENVIRONMENT
            marked = marked_environment_list(arguments[at])
            return stock_fork_exec(*(arguments[:at] + (marked,) + arguments[at + 1:]))

    def marking_import(name, *rest):
        return Marking if name == POSIX_SUBPROCESS else stock_import(name, *rest)

    namespace = dict(stock.__globals__)
    namespace["__builtins__"] = dict(vars(builtins), __import__=marking_import)
    marking = types.FunctionType(stock.__code__, namespace, stock.__name__, stock.__defaults__, stock.__closure__)
    marking.__qualname__, marking.__doc__ = stock.__qualname__, stock.__doc__
    return marking


def marked_environment_list(given):
    """The environment that fork_exec gives a child (`given`, or the
    process's own for None), its entries b"NAME=value", with the mark naming
    this process."""
    import os
    mark = os.fsencode(MARK) + b"="
    if given is None:
        given = [name + b"=" + value for name, value in os.environb.items()]
    return [entry for entry in given if not entry.startswith(mark)] + [mark + str(os.getpid()).encode()]


class MarkingWinapi:
    """_winapi as popen_spawn_win32 sees it, by which multiprocessing starts
    every child on Windows: CreateProcess gives the child the environment
    with the mark, where multiprocessing's gives None (the process's own)."""

    def __init__(self, stock):
        self._stock = stock

    def __getattr__(self, name):
        return getattr(self._stock, name)

    def CreateProcess(self, *arguments):
        # (program, command line, process and thread attributes, whether
        # handles are inherited, flags, environment, directory, start-up
        # information), all given by position.
        import os
        at = CREATE_PROCESS_ENVIRONMENT
        environment = dict(os.environ if arguments[at] is None else arguments[at])
        environment[MARK] = str(os.getpid())
        return self._stock.CreateProcess(*(arguments[:at] + (environment,) + arguments[at + 1:]))
