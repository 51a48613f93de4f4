"""Runs the application's main script as the program's __main__ module."""
import sys

# With the modules in an archive, its importer of our own loads each once.
ARCHIVE = False  # filled in at packaging time
if ARCHIVE:
    import __archive__
    __archive__.install()


def run():
    # The script is compiled as the module "__main__" beside this one, in the
    # archive or in lib/; the import system's finders find it in either.
    for finder in sys.meta_path:
        found = finder.find_spec("__main__", None)
        if found is not None:
            break
    else:
        raise ImportError("No module named '__main__'", name="__main__")
    main = sys.modules["__main__"]
    main.__dict__.update(__file__=found.origin, __loader__=found.loader,
                         __spec__=None, __package__=None, __cached__=None)
    exec(found.loader.get_code("__main__"), main.__dict__)
