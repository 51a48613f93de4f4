"""Environment markers of requirements (`python_version < "3.11"`,
`extra == "socks"`, `sys_platform == "win32"`), evaluated for the running
interpreter, as pip evaluates them when it installs."""

import os
import platform
import re
import sys

TOKEN = re.compile(r"""\s*(?:(?P<string>'[^']*'|"[^"]*")|(?P<op>===|==|!=|<=|>=|~=|<|>|\(|\)|not\s+in\b|in\b|and\b|or\b|not\b)|(?P<name>[A-Za-z_][A-Za-z0-9_.]*))""")


_BASE = {}


def environment(extra=""):
    """The marker variables of the running interpreter with `extra` as the
    extra asked for; worked out at the first call, then kept."""
    if not _BASE:
        _BASE.update(_environment())
    return dict(_BASE, extra=extra)


def _environment():
    version = "%d.%d" % sys.version_info[:2]
    return {
        "python_version": version,
        "python_full_version": platform.python_version(),
        "sys_platform": sys.platform,
        "platform_system": platform.system(),
        "platform_machine": platform.machine(),
        "os_name": os.name,
        "implementation_name": sys.implementation.name,
        "platform_python_implementation": platform.python_implementation(),
        "implementation_version": "%d.%d.%d" % sys.implementation.version[:3],
        "platform_release": platform.release(),
        "platform_version": platform.version(),
    }


# A PEP 440 version, as far as markers compare them (python_full_version
# may be "3.13.0rc1"): release, pre-, post- and development release.
VERSION = re.compile(r"^\s*v?(\d+(?:\.\d+)*)(?:[-_.]?(a|b|c|rc|alpha|beta|pre|preview)[-_.]?(\d*))?"
                     r"(?:[-_.]?(?:post|rev|r)[-_.]?(\d*)|-(\d+))?(?:[-_.]?dev[-_.]?(\d*))?(?:\+[a-z0-9.]*)?\s*$",
                     re.IGNORECASE)
PHASES = {"a": 0, "alpha": 0, "b": 1, "beta": 1, "c": 2, "rc": 2, "pre": 2, "preview": 2}
FINAL = 3
NONE = 1 << 62


def _version(text):
    """A key that orders versions as PEP 440 does: 3.13.0.dev1 < 3.13.0a1 <
    3.13.0rc1 < 3.13.0 == 3.13 < 3.13.0.post1; None for no version."""
    match = VERSION.match(text)
    if not match:
        return None
    release, phase, number, post, implicit_post, dev = match.groups()
    numbers = [int(part) for part in release.split(".")]
    while len(numbers) > 1 and numbers[-1] == 0:
        numbers.pop()
    post = post if post is not None else implicit_post
    if phase is not None:
        pre = (PHASES[phase.lower()], int(number or 0))
    elif dev is not None and post is None:
        pre = (-1, 0)  # a development release of the final comes before its pre-releases
    else:
        pre = (FINAL, 0)
    return (tuple(numbers), pre, -1 if post is None else int(post or 0), NONE if dev is None else int(dev or 0))


# A version's release segment (the dotted numbers before any pre-, post- or
# development release), and a prefix to match (`3.*`).
RELEASE = re.compile(r"^\s*(\d+(?:\.\d+)*)")
PREFIX = re.compile(r"^\s*(\d+(?:\.\d+)*)\.\*\s*$")


def _release(text):
    match = RELEASE.match(text)
    return tuple(int(part) for part in match.group(1).split(".")) if match else None


def _starts_with(release, prefix):
    """Whether a release segment matches a prefix, as PEP 440 matches
    `== 3.*`: the release padded with zeros, so `1` matches `1.0.*`."""
    return (release + (0,) * len(prefix))[:len(prefix)] == prefix


def _compare(left, op, right):
    if op in ("in", "not in"):
        found = left in right
        return found if op == "in" else not found
    prefix = PREFIX.match(right)
    if op in ("==", "!=") and prefix:
        release = _release(left)
        matched = release is not None and _starts_with(release, tuple(int(p) for p in prefix.group(1).split(".")))
        return matched if op == "==" else not matched
    if op == "~=":
        # PEP 440's compatible release: `~= 2.2` is `>= 2.2, == 2.*`, and
        # `~= 1.4.5` is `>= 1.4.5, == 1.4.*`; it needs two numbers at least.
        release = _release(right)
        if release is not None and len(release) < 2:
            raise MarkerError(right)
        if release is None or _release(left) is None:
            return False
        return _compare(left, ">=", right) and _starts_with(_release(left), release[:-1])
    a, b = _version(left), _version(right)
    if a is None or b is None or op == "===":
        a, b = left, right
        if op not in ("==", "!=", "==="):
            return False
    return {"==": a == b, "===": a == b, "!=": a != b, "<": a < b, "<=": a <= b, ">": a > b, ">=": a >= b}[op]


class MarkerError(ValueError):
    """A marker that cannot be read, or a comparison that cannot be made (`~=`
    with one number): `evaluate` takes the marker as holding."""
    pass


def evaluate(marker, extra=""):
    """Whether `marker` holds here with the extra `extra` asked for; a
    marker that cannot be read holds (better shipped than broken)."""
    try:
        tokens = _tokens(marker)
        values = environment(_normal(extra))
        value, rest = _or(tokens, values)
        if rest:
            raise MarkerError(marker)
        return value
    except MarkerError:
        return True


def _normal(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def _tokens(text):
    tokens, at = [], 0
    text = text.strip()
    while at < len(text):
        match = TOKEN.match(text, at)
        if not match or match.end() == at:
            raise MarkerError(text)
        at = match.end()
        kind = match.lastgroup
        value = match.group(kind)
        if kind == "op":
            value = " ".join(value.split())
        tokens.append((kind, value))
    return tokens


def _or(tokens, values):
    return _joined(tokens, values, "or", _and)


def _and(tokens, values):
    return _joined(tokens, values, "and", _atom)


def _joined(tokens, values, word, inner):
    """Operands of `inner` joined by `word`, left to right."""
    left, tokens = inner(tokens, values)
    while tokens and tokens[0] == ("op", word):
        right, tokens = inner(tokens[1:], values)
        left = (left or right) if word == "or" else (left and right)
    return left, tokens


def _operand(token, values):
    kind, value = token
    if kind == "string":
        return value[1:-1]
    if kind == "name" and value in values:
        return values[value]
    raise MarkerError(value)


def _atom(tokens, values):
    if not tokens:
        raise MarkerError("end")
    if tokens[0] == ("op", "("):
        value, tokens = _or(tokens[1:], values)
        if not tokens or tokens[0] != ("op", ")"):
            raise MarkerError(")")
        return value, tokens[1:]
    if len(tokens) < 3 or tokens[1][0] != "op":
        raise MarkerError("comparison")
    left, op, right = _operand(tokens[0], values), tokens[1][1], _operand(tokens[2], values)
    if tokens[0] == ("name", "extra") or tokens[2] == ("name", "extra"):
        # Extras compare by their normal names.
        left, right = _normal(left), _normal(right)
    return _compare(left, op, right), tokens[3:]


def extras_named(marker):
    """The extras a marker mentions (`extra == "socks"`)."""
    return sorted({_normal(m.group(2)) for m in re.finditer(r"""\bextra\s*==\s*(['"])([^'"]*)\1""", marker)}
                  | {_normal(m.group(2)) for m in re.finditer(r"""(['"])([^'"]*)\1\s*==\s*extra\b""", marker)})
