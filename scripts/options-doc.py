#!/usr/bin/env python3
"""Writes docs/options.md, the reference of the packager's options and of
the keys of its pyproject.toml table, from the packager itself: every
option of the parser (packager/cli.py), grouped as the parser groups them,
and the keys of packager/config.py. So the reference cannot drift from what the command
takes; tests/packager/test_cli.py fails when the file is not what this
script writes.

    python3 scripts/options-doc.py            # rewrites docs/options.md
    python3 scripts/options-doc.py --stdout   # prints it instead

The text is the same under every Python the packager runs on: the group
titles that argparse names differently across versions are our own here,
and the argument forms are rendered here rather than by argparse's help
formatter."""

import argparse
import os
import sys

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, SOURCE_DIR)

from packager import cli, config  # noqa: E402

DOCUMENT = os.path.join(SOURCE_DIR, "docs", "options.md")
PROG = "pylauncher-package"
COMMAND = "python3 scripts/options-doc.py"

# What each kind of value in config.KEYS takes, in TOML's words.
KINDS = {str: "a string", list: "a list of strings", bool: "`true` or `false`", float: "a number"}


def argument(action):
    """The form of `action`'s value after its option, as --help shows it:
    "" for a flag."""
    if action.metavar is not None:
        name = action.metavar
    elif action.choices is not None:
        name = "{%s}" % ",".join(str(choice) for choice in action.choices)
    else:
        name = action.dest.upper() if action.option_strings else action.dest
    nargs = action.nargs
    if nargs == 0:
        return ""
    if nargs is None:
        return name
    if nargs == argparse.OPTIONAL:
        return "[%s]" % name
    if nargs == argparse.ZERO_OR_MORE:
        return "[%s ...]" % name
    if nargs == argparse.ONE_OR_MORE:
        return "%s [%s ...]" % (name, name)
    if isinstance(nargs, int):
        return " ".join([name] * nargs)
    raise ValueError("%s: no rendering for nargs=%r" % (action.dest, nargs))


def forms(action):
    """`action`'s option strings, each with its value, as code; a positional
    by its name, as --help lists it."""
    if not action.option_strings:
        return "`%s`" % (action.metavar or action.dest)
    value = argument(action)
    return ", ".join("`%s%s`" % (option, " " + value if value else "") for option in action.option_strings)


def help_text(action, prog):
    """The help as --help prints it: argparse's %(...)s expanded."""
    text = action.help or ""
    if "%" in text:
        names = dict(vars(action), prog=prog)
        names["choices"] = ", ".join(str(choice) for choice in action.choices or ())
        text = text % names
    return " ".join(text.split())


def group_title(p, group):
    # argparse calls the optionals "optional arguments" before 3.10 and
    # "options" from then on.
    if group is p._positionals:
        return "Positional arguments"
    if group is p._optionals:
        return "Options"
    return group.title


def option_name(action):
    """How the reference names an option in prose: its long form, else its
    only one; a positional by its name."""
    if not action.option_strings:
        return "`%s`" % (action.metavar or action.dest)
    longs = [option for option in action.option_strings if option.startswith("--")]
    return "`%s`" % (longs or action.option_strings)[0]


def render(prog=PROG):
    p = cli.parser(prog)
    lines = [
        "# Options reference",
        "",
        "<!-- Written by %s from packager/cli.py and packager/config.py;"
        " do not edit. -->" % COMMAND,
        "",
        "`%s [options] [script]`, also `python -m pylauncher` and, from a checkout,"
        " `python3 tools/package.py`. %s" % (prog, p.description),
        "",
        "Notes on the options, and on the `pyproject.toml` table, are in",
        "[configuration.md](configuration.md).",
    ]
    for group in p._action_groups:
        actions = [action for action in group._group_actions if action.help != argparse.SUPPRESS]
        if not actions:
            continue
        lines += ["", "## " + group_title(p, group), ""]
        if group.description:
            lines += [group.description, ""]
        lines += ["- %s: %s" % (forms(action), help_text(action, prog)) for action in actions]
    exclusive = [group for group in p._mutually_exclusive_groups if group._group_actions]
    if exclusive:
        lines += ["", "## Options that exclude each other", ""]
        for group in exclusive:
            names = [option_name(action) for action in group._group_actions]
            lines.append("- %s of %s" % ("Exactly one" if group.required else "At most one",
                                         ", ".join(names[:-1]) + " and " + names[-1]))
    lines += ["", "## Examples and notes", "", "```", p.epilog % {"prog": prog}, "```"]
    lines += key_table(p)
    return "\n".join(lines) + "\n"


def key_table(p):
    """The pyproject.toml keys: the value each takes, and its option."""
    by_dest = {action.dest: action for action in p._actions}
    lines = ["", "## pyproject.toml keys", "",
             "In the `[%s]` table. Paths are relative to the `pyproject.toml`; the command line"
             % config.TABLE,
             "overrides each key it gives.", "",
             "| key | value | option |", "|---|---|---|"]
    for key, (kind, is_path) in config.KEYS.items():
        action = by_dest.get(key.replace("-", "_"))
        if action is None:
            raise ValueError("the pyproject.toml key %r has no option of the same name" % key)
        if isinstance(kind, tuple):
            value = " or ".join('`"%s"`' % choice for choice in kind)
        else:
            value = KINDS[kind]
        if is_path:
            value += (", each" if kind is list else ",") + " a path"
        lines.append("| `%s` | %s | %s |" % (key, value, option_name(action)))
    return lines


def main():
    ap = argparse.ArgumentParser(description="Writes %s from the packager's parser." % os.path.relpath(DOCUMENT))
    ap.add_argument("--stdout", action="store_true", help="print the reference instead of writing it")
    args = ap.parse_args()
    try:
        text = render()
    except ValueError as failure:
        print("%s: error: %s" % (os.path.basename(sys.argv[0]), failure), file=sys.stderr)
        return 1
    if args.stdout:
        sys.stdout.write(text)
        return 0
    with open(DOCUMENT, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
