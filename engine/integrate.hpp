// integrate(...): a whole run in compiled code (engine/cvode_loop.hpp), over
// an Engine or over a plant given as Python callables; included by
// engine/binding.cpp, whose engine internals it uses.
//
// Its results go straight into NumPy arrays: the samples, and the
// quadrature nodes' signals in blocks of rows that a long run adds to
// without ever copying what it holds. The nodes are the run's start, then
// each step's midpoint and end: every other node's time is a step's end.

// The nodes' signals: blocks of BLOCK rows (times and signal rows).
constexpr npy_intp NODE_BLOCK = 1 << 15;

struct Nodes {
    npy_intp width = 0;            // signals per node
    Ref blocks{PyList_New(0)};     // [(times, rows), ...], the last one filled `used` rows
    PyArrayObject* times = nullptr;
    PyArrayObject* rows = nullptr;
    npy_intp used = NODE_BLOCK;

    // The row of the next node, or null (an error set) where no block could be made.
    double* next(double t) {
        if (used == NODE_BLOCK) {
            npy_intp one[1] = {NODE_BLOCK}, two[2] = {NODE_BLOCK, width};
            Ref tb(PyArray_SimpleNew(1, one, NPY_DOUBLE)), rb(PyArray_SimpleNew(2, two, NPY_DOUBLE));
            if (!tb || !rb) return nullptr;
            Ref pair(PyTuple_Pack(2, tb.get(), rb.get()));
            if (!pair || PyList_Append(blocks.get(), pair.get()) < 0) return nullptr;
            times = reinterpret_cast<PyArrayObject*>(tb.get());   // held by the list
            rows = reinterpret_cast<PyArrayObject*>(rb.get());
            used = 0;
        }
        static_cast<double*>(PyArray_DATA(times))[used] = t;
        return static_cast<double*>(PyArray_DATA(rows)) + used++ * width;
    }
};

// What the loop's model shares whichever plant it runs: the samples, the
// nodes, the time limit, Ctrl-C and the progress shown.
struct LoopModel : loop::Model {
    std::vector<long long> evolving;
    std::vector<double> full;          // the whole state of a node: the start, its evolving part replaced
    double* samples = nullptr;         // rows of the evolving states
    Nodes nodes;
    PyObject* progress = nullptr;      // called with the days done, or None
    double every = 0.2;                // seconds between two progress calls
    double t0 = 0.0;
    Clock::time_point shown{};
    bool limited = false;
    Clock::time_point deadline{};
    PyObject* deadline_error = nullptr;

    bool sample(long long k, const double* z) override {
        std::memcpy(samples + k * static_cast<long long>(evolving.size()), z, sizeof(double) * evolving.size());
        return true;
    }
    bool show(double t) {
        shown = Clock::now();
        if (progress == Py_None) return true;
        Ref r(PyObject_CallFunction(progress, "d", t - t0));
        return static_cast<bool>(r);
    }
    bool between_steps(double t) override {
        if (PyErr_CheckSignals() < 0) return false;
        const auto now = Clock::now();
        if (limited && now > deadline) {
            PyErr_Format(deadline_error, "the run reached its time limit at day %s", day_text(t).c_str());
            return false;
        }
        if (std::chrono::duration<double>(now - shown).count() >= every) return show(t);
        return true;
    }
    // The node's whole state: the evolving part z scattered into the start.
    const double* whole(const double* z) {
        for (std::size_t i = 0; i < evolving.size(); ++i) full[static_cast<std::size_t>(evolving[i])] = z[i];
        return full.data();
    }
};

// The compiled engine: every call straight into the kernels.
struct EngineModel : LoopModel {
    EngineObject* e = nullptr;
    bool rhs(double t, const double* z, double* zp) override {
        if (!solver_call(e, t)) return false;
        evolving_rhs(e, z, zp);
        return true;
    }
    bool jacobian(double t, const double* z, const double* zp, double* values) override {
        if (!solver_call(e, t)) return false;
        jacobian_into(e, z, zp, values);
        return true;
    }
    bool node(double t, const double* z) override {
        const double* y = whole(z);
        if (!at_time(e, t)) return false;
        double* row = nodes.next(t);
        if (!row) return false;
        write_signals(e, y, row);
        return true;
    }
};

