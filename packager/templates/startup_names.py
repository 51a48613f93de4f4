"""Names the code of the modules that the interpreter imported from the
folder while it started after their files there, as __startup__ names every
module it imports later. The launcher does this itself on Linux; where it
does not (Windows), __startup__ imports this module, a file of its own
beside it in lib/, to do it in Python."""
import sys

if __package__:
    from .internals import fix_co_filename, path_isabs, path_separators
else:  # run from its own file: the other templates are beside it
    from internals import fix_co_filename, path_isabs, path_separators

COMPILED_SUFFIX = ".pyc"


def file_name(path):
    for separator in path_separators:
        path = path.rpartition(separator)[2]
    return path


def rename_loaded(module, compiled):
    """The code of `module`, imported from `compiled` without a source, as
    the loaders name it: its functions', its classes' methods'."""
    own = file_name(compiled)[:-1]
    target = compiled[:-1]
    name = module.__name__
    renamed = {}  # code file name -> the name in the folder, or None
    seen = set()
    pending = list(vars(module).values())
    while pending:
        value = pending.pop()
        kind = type(value)
        if kind is FUNCTION_TYPE:
            code = value.__code__
        elif isinstance(value, type):
            if vars(value).get("__module__") == name and id(value) not in seen:
                seen.add(id(value))
                pending.extend(vars(value).values())
            continue
        elif kind is staticmethod or kind is classmethod:
            code = getattr(value.__func__, "__code__", None)
            if code is None:
                continue
        elif kind is property:
            pending.extend(f for f in (value.fget, value.fset, value.fdel) if type(f) is FUNCTION_TYPE)
            continue
        else:
            continue
        old = code.co_filename
        if old not in renamed:
            # Only code compiled from this module's own file by a relative
            # name: a function that a decorator wraps carries the wrapper's.
            renamed[old] = None
            if (file_name(old) == own and (old == own or old[-len(own) - 1] in path_separators)
                    and not path_isabs(old) and not old.startswith("<")):
                renamed[old] = target
        if renamed[old] is not None:
            fix_co_filename(code, renamed[old])


FUNCTION_TYPE = type(rename_loaded)


def name_loaded(below_roots):
    """Renames each module of sys.modules compiled from a file below one of
    `below_roots`, the folder's places with their separator."""
    for module in list(sys.modules.values()):
        namespace = getattr(module, "__dict__", None)
        compiled = namespace.get("__file__") if type(namespace) is dict else None
        if type(compiled) is str and compiled.endswith(COMPILED_SUFFIX) and compiled.startswith(below_roots):
            rename_loaded(module, compiled)
