"""Nothing: the python command's own start and end, run as a compiled module."""
