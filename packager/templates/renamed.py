"""The entries of a single file whose names are bytes that are no UTF-8 (a
data file named so on the packaging machine): the archive stores those
bytes, and zipimport, and so the index, names such an entry in code page
437, where the folder's file system gives the name as surrogate escapes,
which is what the application asks for (os.listdir's names, os.fsdecode).
Shipped only in a single file that has such entries, as
__startup_renamed__, which the archive's importer (archive.py) imports at
start to name them as the file system would: the index cannot, since the
launcher reads it before the interpreter has a codec for surrogates."""

# name as the file system gives it -> name as zipimport reads it
RENAMED = {}  # filled in at packaging time


def install(files):
    """Names the entries of `files` (the directory zipimport keeps, entry
    name -> its record, the full path first) as the file system would."""
    for name, stored in RENAMED.items():
        record = files.pop(stored, None)
        if record is not None:
            files[name] = (record[0][:len(record[0]) - len(stored)] + name,) + tuple(record[1:])
