// sludgekit._engine.SparseLU and sludgekit._engine.fill_order: the sparse LU
// of engine/sparse_lu.hpp, for tests and measurements from Python (private).
//
// Included by engine/binding.cpp inside its unnamed namespace, after its
// array readers (View, Ref, vector_arg, MOST); engine/sparse_lu.hpp is
// included at the top of that file.

// A square CSC pattern from two int64 arrays, checked: indptr of n + 1
// values starting at 0 and never decreasing, row indices in range and
// strictly increasing within each column.
bool lu_pattern(PyObject* indptr_obj, PyObject* indices_obj, long long& n, std::vector<long long>& indptr,
                std::vector<long long>& indices) {
    {
        // The braces end this view before the second array is opened; both arrays are copied into
        // vectors, so the checks below and the later use see the same values whatever the caller
        // does to the arrays.
        View view;
        if (!view.get(indptr_obj, "indptr", false, 'i')) return false;
        // One value is the least allowed: it gives n = 0, an empty matrix, and makes reading
        // indptr[0] below valid.
        if (view.size() < 1 || view.size() > MOST) {
            PyErr_Format(PyExc_ValueError, "indptr must hold n + 1 values for n from 0 to %zd, not %zd", MOST - 1,
                         view.size());
            return false;
        }
        indptr.assign(view.ints(), view.ints() + view.size());
    }
    {
        View view;
        if (!view.get(indices_obj, "indices", false, 'i')) return false;
        if (view.size() > MOST) {
            PyErr_Format(PyExc_ValueError, "indices holds too many values (%zd)", view.size());
            return false;
        }
        indices.assign(view.ints(), view.ints() + view.size());
    }
    n = static_cast<long long>(indptr.size()) - 1;
    if (indptr[0] != 0) {
        PyErr_Format(PyExc_ValueError, "indptr must start at 0, not %lld", indptr[0]);
        return false;
    }
    // This must pass before any entry of indices is read. With indptr 0, 3, 2 column 0 is
    // accepted, then column 1 is refused because 2 < 3.
    for (long long j = 0; j < n; ++j) {
        if (indptr[j + 1] < indptr[j]) {
            PyErr_Format(PyExc_ValueError, "indptr must not decrease: column %lld ends at %lld before it starts at %lld",
                         j, indptr[j + 1], indptr[j]);
            return false;
        }
    }
    // A start at 0, no decrease and this end together keep every p of the next loop inside
    // indices. For example indptr 0, 2, 3 needs exactly three row indices: two for column 0 and
    // one for column 1.
    if (indptr[n] != static_cast<long long>(indices.size())) {
        PyErr_Format(PyExc_ValueError, "indptr ends at %lld but indices holds %zd values", indptr[n], indices.size());
        return false;
    }
    for (long long j = 0; j < n; ++j) {
        for (long long p = indptr[j]; p < indptr[j + 1]; ++p) {
            const long long i = indices[p];
            if (i < 0 || i >= n) {
                PyErr_Format(PyExc_ValueError, "row index %lld of column %lld is out of range for n = %lld", i, j, n);
                return false;
            }
            // The first entry of a column has no predecessor in it, so p > indptr[j] keeps the
            // comparison from reaching into the column before: with indptr 0, 2, 4 and rows 0, 1,
            // 0, 1 the second 0 is fine. Equal neighbours fail too, which rules out duplicate
            // entries.
            if (p > indptr[j] && i <= indices[p - 1]) {
                PyErr_Format(PyExc_ValueError, "the row indices of column %lld must strictly increase (%lld after %lld)",
                             j, i, indices[p - 1]);
                return false;
            }
        }
    }
    return true;
}

// A column order from an int64 array, checked: a permutation of 0..n-1.
bool lu_order(PyObject* order_obj, long long n, std::vector<long long>& order) {
    View view;
    if (!view.get(order_obj, "order", false, 'i')) return false;
    order.assign(view.ints(), view.ints() + view.size());
    std::vector<char> seen(static_cast<std::size_t>(n), 0);
    // The length is tested first, since n values that are in range and all different must be a
    // permutation. For n = 3 the order 0, 2, 2 stops at k = 2, where 2 has already been seen.
    bool ok = static_cast<long long>(order.size()) == n;
    for (std::size_t k = 0; ok && k < order.size(); ++k) {
        // The range tests come before the lookup because a negative or too large value would index
        // outside seen.
        ok = order[k] >= 0 && order[k] < n && !seen[static_cast<std::size_t>(order[k])];
        if (ok) seen[static_cast<std::size_t>(order[k])] = 1;
    }
    if (!ok) PyErr_Format(PyExc_ValueError, "order must be a permutation of 0..%lld", n - 1);
    return ok;
}

