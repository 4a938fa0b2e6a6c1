"""The sparse LU of the plant engine (engine/sparse_lu.hpp) through its private
Python handle: solutions against dense and SciPy solves, the refactorisation
on kept pivots and its fallback, singular matrices, pattern checks and the
fill-reducing order."""

import numpy as np
import pytest

sp = pytest.importorskip("scipy.sparse")
from scipy.sparse import linalg as spla  # noqa: E402

from sludgekit import _engine  # noqa: E402


def csc(dense):
    """A dense array's nonzeros as (indptr, indices, data), int64 indices, rows sorted."""
    m = sp.csc_matrix(dense)
    m.sort_indices()
    return m.indptr.astype(np.int64), m.indices.astype(np.int64), m.data.astype(float)


def pattern_values(pattern, dense):
    """The entries of `dense` at every position of a CSC pattern, zeros included."""
    indptr, indices = pattern
    cols = np.repeat(np.arange(len(indptr) - 1), np.diff(indptr))
    return np.ascontiguousarray(dense[indices, cols])


def random_matrix(n, density, seed, zero_diagonal=False):
    """A nonsymmetric sparse matrix kept nonsingular by a shuffled heavy permutation;
    with zero_diagonal the diagonal is empty and that permutation has no fixed point,
    so every pivot has to come from off the diagonal."""
    rng = np.random.default_rng(seed)
    a = sp.random(n, n, density=density, random_state=rng, data_rvs=lambda k: rng.uniform(-1, 1, k)).toarray()
    perm = np.roll(np.arange(n), 1 + int(rng.integers(n - 1))) if zero_diagonal else rng.permutation(n)
    if zero_diagonal:
        np.fill_diagonal(a, 0.0)
    a[np.arange(n), perm] += rng.choice([-3.0, 3.0], n)
    return a


def solve_with(dense, b):
    indptr, indices, data = csc(dense)
    lu = _engine.SparseLU(indptr, indices)
    assert lu.factor(data)
    return lu, lu.solve(b)


@pytest.mark.parametrize("n, density, seed, zero_diagonal", [
    (1, 1.0, 0, False),
    (12, 0.3, 1, False),
    (60, 0.05, 2, False),
    (60, 0.05, 3, True),
    (150, 0.02, 4, False),
    (150, 0.03, 5, True),
])
def test_solutions_match_a_dense_solve(n, density, seed, zero_diagonal):
    a = random_matrix(n, density, seed, zero_diagonal) if n > 1 else np.array([[-2.5]])
    b = np.random.default_rng(seed + 100).standard_normal(n)
    lu, x = solve_with(a, b)
    assert (lu.fresh, lu.refactored) == (1, 0)
    np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-9, atol=1e-12)
    assert lu.nnz_lu >= np.count_nonzero(a)


def test_rows_scaled_over_hundreds_of_decades_still_solve():
    a = random_matrix(40, 0.1, 7)
    scales = 10.0 ** np.random.default_rng(8).uniform(-150, 150, 40)
    a = scales[:, None] * a
    b = scales * np.random.default_rng(9).standard_normal(40)
    _, x = solve_with(a, b)
    np.testing.assert_allclose(x, np.linalg.solve(a / scales[:, None], b / scales), rtol=1e-9, atol=1e-12)


@pytest.fixture(scope="module")
def plant_pattern():
    """The reference plant's Jacobian pattern with the full diagonal: that of I - gamma*J."""
    from sludgekit.plant import Plant, PlantConfig

    jac = Plant(PlantConfig())._evolving_differences()[0].pattern
    m = (sp.csc_matrix(jac, dtype=float) + sp.eye(jac.shape[0])).tocsc()
    m.sort_indices()
    return m.indptr.astype(np.int64), m.indices.astype(np.int64)


def test_newton_matrices_of_the_plant_pattern_across_step_sizes(plant_pattern):
    """I - gamma*J with J random on the plant pattern (its diagonal negative, as a
    decaying state's is), gamma over seven decades, all on one object."""
    indptr, indices = plant_pattern
    n = len(indptr) - 1
    rng = np.random.default_rng(11)
    scale = 10.0 ** rng.uniform(-3, 3, len(indices))
    j = sp.csc_matrix((rng.standard_normal(len(indices)) * scale, indices, indptr), shape=(n, n)).toarray()
    j[np.arange(n), np.arange(n)] = -np.abs(j.diagonal()) - 1.0
    lu = _engine.SparseLU(indptr, indices)
    b = rng.standard_normal(n)
    gammas = 10.0 ** np.arange(-5.0, 2.5, 1.0)
    for gamma in gammas:
        m = np.eye(n) - gamma * j
        assert lu.factor(pattern_values(plant_pattern, m))
        x = lu.solve(b)
        ref = spla.spsolve(sp.csc_matrix(m), b)
        np.testing.assert_allclose(x, ref, rtol=1e-8, atol=1e-10 * np.abs(ref).max())
    assert lu.fresh + lu.refactored == len(gammas)
    assert lu.refactored >= len(gammas) - 2, "a smooth change of gamma should rarely need a new pivot sequence"