// A plant given as Python callables rhs(t, z, zp), jacobian(t, z, zp, values)
// and signals(t, y, out), called with arrays of their own (the solver's
// buffers are copied in and out: nothing the callables keep points into them).
struct PythonModel : LoopModel {
    PyObject *rhs_fn = nullptr, *jacobian_fn = nullptr, *signals_fn = nullptr;
    Ref z, zp, values, y, out;

    static Ref vector(npy_intp n) { return Ref(PyArray_ZEROS(1, &n, NPY_DOUBLE, 0)); }
    static double* data(const Ref& a) { return static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get()))); }
    bool set_up(npy_intp nnz) {
        const auto n = static_cast<npy_intp>(evolving.size());
        z = vector(n);
        zp = vector(n);
        values = vector(nnz);
        y = vector(static_cast<npy_intp>(full.size()));
        out = vector(nodes.width);
        return z && zp && values && y && out;
    }
    bool call(PyObject* f, std::initializer_list<PyObject*> args) {
        Ref r(PyObject_Vectorcall(f, args.begin(), args.size(), nullptr));
        return static_cast<bool>(r);
    }
    bool rhs(double t, const double* zs, double* zps) override {
        const std::size_t n = evolving.size();
        std::memcpy(data(z), zs, sizeof(double) * n);
        Ref time(PyFloat_FromDouble(t));
        if (!time || !call(rhs_fn, {time.get(), z.get(), zp.get()})) return false;
        std::memcpy(zps, data(zp), sizeof(double) * n);
        return true;
    }
    bool jacobian(double t, const double* zs, const double* zps, double* vs) override {
        const std::size_t n = evolving.size();
        std::memcpy(data(z), zs, sizeof(double) * n);
        std::memcpy(data(zp), zps, sizeof(double) * n);
        Ref time(PyFloat_FromDouble(t));
        if (!time || !call(jacobian_fn, {time.get(), z.get(), zp.get(), values.get()})) return false;
        std::memcpy(vs, data(values), sizeof(double) * static_cast<std::size_t>(PyArray_SIZE(
                                              reinterpret_cast<PyArrayObject*>(values.get()))));
        return true;
    }
    bool node(double t, const double* zs) override {
        std::memcpy(data(y), whole(zs), sizeof(double) * full.size());
        Ref time(PyFloat_FromDouble(t));
        if (!time || !call(signals_fn, {time.get(), y.get(), out.get()})) return false;
        double* row = nodes.next(t);
        if (!row) return false;
        std::memcpy(row, data(out), sizeof(double) * static_cast<std::size_t>(nodes.width));
        return true;
    }
};

// A 1-D array argument copied into storage of the call's own.
bool copied(PyObject* obj, const char* what, char kind, Py_ssize_t n, std::vector<double>* d, std::vector<long long>* i) {
    View view;
    if (!view.get(obj, what, false, kind)) return false;
    if (n >= 0 && view.size() != n) {
        PyErr_Format(PyExc_ValueError, "%s must hold %zd values, not %zd", what, n, view.size());
        return false;
    }
    if (d) d->assign(view.doubles(), view.doubles() + view.size());
    if (i) i->assign(view.ints(), view.ints() + view.size());
    return true;
}

PyObject* statistics(const loop::Outcome& o) {
    return Py_BuildValue(
        "{s:l,s:l,s:l,s:L,s:L,s:L,s:L,s:L,s:{s:d,s:d,s:d,s:d,s:d,s:d}}", "steps", o.steps, "jacobians", o.jacobians,
        "setups", o.setups, "factorizations", o.fresh + o.refactored, "fresh_factorizations", o.fresh, "solves",
        o.solves, "singular", o.singular, "lu_entries", o.lu_entries, "seconds", "rhs", o.seconds.rhs, "jacobian",
        o.seconds.jacobian, "factor", o.seconds.factor, "solve", o.seconds.solve, "signals", o.seconds.nodes,
        "total", o.seconds.total);
}

