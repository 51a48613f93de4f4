"""The command lines that multiprocessing gives the children of a packaged
application, told apart from the application's own, and run as the python
command runs them. A module of its own in lib/, imported only by a process
whose command line holds a -c: every other start never loads it."""

# The command lines multiprocessing starts its children with (spawn.py,
# resource_tracker.py and forkserver.py of 3.8 to 3.13): after the options
# the interpreter's own flags give, one -c with this exact text, its
# arguments being numbers (or the forkserver's literals) only.
SPAWN = "from multiprocessing.spawn import spawn_main; spawn_main("
SPAWN_KEYWORDS = ("tracker_fd", "pipe_handle", "parent_pid")
TRACKER = "from multiprocessing.resource_tracker import main;main("
FORKSERVER = "from multiprocessing.forkserver import main; main("
FORK_FLAG = "--multiprocessing-fork"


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
    lines for a child of this program, with the arguments python leaves in
    sys.argv after -c; or None."""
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
        from subprocess import _args_from_interpreter_flags
    except ImportError:
        return None
    if argv[1:at] != _args_from_interpreter_flags():
        return None
    try:
        start, expected_rest = reader(code)
    except (ValueError, SyntaxError, IndexError, AttributeError):
        return None
    if rest != expected_rest:
        return None
    return start, ["-c"] + rest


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
    from _frozen_importlib_external import path_sep as sep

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
