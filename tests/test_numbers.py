"""Numbers as quor reads them where they enter: every kind a caller may write,
its value exact where it was written exactly, and the arithmetic on them."""
import math
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from quor import _selftest as st


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v

    def __repr__(self):
        return f"Index({self.v})"


D3 = Decimal(10) / Decimal(3)
BIG = 2**53 + 1

# (number, its exact value, read as a plain double)
KINDS = [
    (3, 3, False),
    (-(2**53), -(2**53), False),
    (BIG, BIG, False),
    (-(2**63), -(2**63), False),
    (2**64, 2**64, False),
    (10**30, 10**30, False),
    (10**400, 10**400, False),
    (True, 1, False),
    (np.bool_(True), 1, False),
    (np.int8(-7), -7, False),
    (np.int64(2**62), 2**62, False),
    (np.uint64(2**64 - 1), 2**64 - 1, False),
    (Index(5), 5, False),
    (Index(2**70), 2**70, False),
    (2.5, Fraction(2.5), True),
    (np.float16(0.1), Fraction(float(np.float16(0.1))), True),
    (np.float32(0.1), Fraction(float(np.float32(0.1))), True),
    (np.float64(-1.5), Fraction(-3, 2), True),
    (Fraction(5, 2), Fraction(5, 2), False),
    (Fraction(6, 2), 3, False),
    (Fraction(1, 2**70), Fraction(1, 2**70), False),
    (Fraction(10**400, 3), Fraction(10**400, 3), False),
    (Decimal("2.5"), Fraction(5, 2), False),
    (D3, Fraction(D3), False),
    (Decimal("1e400"), 10**400, False),
    (np.array(3, dtype=np.uint64), 3, False),
    (np.array(2.5, dtype=np.float16), Fraction(5, 2), True),
    (np.array(True), 1, False),
    (np.array(Fraction(1, 3), dtype=object), Fraction(1, 3), False),
]


@pytest.mark.parametrize("number, value, plain", KINDS, ids=lambda v: repr(v)[:40])
def test_every_kind_is_read_as_written(number, value, plain):
    d, exact, whole = st.door_read(number)
    # the double is the nearest one, +-inf beyond a double
    try:
        near = float(value)
    except OverflowError:
        near = math.inf if value > 0 else -math.inf
    assert d == near
    if plain:
        assert exact is None and not whole
    elif exact is None:
        # an integer that a double holds carries no object
        assert whole and abs(value) <= 2**53 and d == value
    else:
        assert not whole and exact == value and type(exact) in (int, Fraction)


@pytest.mark.parametrize("number", [math.inf, -math.inf, Decimal("-Infinity"), np.float32(np.inf)], ids=repr)
def test_infinities_are_plain(number):
    d, exact, whole = st.door_read(number)
    assert math.isinf(d) and exact is None and not whole


@pytest.mark.parametrize("number", [math.nan, np.float32("nan"), Decimal("NaN"), Decimal("sNaN"), np.array(math.nan)],
                         ids=repr)
def test_nan_is_refused(number):
    with pytest.raises(ValueError, match="door: the number is NaN"):
        st.door_read(number)


@pytest.mark.parametrize("number", ["3", b"3", None, np.array([3]), np.zeros((2, 2)), [3]], ids=repr)
def test_what_is_no_number_reads_as_none(number):
    assert st.door_read(number) is None


@pytest.mark.parametrize("number", [1j, np.complex128(1)], ids=repr)
def test_complex_is_refused(number):
    with pytest.raises(TypeError, match="complex"):
        st.door_read(number)


ARITH = [
    # integers whose result passes 2**53 go exact
    ("+", 2**52, 2**52 + 1, 2**53 + 1),
    ("-", -(2**53), 1, -(2**53) - 1),
    ("*", 3**20, 3**20, 3**40),
    ("*", np.int64(2**31), np.int64(2**31), 2**62),
    ("+", BIG, -BIG, 0),
    ("+", 2**63, -(2**63) + 2, 2),
    ("-", Fraction(1, 2**70) + 3, Fraction(1, 2**70), 3),
    ("+", D3, 7, Fraction(D3) + 7),
    ("*", Decimal("0.1"), 10, 1),
    ("*", 10**400, Fraction(1, 10**399), 10),
    ("+", True, np.bool_(True), 2),
    # a float with an exact number: the float's own value, exactly
    ("-", Fraction(1, 3), 0.5, Fraction(-1, 6)),
    ("-", np.float64(-1.7e18), Fraction(-17 * 10**17 - 1, 3), Fraction(-17 * 10**17, 1) * Fraction(2, 3) + Fraction(1, 3)),
    ("+", 0.1, Decimal("0.2"), Fraction(0.1) + Fraction(1, 5)),
]


@pytest.mark.parametrize("op, a, b, result", ARITH, ids=lambda v: repr(v)[:30])
def test_arithmetic_stays_exact(op, a, b, result):
    value, exact = st.door_arith(op, a, b)
    assert exact and value == result and type(value) in (int, Fraction)


@pytest.mark.parametrize("op, a, b, result", [
    ("+", 0.1, 0.2, 0.1 + 0.2),
    ("*", 2.5, 3, 7.5),
    ("+", math.inf, 5, math.inf),
], ids=lambda v: repr(v)[:30])
def test_a_float_makes_the_arithmetic_a_double_one(op, a, b, result):
    value, exact = st.door_arith(op, a, b)
    assert not exact and type(value) is float and value == result


@pytest.mark.parametrize("op, a, b", [("-", math.inf, math.inf), ("*", 0, math.inf), ("+", -math.inf, np.inf)])
def test_nan_from_arithmetic_is_refused(op, a, b):
    with pytest.raises(ValueError, match="NaN"):
        st.door_arith(op, a, b)


@pytest.mark.parametrize("number, v, sign", [
    (BIG, 2.0**53, 1),
    (-BIG, -(2.0**53), -1),
    (Fraction(1, 2**70), 0.0, 1),
    (10**400, 1e308, 1),
    (D3, 10 / 3, -1),
    (2**53, 2.0**53, 0),
    (np.float32(0.1), 0.1, 1),
], ids=repr)
def test_comparison_is_exact(number, v, sign):
    assert st.door_cmp(number, v) == sign


@pytest.mark.parametrize("a, b, same", [
    (3, 3.0, True), (BIG, float(BIG), False), (Fraction(6, 2), np.int8(3), True),
    (Decimal("0.1"), 0.1, False), (2**64, np.uint64(2**64 - 1), False), (10**400, Decimal("1e400"), True),
], ids=repr)
def test_equality_is_exact(a, b, same):
    assert st.door_equal(a, b) is same


@pytest.mark.parametrize("number, result", [
    (3, 3), (3.0, 3), (2.5, 2.5), (Fraction(6, 2), 3), (Fraction(1, 2**70), 2.0**-70), (BIG, BIG),
    (Decimal(2**64), 2**64), (np.bool_(True), 1), (np.array(4, dtype=np.uint8), 4),
], ids=repr)
def test_int_or_float_keeps_a_whole_number_an_int(number, result):
    got = st.door_int_or_float(number)
    assert got == result and type(got) is type(result)


@pytest.mark.parametrize("number", [10**400, Decimal("1e400"), Fraction(-(10**400), 3)], ids=lambda v: repr(v)[:20])
def test_a_coefficient_beyond_a_double_is_refused(number):
    with pytest.raises(ValueError, match="door: the coefficient is beyond the range of a double"):
        st.door_coefficient(number)
