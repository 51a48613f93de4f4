"""Imports the application's modules from its archive, reading and
unmarshalling each one once.

zipimport's importer makes a module's spec by asking its own get_filename,
which reads the module's code out of the archive and unmarshals it only to
return the file name; loading the module then reads and unmarshals it again.
This importer is zipimport's with a get_filename that takes the name from the
archive's directory, which zipimport has read already. Everything else
(loading, get_data, resource readers, is_package) is zipimport's own, so that
modules see the same __file__, __spec__ and a loader that is a zipimporter.

It serves the archive's packages too: their submodules are found through
path entries inside the archive, which the path hook makes importers for, so
the hook is this class as well. An archive other than the application's keeps
zipimport's behaviour whole: one of another maker may hold a compiled module
that does not load, which zipimport passes over for the next entry.
"""
import sys
import zipimport

# The entries zipimport tries for a module, in its order: a package, then a
# plain module; compiled before source.
_ENTRIES = ("/__init__.pyc", "/__init__.py", ".pyc", ".py")
_SEP = getattr(zipimport, "path_sep", "/")

# The archives whose every compiled module loads: the application's own.
_OURS = set()


class ArchiveImporter(zipimport.zipimporter):
    """A zipimporter whose spec making does not load the module's code."""

    def _directory(self):
        # Before 3.13 the directory is an attribute, from 3.13 on a method
        # that reads it again if the archive changed.
        files = getattr(self, "_files", None)
        return files if files is not None else self._get_files()

    def get_filename(self, fullname):
        if self.archive not in _OURS:
            return super().get_filename(fullname)
        files = self._directory()
        path = self.prefix + fullname.rpartition(".")[2]
        for suffix in _ENTRIES:
            entry = files.get(path + suffix.replace("/", _SEP))
            if entry is not None:
                return entry[0]
        raise zipimport.ZipImportError("can't find module %r" % fullname, name=fullname)


def install():
    """Puts the importer in place of zipimport's for the archives on the
    search path that zipimport already serves, and in the path hooks."""
    cache = sys.path_importer_cache
    for entry in sys.path:
        importer = cache.get(entry)
        if type(importer) is zipimport.zipimporter and not importer.prefix:
            _OURS.add(importer.archive)
            cache[entry] = ArchiveImporter(entry)
    hooks = sys.path_hooks
    for index, hook in enumerate(hooks):
        if hook is zipimport.zipimporter:
            hooks[index] = ArchiveImporter
