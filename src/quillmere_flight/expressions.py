"""Expressions over a log's fields, for the viewer's series and ``plot``.

``GPS.Spd * 3.6``, ``degrees(ATT.Roll - ATT.DesRoll)``, ``sqrt(AccX**2 +
AccY**2 + AccZ**2)``: arithmetic, the functions in FUNCTIONS, numbers, and
fields, written ``TYPE.FIELD`` or, for the type the series is asked of,
``FIELD`` alone; a ULog field of an array, or in an array of a nested
type, is written as the tables name it, ``actuator_outputs.output[0]``,
``esc_status.esc[2].esc_rpm``. A field of another type is aligned by time: at each sample of
the series' own type, its latest sample at or before that time (NaN before
its first).

An expression comes from a URL or a command line, and a name in it may come
from a log: it is parsed with ``ast`` and every node is checked against a
whitelist before anything is evaluated; evaluation walks the checked tree
itself and applies numpy functions to arrays. Nothing is ever compiled or run as Python code, and
no attribute of any object is looked up: ``TYPE.FIELD`` is a pair of names.
"""

from __future__ import annotations

import ast
from typing import Callable, Dict, List, Optional, Tuple

import numpy as np

MAX_LENGTH = 400
MAX_NODES = 200

FUNCTIONS: Dict[str, Tuple[Callable, int, Optional[int]]] = {
    # name: (function, fewest arguments, most arguments or None)
    "degrees": (np.degrees, 1, 1),
    "radians": (np.radians, 1, 1),
    "abs": (np.abs, 1, 1),
    "sqrt": (np.sqrt, 1, 1),
    "min": (lambda *a: _fold(np.fmin, a), 2, None),
    "max": (lambda *a: _fold(np.fmax, a), 2, None),
}
_BINARY = {ast.Add: np.add, ast.Sub: np.subtract, ast.Mult: np.multiply,
           ast.Div: np.true_divide, ast.Pow: np.power, ast.Mod: np.fmod}
_UNARY = {ast.USub: np.negative, ast.UAdd: np.positive}


class ExpressionError(ValueError):
    """An expression that is not allowed or names no field of the log."""


def _fold(f, arrays):
    out = arrays[0]
    for a in arrays[1:]:
        out = f(out, a)
    return out


def parse(text: str, default_type: Optional[str], known: Callable[[str, str], bool]):
    """The checked tree of ``text`` and the (type, field) pairs it reads, in
    order of first use. ``known(type, field)`` says whether the log has it."""
    if len(text) > MAX_LENGTH:
        raise ExpressionError(f"an expression is at most {MAX_LENGTH} characters")
    try:
        tree = ast.parse(text, mode="eval")
    except SyntaxError as e:
        raise ExpressionError(f"not an expression: {e.msg}") from None
    nodes = list(ast.walk(tree))
    if len(nodes) > MAX_NODES:
        raise ExpressionError(f"an expression has at most {MAX_NODES} parts")
    for node in nodes:
        name = node.id if isinstance(node, ast.Name) else node.attr if isinstance(node, ast.Attribute) else ""
        if name.startswith("_"):
            raise ExpressionError(f"{name!r}: a name in an expression may not start with _")
    fields: List[Tuple[str, str]] = []

    def field(type_name: Optional[str], name: str) -> Tuple[str, str]:
        if type_name is None:
            if default_type is None:
                raise ExpressionError(f"{name!r}: name its type, as TYPE.{name}")
            type_name = default_type
        if not known(type_name, name):
            raise ExpressionError(f"the log has no field {type_name}.{name}")
        if (type_name, name) not in fields:
            fields.append((type_name, name))
        return (type_name, name)

    def path(node) -> Optional[List[Tuple[str, object]]]:
        """The parts of a field written with dots and indices (a name, then
        ("attr", name) and ("index", n) parts), or None for anything else."""
        if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Load):
            return [("name", node.id)]
        if isinstance(node, ast.Attribute) and isinstance(node.ctx, ast.Load):
            inner = path(node.value)
            return None if inner is None else inner + [("attr", node.attr)]
        if isinstance(node, ast.Subscript) and isinstance(node.ctx, ast.Load):
            index = node.slice
            if not (isinstance(index, ast.Constant) and type(index.value) is int and index.value >= 0):
                raise ExpressionError("an index in a field's name is a whole number, as output[0]")
            inner = path(node.value)
            return None if inner is None else inner + [("index", index.value)]
        return None

    def flattened(parts) -> str:
        out = ""
        for kind, value in parts:
            out += "[%d]" % value if kind == "index" else ("." if out else "") + value
        return out

    def check(node):
        if isinstance(node, ast.Subscript) or (isinstance(node, ast.Attribute)
                                               and not isinstance(node.value, ast.Name)):
            parts = path(node)
            # A dot past TYPE.FIELD only after an index (esc[2].esc_rpm): a
            # plain a.b.c stays refused, as DataFlash and MAVLink have none.
            if parts is not None and parts[0][1] not in FUNCTIONS and any(k == "index" for k, _ in parts):
                if parts[1][0] == "attr":  # TYPE.field[...]...
                    return ("field", field(parts[0][1], flattened(parts[1:])))
                return ("field", field(None, flattened(parts)))  # field[...] of the series' type
        if isinstance(node, ast.Expression):
            return ("expr", check(node.body))
        if isinstance(node, ast.Constant) and type(node.value) in (int, float):
            return ("const", float(node.value))
        if isinstance(node, ast.BinOp) and type(node.op) in _BINARY:
            return ("bin", type(node.op), check(node.left), check(node.right))
        if isinstance(node, ast.UnaryOp) and type(node.op) in _UNARY:
            return ("unary", type(node.op), check(node.operand))
        if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Load):
            if node.id in FUNCTIONS:
                raise ExpressionError(f"{node.id} is a function: call it, as {node.id}(...)")
            return ("field", field(None, node.id))
        if (isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name)
                and isinstance(node.ctx, ast.Load)):
            # TYPE.FIELD: two names; nothing is looked up on any object.
            return ("field", field(node.value.id, node.attr))
        if isinstance(node, ast.Call):
            if not isinstance(node.func, ast.Name) or node.func.id not in FUNCTIONS:
                raise ExpressionError("only these functions may be called: " + ", ".join(FUNCTIONS))
            if node.keywords:
                raise ExpressionError(f"{node.func.id}() takes no keyword arguments")
            _, fewest, most = FUNCTIONS[node.func.id]
            if len(node.args) < fewest or (most is not None and len(node.args) > most):
                raise ExpressionError(f"{node.func.id}() takes {fewest}"
                                      + ("" if most == fewest else " or more") + " arguments")
            return ("call", node.func.id, [check(a) for a in node.args])
        if isinstance(node, ast.Attribute):
            raise ExpressionError("only TYPE.FIELD may be written with a dot")
        raise ExpressionError(f"not allowed in an expression: {type(node).__name__}")

    return check(tree), fields


