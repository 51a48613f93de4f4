"""Run by the packaging interpreter for --trace: runs the application once,
as the packaged folder would, and writes down (JSON, to the file named by its
first argument) every module imported by the end and every file opened.

Arguments: OUTPUT PATH-JSON KIND ENTRY [FUNCTION] -- ARGS..., where KIND is
script, module or function."""
import atexit
import json
import os
import sys

output, path_json, kind, entry = sys.argv[1:5]
rest = sys.argv[5:]
function = None
if kind == "function":
    function, rest = rest[0], rest[1:]
if rest and rest[0] == "--":
    rest = rest[1:]

opened = set()
recording = [True]
# The record is the traced process's: a child forked from it that exits
# must not write its own over it.
TRACED = os.getpid()


def audit(event, args):
    """The audit hook: the absolute path of each file opened by name, while the
    run is recorded."""
    if recording[0] and event == "open" and args and isinstance(args[0], (str, bytes)):
        name = args[0] if isinstance(args[0], str) else os.fsdecode(args[0])
        opened.add(os.path.abspath(name))


failure = []


def write_down():
    """Writes the record (each module's file, or None, the files opened, the
    exception that ended the run) to the output file: once, and only in the
    traced process."""
    if not recording[0] or os.getpid() != TRACED:
        return
    recording[0] = False
    modules = {}
    for name, module in list(sys.modules.items()):
        modules[name] = getattr(module, "__file__", None) if isinstance(getattr(module, "__file__", None), str) else None
    with open(output, "w", encoding="utf-8") as f:
        json.dump({"modules": modules, "files": sorted(opened), "exception": failure[0] if failure else None}, f)


def exit_now(status, _exit=os._exit):
    """os._exit for the traced run: writes the record down, then exits
    with `status`."""
    # os._exit runs no exit handlers: what the run imported is written down
    # first.
    try:
        write_down()
    finally:
        _exit(status)


sys.path[:] = json.loads(path_json)
sys.addaudithook(audit)
atexit.register(write_down)
os._exit = exit_now
sys.argv = [entry] + rest
previous_hook = sys.excepthook


def note_failure(kind_, value, traceback):
    """The excepthook: notes the exception that ends the run in the record,
    then reports it as the hook before it did."""
    # An exception that ends the run: the trace saw only part of what the
    # application does.
    failure.append("%s: %s" % (kind_.__name__, value))
    previous_hook(kind_, value, traceback)


sys.excepthook = note_failure
if kind == "script":
    import runpy
    runpy.run_path(entry, run_name="__main__")
elif kind == "module":
    import runpy
    runpy.run_module(entry, run_name="__main__", alter_sys=True)
else:
    __import__(entry)
    target = sys.modules[entry]
    for part in function.split("."):
        target = getattr(target, part)
    sys.exit(target())