def test_refactorisation_keeps_pivots_and_replays_the_fresh_arithmetic(plant_pattern):
    indptr, indices = plant_pattern
    n = len(indptr) - 1
    rng = np.random.default_rng(12)
    v1 = rng.uniform(-1, 1, len(indices))
    diagonal = indices == np.repeat(np.arange(n), np.diff(indptr))
    v1[diagonal] = 5.0 + rng.uniform(0, 1, diagonal.sum())
    v2 = v1 * (1.0 + 0.2 * rng.standard_normal(len(v1)))
    b = rng.standard_normal(n)

    lu = _engine.SparseLU(indptr, indices)
    assert lu.factor(v1)
    x1 = lu.solve(b)
    assert lu.factor(v2)
    x2 = lu.solve(b)
    assert (lu.fresh, lu.refactored) == (1, 1)
    # A fresh object on the new values gives the same answer.
    other = _engine.SparseLU(indptr, indices)
    assert other.factor(v2)
    np.testing.assert_allclose(x2, other.solve(b), rtol=1e-12, atol=1e-14)
    m2 = sp.csc_matrix((v2, indices, indptr), shape=(n, n))
    np.testing.assert_allclose(x2, spla.spsolve(m2, b), rtol=1e-10, atol=1e-13)
    # Back to the first values on the kept pivots: the arithmetic of the first,
    # fresh factorisation, in its order, so the same bits.
    assert lu.factor(v1)
    assert (lu.fresh, lu.refactored) == (1, 2)
    assert np.array_equal(lu.solve(b).view(np.int64), x1.view(np.int64))


def test_identical_objects_give_identical_bits(plant_pattern):
    indptr, indices = plant_pattern
    rng = np.random.default_rng(13)
    values = rng.standard_normal(len(indices))
    b = rng.standard_normal(len(indptr) - 1)
    runs = []
    for _ in range(2):
        lu = _engine.SparseLU(indptr, indices)
        assert lu.factor(values)
        runs.append((lu.order, lu.solve(b), lu.nnz_lu))
    assert np.array_equal(runs[0][0], runs[1][0])
    assert np.array_equal(runs[0][1].view(np.int64), runs[1][1].view(np.int64))
    assert runs[0][2] == runs[1][2]


def degrade_2x2():
    """[[d, 1], [1, 2]]: d = 1 takes the diagonal; d -> 0 leaves a pivot that must go."""
    full = np.ones((2, 2))
    return full, lambda d: np.array([[d, 1.0], [1.0, 2.0]])


def degrade_random():
    """A diagonally dominant matrix, then the same with its whole diagonal zero."""
    a = random_matrix(40, 0.1, 14, zero_diagonal=True)
    full = a + np.eye(40)
    return full, lambda d: a + d * 40.0 * np.eye(40)


@pytest.mark.parametrize("make", [degrade_2x2, degrade_random])
@pytest.mark.parametrize("small", [0.0, 1e-7])
def test_a_degraded_pivot_refactors_afresh_within_the_call(make, small):
    structure, matrix = make()
    indptr, indices, _ = csc(structure)
    lu = _engine.SparseLU(indptr, indices)
    b = np.arange(1.0, len(indptr))
    assert lu.factor(pattern_values((indptr, indices), matrix(1.0)))
    assert lu.factor(pattern_values((indptr, indices), matrix(small)))
    assert (lu.fresh, lu.refactored) == (2, 0)
    np.testing.assert_allclose(lu.solve(b), np.linalg.solve(matrix(small), b), rtol=1e-9)
    # The new pivots serve the next values without another search.
    assert lu.factor(pattern_values((indptr, indices), matrix(2 * small)))
    assert (lu.fresh, lu.refactored) == (2, 1)
    np.testing.assert_allclose(lu.solve(b), np.linalg.solve(matrix(2 * small), b), rtol=1e-9)


SINGULAR = {
    "zero column values": np.array([[1.0, 0.0, 2.0], [3.0, 0.0, 1.0], [0.0, 0.0, 4.0]]),
    "equal rows": np.array([[1.0, 2.0, 0.0], [1.0, 2.0, 0.0], [0.0, 5.0, 3.0]]),
    "dependent columns": np.array([[2.0, 4.0, 1.0], [1.0, 2.0, 0.0], [3.0, 6.0, 5.0]]),
    "zero row": np.array([[1.0, 2.0, 0.0], [0.0, 0.0, 0.0], [3.0, 4.0, 5.0]]),
    "nan": np.array([[1.0, 2.0, 0.0], [0.0, np.nan, 1.0], [3.0, 0.0, 5.0]]),
    "inf": np.array([[1.0, 2.0, 0.0], [0.0, np.inf, 1.0], [3.0, 0.0, 5.0]]),
}
GOOD = np.array([[4.0, 1.0, 0.5], [1.0, 3.0, 1.0], [0.5, 1.0, 5.0]])


