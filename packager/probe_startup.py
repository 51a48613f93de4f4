"""Run by the target interpreter with -I -S: prints the modules it has
imported by the time any code of ours runs, each with whether it came frozen."""
import sys

for name, module in sorted(sys.modules.items()):
    origin = getattr(getattr(module, "__spec__", None), "origin", None)
    if origin not in (None, "built-in"):
        print(origin == "frozen", name)
