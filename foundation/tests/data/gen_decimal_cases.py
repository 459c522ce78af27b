#!/usr/bin/env python3
"""Writes decimal_cases.txt, the reference results that decimal_test reads.

The reference is Python's decimal module. The four basic operations, the
integer quotient and the remainder run at 58 digits with ROUND_DOWN, as
cDecimal truncates; square roots are exact roots truncated to 58 digits;
Exp, Ln, Log10 and Power are computed at 90 digits and written rounded to 58, and
the test accepts the digits that cDecimal promises for each.

Each line: op a b want   (b is "-" for one-operand operations; want is
"error" when cDecimal must give its error value). Numbers are written as
d.dddE+x, the plain form of cDecimal::FromText.

Run from anywhere: python3 gen_decimal_cases.py  (fixed seed, same output).
"""
import os
import random
from decimal import Decimal, Context, ROUND_DOWN, ROUND_HALF_EVEN, localcontext, setcontext, InvalidOperation

EXP_MIN, EXP_MAX, DIGITS = -62, 62, 58
EXACT = Context(prec=DIGITS, rounding=ROUND_DOWN, Emax=999999, Emin=-999999)
WIDE = Context(prec=90, rounding=ROUND_HALF_EVEN, Emax=999999, Emin=-999999)
OUT60 = Context(prec=58, rounding=ROUND_HALF_EVEN, Emax=999999, Emin=-999999)
setcontext(EXACT.copy())   # no stray operation may round at 28 digits

rng = random.Random(20240607)


def text(d):
    """Normalised d.dddE+x text, or 0."""
    if d.is_zero():
        return "0"
    sign, digits, exp = d.as_tuple()
    ds = "".join(map(str, digits)).rstrip("0") or "0"
    ds = ds.lstrip("0")
    adj = d.adjusted()
    body = ds[0] + ("." + ds[1:] if len(ds) > 1 else "")
    return ("-" if sign else "") + body + "E" + ("%+d" % adj)


def in_range(d):
    return d.is_zero() or EXP_MIN <= d.adjusted() <= EXP_MAX


def want(d):
    return text(d) if in_range(d) else "error"


def number(ndigits=None, exp=None, sign=None):
    if ndigits is None:
        ndigits = rng.choice([1, 2, 3, 5, 10, 20, 29, 30, 57, 58, rng.randint(1, 58)])
    if exp is None:
        exp = rng.randint(EXP_MIN, EXP_MAX)
    ds = str(rng.randint(1, 9)) + "".join(str(rng.randint(0, 9)) for _ in range(ndigits - 1))
    pattern = rng.random()
    if pattern < 0.05:
        ds = "9" * ndigits
    elif pattern < 0.08:
        ds = "1" + "0" * (ndigits - 1)
    elif pattern < 0.11 and ndigits > 2:
        ds = "1" + "0" * (ndigits - 2) + "1"
    if sign is None:
        sign = rng.choice([1, -1])
    d = Decimal(("-" if sign < 0 else "") + ds[0] + "." + ds[1:] + "E" + str(exp))
    return d


def clamp(e):
    return max(EXP_MIN, min(EXP_MAX, e))


lines = []


def emit(op, a, b, w):
    lines.append("%s %s %s %s" % (op, text(a), "-" if b is None else text(b), w))


# Add and subtract: exponent gaps around the digit count, cancellation, carries.
for i in range(700):
    op = "add" if i % 2 == 0 else "sub"
    a = number()
    kind = rng.random()
    if kind < 0.25:
        b = number(exp=clamp(a.adjusted() + rng.randint(-3, 3)))
    elif kind < 0.45:
        gap = rng.choice([55, 56, 57, 58, 59, 60, 61, 70])
        b = number(exp=clamp(a.adjusted() - gap))
    elif kind < 0.65:
        # nearly equal magnitudes: heavy cancellation
        tweak = number(ndigits=rng.randint(1, 10), exp=clamp(a.adjusted() - rng.randint(1, 60)))
        b = EXACT.add(a, tweak)
        if op == "add":
            b = -b
    else:
        b = number()
    r = EXACT.add(a, b) if op == "add" else EXACT.subtract(a, b)
    emit(op, a, b, want(r))