@pytest.mark.parametrize("first_good", [False, True], ids=["fresh", "refactor"])
@pytest.mark.parametrize("bad", SINGULAR.values(), ids=SINGULAR.keys())
def test_singular_matrices_return_false_and_the_next_call_starts_afresh(bad, first_good):
    full = (indptr, indices) = csc(np.ones((3, 3)))[:2]
    lu = _engine.SparseLU(indptr, indices)
    if first_good:
        assert lu.factor(pattern_values(full, GOOD))
    fresh = lu.fresh
    assert lu.factor(pattern_values(full, bad)) is False
    with pytest.raises(RuntimeError, match="factor"):
        lu.solve(np.ones(3))
    assert lu.factor(pattern_values(full, GOOD))
    assert lu.fresh >= fresh + 1 and lu.refactored == 0
    np.testing.assert_allclose(lu.solve(np.ones(3)), np.linalg.solve(GOOD, np.ones(3)), rtol=1e-12)


def test_a_structurally_singular_pattern_returns_false():
    indptr, indices, data = csc(np.array([[1.0, 0.0, 2.0], [3.0, 0.0, 1.0], [0.0, 0.0, 4.0]]))
    lu = _engine.SparseLU(indptr, indices)
    assert lu.factor(data) is False


BAD_PATTERNS = {
    "empty indptr": ([], []),
    "indptr not from 0": ([1, 2, 3], [0, 1]),
    "indptr decreasing": ([0, 2, 1, 3], [0, 1, 2]),
    "indptr end vs indices": ([0, 1, 3], [0, 1]),
    "row below 0": ([0, 1, 2], [-1, 1]),
    "row beyond n": ([0, 1, 2], [0, 2]),
    "repeated row": ([0, 2, 3], [1, 1, 0]),
    "unsorted rows": ([0, 2, 3], [1, 0, 1]),
}


@pytest.mark.parametrize("make", [_engine.SparseLU, _engine.fill_order], ids=["SparseLU", "fill_order"])
@pytest.mark.parametrize("indptr, indices", BAD_PATTERNS.values(), ids=BAD_PATTERNS.keys())
def test_bad_patterns_raise_value_error(make, indptr, indices):
    with pytest.raises(ValueError, match="indptr|indices|row"):
        make(np.array(indptr, dtype=np.int64), np.array(indices, dtype=np.int64))


def test_bad_arguments_are_refused():
    indptr, indices, data = csc(GOOD)
    with pytest.raises(TypeError, match="int64"):
        _engine.SparseLU(indptr.astype(float), indices)
    for order in ([0, 0, 1], [0, 1], [0, 1, 3]):
        with pytest.raises(ValueError, match="permutation"):
            _engine.SparseLU(indptr, indices, order=np.array(order, dtype=np.int64))
    lu = _engine.SparseLU(indptr, indices)
    with pytest.raises(ValueError, match="values must hold 9"):
        lu.factor(data[:-1])
    assert lu.factor(data)
    with pytest.raises(ValueError, match="b must hold 3"):
        lu.solve(np.ones(4))


def arrow(n):
    """Diagonally dominant, with its first row and column full: the arrowhead first."""
    a = np.eye(n) * n
    a[0, :] = 1.0
    a[:, 0] = 1.0
    a[0, 0] = n
    return a


def test_minimum_degree_moves_the_arrowhead_last_and_avoids_fill():
    n = 30
    indptr, indices, data = csc(arrow(n))
    order = _engine.fill_order(indptr, indices)
    assert sorted(order) == list(range(n))
    assert list(order).index(0) >= n - 2
    natural = _engine.SparseLU(indptr, indices, order=np.arange(n, dtype=np.int64))
    reordered = _engine.SparseLU(indptr, indices)
    assert np.array_equal(reordered.order, order)
    assert natural.factor(data) and reordered.factor(data)
    assert natural.nnz_lu == n * n
    assert reordered.nnz_lu == len(data)
    b = np.linspace(-1, 1, n)
    for lu in (natural, reordered):
        np.testing.assert_allclose(lu.solve(b), np.linalg.solve(arrow(n), b), rtol=1e-12)


@pytest.mark.parametrize("case", ["plant", "random-0", "random-1"])
def test_fill_order_is_a_permutation_that_reduces_fill(case, request):
    if case == "plant":
        indptr, indices = request.getfixturevalue("plant_pattern")
    else:
        indptr, indices = csc(random_matrix(120, 0.03, int(case[-1])))[:2]
    n = len(indptr) - 1
    order = _engine.fill_order(indptr, indices)
    assert order.dtype == np.int64 and np.array_equal(np.sort(order), np.arange(n))
    values = pattern_values((indptr, indices), np.eye(n) * 4.0 + np.random.default_rng(n).uniform(-0.1, 0.1, (n, n)))
    fills = []
    for o in (order, np.arange(n, dtype=np.int64)):
        lu = _engine.SparseLU(indptr, indices, order=o)
        assert lu.factor(values)
        fills.append(lu.nnz_lu)
    assert fills[0] < fills[1]