// Copies the values into a new int64 array that the caller owns; null with the Python error set
// when the allocation fails.
PyObject* lu_int_array(const std::vector<long long>& values) {
    npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
    PyObject* out = PyArray_SimpleNew(1, dims, NPY_INT64);
    if (!out) return nullptr;
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!values.empty())
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out)), values.data(), sizeof(long long) * values.size());
    return out;
}

// The memory comes from tp_alloc, which runs no C++ constructors, so the C++ members are held by
// pointer: lu_new creates them and lu_dealloc deletes them.
struct LUObject {
    PyObject_HEAD
    sparse_lu::LU* lu;
    // A copy kept for the order attribute, as the solver is given the other one by move.
    std::vector<long long>* order;
    // The number of entries in the pattern, which is the length factor() demands of its values.
    long long nnz;
    bool factored;   // the last factor() succeeded: solve() may be called
};

// SparseLU(indptr, indices, order=None): order defaults to fill_order's.
PyObject* lu_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"indptr", "indices", "order", nullptr};
    PyObject *indptr_obj, *indices_obj, *order_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|O:SparseLU", const_cast<char**>(keywords), &indptr_obj,
                                     &indices_obj, &order_obj))
        return nullptr;
    long long n;
    std::vector<long long> indptr, indices, order;
    // Both inputs are checked before the object exists, so a refusal here has nothing to release.
    if (!lu_pattern(indptr_obj, indices_obj, n, indptr, indices)) return nullptr;
    if (order_obj != Py_None && !lu_order(order_obj, n, order)) return nullptr;
    auto* self = reinterpret_cast<LUObject*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    // Both pointers are nulled before anything can throw: the handlers below drop the object, and
    // lu_dealloc then deletes whatever was made so far, a null being harmless.
    self->lu = nullptr;
    self->order = nullptr;
    self->nnz = indptr[n];
    self->factored = false;
    try {
        if (order_obj == Py_None) order = sparse_lu::fill_order(n, indptr.data(), indices.data());
        // The copy must be taken before the next line moves order away.
        self->order = new std::vector<long long>(order);
        self->lu = new sparse_lu::LU(n, indptr.data(), indices.data(), std::move(order));
    } catch (const std::bad_alloc&) {
        // std::bad_alloc is itself a std::exception, so it is caught first to become MemoryError
        // instead of ValueError.
        Py_DECREF(self);
        return PyErr_NoMemory();
    } catch (const std::exception& error) {
        Py_DECREF(self);
        PyErr_SetString(PyExc_ValueError, error.what());
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(self);
}

void lu_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<LUObject*>(obj);
    // The type is read while the object still exists. An instance of a heap type holds a reference
    // to its type, which is given back last, after tp_free has used the type.
    PyTypeObject* type = Py_TYPE(obj);
    delete self->lu;
    delete self->order;
    type->tp_free(obj);
    Py_DECREF(type);
}

// factor(values) -> bool
PyObject* lu_factor(PyObject* obj, PyObject* values) {
    auto* self = reinterpret_cast<LUObject*>(obj);
    View view;
    // A refused argument returns before the solver is touched, so an earlier successful
    // factorisation stays usable by solve().
    if (!vector_arg(view, values, "values", static_cast<Py_ssize_t>(self->nnz), false)) return nullptr;
    try {
        self->factored = self->lu->factor(view.doubles());
    } catch (const std::bad_alloc&) {
        // When factor() throws, the assignment above never happens and an old true would remain,
        // letting solve() run on half-replaced factors.
        self->factored = false;
        return PyErr_NoMemory();
    }
    return PyBool_FromLong(self->factored);
}

// solve(b) -> A^{-1} b, a new array
PyObject* lu_solve(PyObject* obj, PyObject* b) {
    auto* self = reinterpret_cast<LUObject*>(obj);
    if (!self->factored) {
        PyErr_SetString(PyExc_RuntimeError, "solve needs a successful factor() first");
        return nullptr;
    }
    const long long n = self->lu->n();
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    // The result first: allocating may run Python code (a collection), which
    // must not run between reading b's data and copying it.
    PyObject* out = PyArray_SimpleNew(1, dims, NPY_DOUBLE);
    if (!out) return nullptr;
    {
        View view;
        if (!vector_arg(view, b, "b", static_cast<Py_ssize_t>(n), false)) {
            // The result was allocated before b was checked, so it has to be released on this
            // path.
            Py_DECREF(out);
            return nullptr;
        }
        if (n > 0)
            std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out)), view.doubles(),
                        sizeof(double) * static_cast<std::size_t>(n));
    }
    // The solver works in place on the copy, turning b into the solution inside the new array and
    // leaving the caller's b unchanged.
    self->lu->solve(static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out))));
    return out;
}