# Multiply: exponent sums near the limits; a sum above 61 or below -62 is error.
for i in range(450):
    a = number(exp=rng.randint(-40, 40))
    if i % 5 == 0:
        target = rng.choice([60, 61, 62, -61, -62, -63])
        b = number(exp=clamp(target - a.adjusted()))
    else:
        b = number(exp=rng.randint(-40, 40))
    s = a.adjusted() + b.adjusted()
    w = "error" if s > 61 or s < -62 else want(EXACT.multiply(a, b))
    emit("mul", a, b, w)

# Divide.
for i in range(450):
    a = number(exp=rng.randint(-45, 45))
    if i % 7 == 0:
        b = number(ndigits=rng.randint(1, 3), exp=rng.randint(-2, 2))   # short divisors
    elif i % 7 == 1:
        b = EXACT.add(a, number(ndigits=3, exp=clamp(a.adjusted() - 30)))  # quotient near 1
    else:
        b = number(exp=rng.randint(-45, 45))
    emit("div", a, b, want(EXACT.divide(a, b)))

# Integer quotient and remainder (signs of the dividend, quotient truncated).
for i in range(300):
    op = "idiv" if i % 2 == 0 else "mod"
    a = number(exp=rng.randint(-20, 60))
    b = number(exp=clamp(a.adjusted() - rng.randint(-2, 62)))
    try:   # a quotient beyond 58 digits is DivisionImpossible here, error there
        r = EXACT.divide_int(a, b) if op == "idiv" else EXACT.remainder(a, b)
        w = want(r)
    except InvalidOperation:
        w = "error"
    emit(op, a, b, w)

# Square roots: exact root truncated to 58 digits.
for i in range(350):
    if i % 6 == 0:
        r0 = number(ndigits=rng.randint(1, 29), exp=rng.randint(-31, 31), sign=1)
        a = EXACT.multiply(r0, r0)   # perfect squares
    else:
        a = number(sign=1)
    with localcontext(Context(prec=200, rounding=ROUND_HALF_EVEN, Emax=999999, Emin=-999999)):
        root = a.sqrt()
    emit("sqrt", a, None, want(EXACT.plus(root)))


def wide_want(f):
    with localcontext(WIDE):
        r = f()
    return want(OUT60.plus(r))


# Exp: small, tiny, large, negative arguments and the range limits.
for i in range(300):
    choice = i % 6
    if choice == 0:
        x = number(exp=rng.randint(-40, -1))
    elif choice == 1:
        x = number(ndigits=rng.randint(1, 58), exp=rng.randint(0, 1))
    elif choice == 2:
        x = number(ndigits=rng.randint(1, 20), exp=2)
        if abs(x) > 160:
            x = EXACT.divide(x, 10)
    elif choice == 3:
        x = Decimal(rng.randint(-140, 140))
    elif choice == 4:
        x = EXACT.plus(Decimal(rng.choice([144, 145, -142, -143, -144])) + number(ndigits=5, exp=-1, sign=1))
    else:
        x = number(ndigits=rng.randint(1, 58), exp=0)
    emit("exp", x, None, wide_want(lambda: x.exp()))

# Ln and Log10: the whole range, and arguments close to 1 from both sides.
for i in range(350):
    choice = i % 5
    if choice == 0:
        x = EXACT.add(Decimal(1), number(ndigits=rng.randint(1, 20), exp=rng.randint(-50, -1)))
        if x <= 0:
            x = Decimal("0.5")
    elif choice == 1:
        x = number(sign=1, exp=rng.randint(-1, 1))
    else:
        x = number(sign=1)
    op = "log10" if i % 7 == 0 else "ln"
    emit(op, x, None, wide_want(lambda: x.log10() if op == "log10" else x.ln()))

# Power: positive bases, and negative bases with integer exponents.
for i in range(200):
    if i % 4 == 0:
        x = -number(ndigits=rng.randint(1, 10), exp=rng.randint(-3, 3), sign=1)
        y = Decimal(rng.randint(-12, 12))
    else:
        x = number(sign=1, exp=rng.randint(-10, 10))
        y = number(ndigits=rng.randint(1, 15), exp=rng.randint(-3, 1))
    if y.is_zero():
        y = Decimal(3)
    with localcontext(WIDE):
        try:
            r = x ** y
            w = want(OUT60.plus(r))
        except Exception:
            w = "error"
    emit("pow", x, y, w)

path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "decimal_cases.txt")
with open(path, "w") as f:
    f.write("# op a b want - written by gen_decimal_cases.py, do not edit\n")
    f.write("\n".join(lines) + "\n")
print("%d cases -> %s" % (len(lines), path))