def evaluate(tree, values: Dict[Tuple[str, str], np.ndarray]) -> np.ndarray:
    """The checked tree over ``values`` (one float64 array per field, all of
    the series' length)."""
    kind = tree[0]
    if kind == "expr":
        with np.errstate(all="ignore"):
            out = evaluate(tree[1], values)
        return np.asarray(out, dtype=float)
    if kind == "const":
        return np.float64(tree[1])
    if kind == "field":
        return values[tree[1]]
    if kind == "bin":
        return _BINARY[tree[1]](evaluate(tree[2], values), evaluate(tree[3], values))
    if kind == "unary":
        return _UNARY[tree[1]](evaluate(tree[2], values))
    if kind == "call":
        return FUNCTIONS[tree[1]][0](*[evaluate(a, values) for a in tree[2]])
    raise AssertionError(kind)


def align(times: np.ndarray, other_times: np.ndarray, other_values: np.ndarray) -> np.ndarray:
    """At each of ``times``, the latest of ``other_values`` at or before it
    (``other_times`` ascending); NaN before the first."""
    at = np.searchsorted(other_times, times, side="right") - 1
    out = np.full(times.shape, np.nan)
    ok = at >= 0
    out[ok] = other_values[at[ok]]
    return out


# How a unit passes through an operation: the result's unit, or None where
# the expression's unit is not known (a product, a power, a sum of two units).
_ANGLE_CONVERSIONS = {"degrees": ("rad", "deg"), "radians": ("deg", "rad")}


def unit_of(tree, field_unit: Callable[[Tuple[str, str]], Optional[str]]) -> Optional[str]:
    """The unit of a checked tree's value, where it follows from its fields'
    units (``field_unit((type, field))``, None where unknown): a field's own;
    degrees() of radians is deg and radians() of degrees rad; a sign, abs(),
    min() and max(), a sum or difference of one unit keep it; anything else
    (a product, a quotient, a power, sqrt) is None, for the expression's
    author knows what it means and the library does not."""
    kind = tree[0]
    if kind == "expr":
        return unit_of(tree[1], field_unit)
    if kind == "field":
        return field_unit(tree[1]) or None
    if kind == "unary":
        return unit_of(tree[2], field_unit)
    if kind == "bin" and tree[1] in (ast.Add, ast.Sub):
        left, right = unit_of(tree[2], field_unit), unit_of(tree[3], field_unit)
        return left if left is not None and left == right else None
    if kind == "call":
        name, args = tree[1], tree[2]
        units = [unit_of(a, field_unit) for a in args]
        if name in _ANGLE_CONVERSIONS:
            source, result = _ANGLE_CONVERSIONS[name]
            return result if units[0] == source else None
        if name in ("abs", "min", "max"):
            return units[0] if units[0] is not None and len(set(units)) == 1 else None
    return None