PyObject* lu_get_fresh(PyObject* obj, void*) {
    return PyLong_FromLongLong(reinterpret_cast<LUObject*>(obj)->lu->fresh());
}

PyObject* lu_get_refactored(PyObject* obj, void*) {
    return PyLong_FromLongLong(reinterpret_cast<LUObject*>(obj)->lu->refactored());
}

PyObject* lu_get_nnz_lu(PyObject* obj, void*) {
    return PyLong_FromLongLong(reinterpret_cast<LUObject*>(obj)->lu->nnz_lu());
}

PyObject* lu_get_n(PyObject* obj, void*) { return PyLong_FromLongLong(reinterpret_cast<LUObject*>(obj)->lu->n()); }

// Each read builds a new array, so changing it from Python does not reach the solver.
PyObject* lu_get_order(PyObject* obj, void*) { return lu_int_array(*reinterpret_cast<LUObject*>(obj)->order); }

PyMethodDef lu_methods[] = {
    {"factor", lu_factor, METH_O,
     "factor($self, values, /)\n--\n\nFactorise the matrix of these values (float64, the pattern's CSC order): "
     "afresh the first time and after a failure, else on the same pivots unless one has degraded. False when the "
     "matrix is singular to working precision."},
    {"solve", lu_solve, METH_O, "solve($self, b, /)\n--\n\nA^{-1} b, a new array, by the last successful factorisation."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make these attributes read-only from Python.
PyGetSetDef lu_getset[] = {
    {"fresh", lu_get_fresh, nullptr, "Fresh factorisations (pivot search and patterns) so far.", nullptr},
    {"refactored", lu_get_refactored, nullptr, "Successful refactorisations on the kept pivots so far.", nullptr},
    {"nnz_lu", lu_get_nnz_lu, nullptr, "Entries of L (below the diagonal) and U (with it); 0 before a factorisation.",
     nullptr},
    {"n", lu_get_n, nullptr, "The order of the matrix.", nullptr},
    {"order", lu_get_order, nullptr, "The column order: order[k] is the column eliminated k-th.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot lu_slots[] = {
    {Py_tp_doc, const_cast<char*>("SparseLU(indptr, indices, order=None): a sparse LU on a fixed square CSC pattern "
                                  "(private; order defaults to fill_order's).")},
    {Py_tp_new, reinterpret_cast<void*>(lu_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(lu_dealloc)},
    {Py_tp_methods, lu_methods},
    {Py_tp_getset, lu_getset},
    {0, nullptr},
};

// Without the base-type flag Python code cannot subclass SparseLU.
PyType_Spec lu_spec = {"sludgekit._engine.SparseLU", sizeof(LUObject), 0, Py_TPFLAGS_DEFAULT, lu_slots};

// fill_order(indptr, indices) -> the minimum-degree column order.
PyObject* module_fill_order(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    // A METH_FASTCALL function gets a bare argument array and must check the count itself before
    // reading args[0] and args[1]. PyErr_Format returns null, so its result serves as the error
    // return.
    if (nargs != 2) return PyErr_Format(PyExc_TypeError, "fill_order takes indptr and indices (%zd given)", nargs);
    long long n;
    std::vector<long long> indptr, indices;
    if (!lu_pattern(args[0], args[1], n, indptr, indices)) return nullptr;
    try {
        // The temporary order lives until the end of this statement, by which time lu_int_array
        // has copied it.
        return lu_int_array(sparse_lu::fill_order(n, indptr.data(), indices.data()));
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

// The cast goes through a plain function pointer because a fast-call function has a different
// signature from PyCFunction; the METH_FASTCALL flag tells Python how to call it.
PyMethodDef lu_functions[] = {
    {"fill_order", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(module_fill_order)), METH_FASTCALL,
     "fill_order(indptr, indices, /)\n--\n\nA minimum-degree column order for a square CSC pattern, on the graph of "
     "A + A^T (ties to the lowest index)."},
    {nullptr, nullptr, 0, nullptr},
};

// Adds SparseLU and fill_order to the module.
int add_sparse_lu(PyObject* m) {
    if (PyModule_AddFunctions(m, lu_functions) < 0) return -1;
    PyObject* type = PyType_FromModuleAndSpec(m, &lu_spec, nullptr);
    if (!type) return -1;
    // PyModule_AddObjectRef takes its own reference and does not consume ours, so the one from
    // creating the type is dropped whether or not the call succeeds.
    const int status = PyModule_AddObjectRef(m, "SparseLU", type);
    Py_DECREF(type);
    return status;
}
