"""The rules table: what ships with a module beyond what its code shows
(packager/data/rules.json, with the reason for each rule), and the user's
own rules files in the same form."""

import json
import os
import sysconfig

from packager import DATA

DEFAULT = os.path.join(DATA, "rules.json")
KEYS = {"module": str, "reason": str, "imports": list, "optional": list, "packages": list, "sources": bool,
        "moves": dict, "vendored": bool, "renames": dict, "mirrors": dict, "distribution": bool}


class RulesError(Exception):
    """A rules file cannot be read, or is not of the rules table's form;
    the message names the file as the user gave it, and the rule."""


def sysconfigdata_name():
    """The name sysconfig gives the module of this interpreter's build
    configuration, computed as sysconfig itself computes it."""
    compute = getattr(sysconfig, "_get_sysconfigdata_name", None)
    if compute is not None:
        return compute()
    return "_sysconfigdata_%s_%s" % (getattr(__import__("sys"), "abiflags", ""), sysconfig.get_platform())


def expand(name):
    """`name` with {sysconfigdata} replaced by this interpreter's module's name."""
    return name.replace("{sysconfigdata}", sysconfigdata_name())


def strings(value):
    """Whether `value` is a list of strings."""
    return isinstance(value, list) and all(isinstance(item, str) for item in value)


def read(path, given, groups=None, left_out=None):
    """The rules of the file at `path` (named `given` in errors), checked;
    the entry point groups it does not follow added to `groups`, the
    subpackages whole packages leave out to `left_out`. RulesError names
    what is wrong."""
    try:
        with open(path, encoding="utf-8") as f:
            document = json.load(f)
    except OSError as failure:
        raise RulesError("%s: %s" % (given, failure.strerror or failure))
    except (ValueError, UnicodeDecodeError) as failure:
        raise RulesError("%s: not valid JSON: %s" % (given, failure))
    if not isinstance(document, dict):
        raise RulesError('%s: a rules file is an object with a list "rules"' % given)
    skipped = document.get("entry_points_not_followed", {})
    if not isinstance(skipped, dict) or not strings(skipped.get("groups", [])):
        raise RulesError('%s: "entry_points_not_followed" is an object with a list of strings "groups"'
                         % given)
    leave_out = document.get("whole_packages_leave_out", {})
    if not isinstance(leave_out, dict) or not strings(leave_out.get("names", [])):
        raise RulesError('%s: "whole_packages_leave_out" is an object with a list of strings "names"'
                         % given)
    if groups is not None:
        groups.update(skipped.get("groups", []))
    if left_out is not None:
        left_out.update(leave_out.get("names", []))
    table = document.get("rules")
    if not isinstance(table, list):
        raise RulesError('%s: a rules file is an object with a list "rules"' % given)
    for number, rule in enumerate(table, 1):
        if not isinstance(rule, dict) or not isinstance(rule.get("module"), str):
            raise RulesError('%s: rule %d has no "module" name' % (given, number))
        for key, value in rule.items():
            if key not in KEYS:
                raise RulesError("%s: rule %d (%s) has an unknown key %r; known keys: %s"
                                 % (given, number, rule["module"], key, ", ".join(sorted(KEYS))))
            if not isinstance(value, KEYS[key]) or (KEYS[key] is list and not strings(value)) or (
                    KEYS[key] is dict and not all(isinstance(item, str) for item in value.values())):
                raise RulesError("%s: rule %d (%s): %s must be %s" % (given, number, rule["module"], key,
                                                                       KEYS[key].__name__))
        if "reason" not in rule:
            raise RulesError('%s: rule %d (%s) gives no "reason"' % (given, number, rule["module"]))
    return table


class Rules:
    """The rules table: the packager's own rules, then the user's files'."""

    def __init__(self, user_files=()):
        self.skipped_groups = set()  # entry point groups whose targets are not followed
        self.left_out = set()  # subpackage names a package shipped whole leaves out
        self.table = read(DEFAULT, DEFAULT, self.skipped_groups, self.left_out)
        for path in user_files:
            self.table += read(path, path, self.skipped_groups, self.left_out)

    def matching(self, name):
        """The rules that apply to the module `name`."""
        return [rule for rule in self.table
                if rule["module"] == name or rule.get("vendored") and name.endswith("." + rule["module"])]

    def moves_for(self, name):
        """(the module that makes moves, the real module) for a name below a
        shipped module's run-time names, e.g. urllib3.packages.six.moves.queue."""
        for rule in self.table:
            for old, new in sorted(rule.get("renames", {}).items()):
                if name.startswith(old + "."):
                    return old, new + name[len(old):]
            moves = rule.get("moves")
            if not moves:
                continue
            marker = rule["module"] + ".moves."
            at = (name + ".").find(marker) if (name + ".").endswith(marker) else name.find(marker)
            if at != 0 and not (rule.get("vendored") and at > 0 and name[at - 1] == "."):
                continue
            owner = name[:at + len(rule["module"])]
            rest = name[at + len(marker):]
            while rest:
                if rest in moves:
                    return owner, moves[rest]
                rest = rest.rpartition(".")[0]
            return owner, None
        return None
