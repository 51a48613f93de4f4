"""The __main__ module of an application run as a module: joined into
__startup__ for that entry only."""
import sys


class ProgramModule(type(sys)):
    """The __main__ module of an application run as a module. Its namespace
    is python -m's: __package__ there makes relative imports work. Seen from
    outside it tells that the program is not `python -m`: programs that name
    themselves after how they were started (click, for one) take a set
    __package__ on the __main__ module for `python -m pkg`, and name
    themselves after sys.argv[0], the application, when it is None."""

    @property
    def __package__(self):
        return None

    @__package__.setter
    def __package__(self, value):
        self.__dict__["__package__"] = value