// integrate(plant, times, z0, rtol, atol, indptr, indices, order, progress, every, limit):
// see the method table.
PyObject* module_integrate(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"plant", "times", "z0", "rtol", "atol", "indptr", "indices", "order", "progress",
                                  "every", "limit", nullptr};
    PyObject *plant_obj, *times_obj, *z0_obj, *atol_obj, *indptr_obj, *indices_obj, *order_obj;
    PyObject *progress = Py_None, *limit = Py_None;
    double rtol, every = 0.2;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOdOOOO|OdO:integrate", const_cast<char**>(names), &plant_obj,
                                     &times_obj, &z0_obj, &rtol, &atol_obj, &indptr_obj, &indices_obj, &order_obj,
                                     &progress, &every, &limit))
        return nullptr;
    auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
    if (progress != Py_None && !PyCallable_Check(progress)) {
        PyErr_SetString(PyExc_TypeError, "progress must be a callable or None");
        return nullptr;
    }
    // The plant: an Engine, or (rhs, jacobian, signals, y0, evolving, width).
    std::unique_ptr<LoopModel> model;
    Ref hold_plant(Py_NewRef(plant_obj));
    PyObject* engine_type = PyObject_GetAttrString(module, "Engine");
    if (!engine_type) return nullptr;
    const int is_engine = PyObject_TypeCheck(plant_obj, reinterpret_cast<PyTypeObject*>(engine_type));
    Py_DECREF(engine_type);
    EngineObject* e = nullptr;
    Busy busy;
    if (is_engine) {
        e = reinterpret_cast<EngineObject*>(plant_obj);
        if (!ready(e)) return nullptr;
        if (e->core->busy) {
            PyErr_SetString(PyExc_RuntimeError, "the engine was called from inside one of its own calls");
            return nullptr;
        }
        if (!has_groups(e)) return nullptr;
        auto m = std::make_unique<EngineModel>();
        m->e = e;
        m->evolving = e->core->evolving;
        m->full = e->core->full;
        m->nodes.width = signal_count(e);
        model = std::move(m);
    } else {
        PyObject *rhs_fn, *jac_fn, *sig_fn, *y0_obj, *ev_obj;
        Py_ssize_t width;
        if (!PyTuple_Check(plant_obj)) {
            PyErr_SetString(PyExc_TypeError,
                            "plant must be an Engine or a tuple (rhs, jacobian, signals, y0, evolving, width)");
            return nullptr;
        }
        if (!PyArg_ParseTuple(plant_obj, "OOOOOn:integrate's plant", &rhs_fn, &jac_fn, &sig_fn, &y0_obj, &ev_obj,
                              &width))
            return nullptr;
        auto m = std::make_unique<PythonModel>();
        if (!copied(y0_obj, "y0", 'd', -1, &m->full, nullptr) ||
            !copied(ev_obj, "evolving", 'i', -1, nullptr, &m->evolving))
            return nullptr;
        for (long long i : m->evolving) {
            if (i < 0 || i >= static_cast<long long>(m->full.size())) {
                PyErr_SetString(PyExc_ValueError, "an evolving index lies outside the state");
                return nullptr;
            }
        }
        if (width < 1) {
            PyErr_SetString(PyExc_ValueError, "the signals need a width of at least 1");
            return nullptr;
        }
        m->rhs_fn = rhs_fn;
        m->jacobian_fn = jac_fn;
        m->signals_fn = sig_fn;
        m->nodes.width = width;
        model = std::move(m);
    }
    const auto n = static_cast<Py_ssize_t>(model->evolving.size());
    std::vector<double> times, z0, atol;
    std::vector<long long> indptr, indices, order;
    long long columns = 0;
    if (!copied(times_obj, "times", 'd', -1, &times, nullptr) || !copied(z0_obj, "z0", 'd', n, &z0, nullptr) ||
        !copied(atol_obj, "atol", 'd', n, &atol, nullptr) ||
        !lu_pattern(indptr_obj, indices_obj, columns, indptr, indices))
        return nullptr;
    // The pattern, checked beyond what the LU needs: CVODE forms I - gamma J in place, so every diagonal
    // entry must be there.
    bool diagonal = columns == n;
    for (long long j = 0; diagonal && j < columns; ++j) {
        diagonal = false;
        for (long long k = indptr[static_cast<std::size_t>(j)]; !diagonal && k < indptr[static_cast<std::size_t>(j) + 1]; ++k)
            diagonal = indices[static_cast<std::size_t>(k)] == j;
    }
    if (!diagonal) {
        PyErr_Format(PyExc_ValueError, "the pattern must be %zd by %zd, the evolving states, with its diagonal", n, n);
        return nullptr;
    }
    if (is_engine && static_cast<long long>(indices.size()) != static_cast<long long>(e->core->entry_rows.size())) {
        PyErr_SetString(PyExc_ValueError, "the pattern is not the one of the engine's Jacobian groups");
        return nullptr;
    }
    if (!lu_order(order_obj, n, order)) return nullptr;
    bool ascending = !times.empty() && std::isfinite(times.front());
    for (std::size_t k = 1; ascending && k < times.size(); ++k) ascending = times[k] > times[k - 1];
    if (!ascending || times.size() < 2) {
        PyErr_SetString(PyExc_ValueError, "times must be at least two finite times, ascending");
        return nullptr;
    }
    for (double a : atol) {
        if (!(a > 0.0) || !std::isfinite(a)) {
            PyErr_SetString(PyExc_ValueError, "atol must be positive and finite");
            return nullptr;
        }
    }
    if (!(rtol > 0.0) || !std::isfinite(rtol)) {
        PyErr_SetString(PyExc_ValueError, "rtol must be positive and finite");
        return nullptr;
    }
    if (limit != Py_None) {
        const double seconds = PyFloat_AsDouble(limit);
        if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
        constexpr double CENTURY = 100.0 * 365.25 * 86400.0;
        model->limited = seconds < CENTURY;
        if (model->limited)
            model->deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(seconds > 0.0 ? seconds : 0.0));
    }
    npy_intp dims[2] = {static_cast<npy_intp>(times.size()), n};
    Ref samples(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
    if (!samples || !model->nodes.blocks) return nullptr;
    model->samples = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(samples.get())));
    model->progress = progress;
    model->every = every;
    model->t0 = times.front();
    model->shown = Clock::now();
    model->deadline_error = state->deadline_error;
    if (!is_engine && !static_cast<PythonModel*>(model.get())->set_up(static_cast<npy_intp>(indices.size())))
        return nullptr;

    loop::Settings s;
    s.n = n;
    s.t0 = times.front();
    s.z0 = z0.data();
    s.times = times.data();
    s.samples = static_cast<long long>(times.size());
    s.rtol = rtol;
    s.atol = atol.data();
    s.indptr = indptr.data();
    s.indices = indices.data();
    s.order = order.data();
    if (e) {
        e->core->busy = true;   // the influent's callables may not call the engine meanwhile
        busy.core = e->core;
        e->core->day = s.t0;
    }
    const loop::Outcome outcome = loop::integrate(*model, s);
    if (outcome.status == loop::Status::STOPPED) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "the run stopped without a reason");
        return nullptr;
    }
    if (outcome.status == loop::Status::DONE && !model->show(outcome.t)) return nullptr;
    Ref stats(statistics(outcome));
    if (!stats) return nullptr;
    PyObject* failure = Py_None;
    Ref failed;
    if (outcome.status == loop::Status::FAILED) {
        failed = Ref(Py_BuildValue("(ds)", outcome.t, loop::flag_text(outcome.flag)));
        if (!failed) return nullptr;
        failure = failed.get();
    }
    return Py_BuildValue("{s:O,s:O,s:n,s:O,s:O,s:d}", "samples", samples.get(), "blocks", model->nodes.blocks.get(),
                         "used", model->nodes.used, "statistics", stats.get(), "failure", failure, "day", outcome.t);
}
