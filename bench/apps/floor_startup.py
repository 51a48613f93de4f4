"""A __startup__ that does nothing: what is left is the interpreter's own
start and end, the floor under every packaged application."""


def run():
    pass
