// Run(...) and integrate(...): runs in compiled code (engine/cvode_loop.hpp),
// over an Engine or over a plant given as Python callables; included by
// engine/binding.cpp, whose engine internals it uses. A Run goes on from where
// it stopped, advance after advance, keeping CVODE's memory; integrate is a
// Run advanced once over the whole run.
//
// Its results go straight into NumPy arrays: the samples, and the
// quadrature nodes' signals in blocks of rows that a long run adds to
// without ever copying what it holds. The nodes are the run's start, then
// each step's midpoint and end: every other node's time is a step's end.

// The nodes' signals: blocks of rows (times and signal rows), each block
// twice the last up to NODE_BLOCK rows, so that a short advance allocates
// little and a long run few blocks.
constexpr npy_intp NODE_BLOCK = 1 << 15;
constexpr npy_intp FIRST_NODE_BLOCK = 64;

struct Nodes {
    npy_intp width = 0;            // signals per node
    Ref blocks;                    // [(times, rows), ...], the last one filled `used` rows
    PyArrayObject* times = nullptr;
    PyArrayObject* rows = nullptr;
    npy_intp used = 0, capacity = 0;

    // Empties the nodes for the next advance; false (an error set) where no list could be made.
    bool reset() {
        blocks = Ref(PyList_New(0));
        times = rows = nullptr;
        used = capacity = 0;
        return static_cast<bool>(blocks);
    }
    // The row of the next node, or null (an error set) where no block could be made.
    double* next(double t) {
        if (used == capacity) {
            const npy_intp size = capacity ? (2 * capacity < NODE_BLOCK ? 2 * capacity : NODE_BLOCK) : FIRST_NODE_BLOCK;
            npy_intp one[1] = {size}, two[2] = {size, width};
            Ref tb(PyArray_SimpleNew(1, one, NPY_DOUBLE)), rb(PyArray_SimpleNew(2, two, NPY_DOUBLE));
            if (!tb || !rb) return nullptr;
            Ref pair(PyTuple_Pack(2, tb.get(), rb.get()));
            if (!pair || PyList_Append(blocks.get(), pair.get()) < 0) return nullptr;
            times = reinterpret_cast<PyArrayObject*>(tb.get());   // held by the list
            rows = reinterpret_cast<PyArrayObject*>(rb.get());
            used = 0;
            capacity = size;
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

// What a Run holds: the plant's model, CVODE over it, and the arrays the
// solver's settings point into.
struct RunCore {
    std::unique_ptr<LoopModel> model;
    EngineObject* e = nullptr;            // the plant where it is an Engine (held by RunObject::plant)
    std::vector<double> z0, atol;
    std::vector<long long> indptr, indices, order;
    loop::Settings s;
    loop::Solver solver;
    PyObject* deadline_error = nullptr;   // the module's (borrowed: the module outlives its types' objects)
};

// Sets a run up over `plant` (an Engine, or (rhs, jacobian, signals, y0, evolving, width)) at t0 from the
// evolving states z0. False with an error set.
bool set_up_run(RunCore& r, PyObject* module, PyObject* plant_obj, double t0, PyObject* z0_obj, double rtol,
                PyObject* atol_obj, PyObject* indptr_obj, PyObject* indices_obj, PyObject* order_obj) {
    auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
    PyObject* engine_type = PyObject_GetAttrString(module, "Engine");
    if (!engine_type) return false;
    const int is_engine = PyObject_TypeCheck(plant_obj, reinterpret_cast<PyTypeObject*>(engine_type));
    Py_DECREF(engine_type);
    if (is_engine) {
        EngineObject* e = reinterpret_cast<EngineObject*>(plant_obj);
        if (!ready(e)) return false;
        if (e->core->busy) {
            PyErr_SetString(PyExc_RuntimeError, "the engine was called from inside one of its own calls");
            return false;
        }
        if (!has_groups(e)) return false;
        auto m = std::make_unique<EngineModel>();
        m->e = e;
        m->evolving = e->core->evolving;
        m->full = e->core->full;
        m->nodes.width = signal_count(e);
        r.e = e;
        r.model = std::move(m);
    } else {
        PyObject *rhs_fn, *jac_fn, *sig_fn, *y0_obj, *ev_obj;
        Py_ssize_t width;
        if (!PyTuple_Check(plant_obj)) {
            PyErr_SetString(PyExc_TypeError,
                            "plant must be an Engine or a tuple (rhs, jacobian, signals, y0, evolving, width)");
            return false;
        }
        if (!PyArg_ParseTuple(plant_obj, "OOOOOn:the plant", &rhs_fn, &jac_fn, &sig_fn, &y0_obj, &ev_obj, &width))
            return false;
        auto m = std::make_unique<PythonModel>();
        if (!copied(y0_obj, "y0", 'd', -1, &m->full, nullptr) ||
            !copied(ev_obj, "evolving", 'i', -1, nullptr, &m->evolving))
            return false;
        for (long long i : m->evolving) {
            if (i < 0 || i >= static_cast<long long>(m->full.size())) {
                PyErr_SetString(PyExc_ValueError, "an evolving index lies outside the state");
                return false;
            }
        }
        if (width < 1) {
            PyErr_SetString(PyExc_ValueError, "the signals need a width of at least 1");
            return false;
        }
        m->rhs_fn = rhs_fn;
        m->jacobian_fn = jac_fn;
        m->signals_fn = sig_fn;
        m->nodes.width = width;
        r.model = std::move(m);
    }
    const auto n = static_cast<Py_ssize_t>(r.model->evolving.size());
    long long columns = 0;
    if (!copied(z0_obj, "z0", 'd', n, &r.z0, nullptr) || !copied(atol_obj, "atol", 'd', n, &r.atol, nullptr) ||
        !lu_pattern(indptr_obj, indices_obj, columns, r.indptr, r.indices))
        return false;
    // The pattern, checked beyond what the LU needs: CVODE forms I - gamma J in place, so every diagonal
    // entry must be there.
    bool diagonal = columns == n;
    for (long long j = 0; diagonal && j < columns; ++j) {
        diagonal = false;
        for (long long k = r.indptr[static_cast<std::size_t>(j)]; !diagonal && k < r.indptr[static_cast<std::size_t>(j) + 1]; ++k)
            diagonal = r.indices[static_cast<std::size_t>(k)] == j;
    }
    if (!diagonal) {
        PyErr_Format(PyExc_ValueError, "the pattern must be %zd by %zd, the evolving states, with its diagonal", n, n);
        return false;
    }
    if (r.e && static_cast<long long>(r.indices.size()) != static_cast<long long>(r.e->core->entry_rows.size())) {
        PyErr_SetString(PyExc_ValueError, "the pattern is not the one of the engine's Jacobian groups");
        return false;
    }
    if (!lu_order(order_obj, n, r.order)) return false;
    for (double a : r.atol) {
        if (!(a > 0.0) || !std::isfinite(a)) {
            PyErr_SetString(PyExc_ValueError, "atol must be positive and finite");
            return false;
        }
    }
    if (!(rtol > 0.0) || !std::isfinite(rtol)) {
        PyErr_SetString(PyExc_ValueError, "rtol must be positive and finite");
        return false;
    }
    if (!std::isfinite(t0)) {
        PyErr_SetString(PyExc_ValueError, "the start time must be finite");
        return false;
    }
    if (!r.e && !static_cast<PythonModel*>(r.model.get())->set_up(static_cast<npy_intp>(r.indices.size())))
        return false;
    r.deadline_error = state->deadline_error;
    r.model->deadline_error = state->deadline_error;
    r.s.n = n;
    r.s.t0 = t0;
    r.s.z0 = r.z0.data();
    r.s.rtol = rtol;
    r.s.atol = r.atol.data();
    r.s.indptr = r.indptr.data();
    r.s.indices = r.indices.data();
    r.s.order = r.order.data();
    if (!r.solver.start(*r.model, r.s)) {
        PyErr_Format(PyExc_RuntimeError, "CVODE could not be set up: %s", loop::flag_text(r.solver.failure()));
        return false;
    }
    return true;
}

// One advance of a run over `times` (times[0] its time now): the samples, the nodes, the statistics, the
// failure (None, or (day, message) where CVODE gave up) and how far it got; null with an error set where
// the run was stopped (the time limit, Ctrl-C, an error of the plant's callables).
PyObject* advance_run(RunCore& r, PyObject* times_obj, PyObject* progress, double every, PyObject* limit) {
    LoopModel& model = *r.model;
    if (progress != Py_None && !PyCallable_Check(progress)) {
        PyErr_SetString(PyExc_TypeError, "progress must be a callable or None");
        return nullptr;
    }
    if (!r.solver.ready()) {
        PyErr_Format(PyExc_RuntimeError, "the run stopped at day %s: restart it before it advances again",
                     day_text(r.solver.now()).c_str());
        return nullptr;
    }
    if (r.e && !ready(r.e)) return nullptr;
    if (r.e && r.e->core->busy) {
        PyErr_SetString(PyExc_RuntimeError, "the engine was called from inside one of its own calls");
        return nullptr;
    }
    std::vector<double> times;
    if (!copied(times_obj, "times", 'd', -1, &times, nullptr)) return nullptr;
    bool ascending = !times.empty() && std::isfinite(times.front());
    for (std::size_t k = 1; ascending && k < times.size(); ++k) ascending = times[k] > times[k - 1];
    if (!ascending || times.size() < 2) {
        PyErr_SetString(PyExc_ValueError, "times must be at least two finite times, ascending");
        return nullptr;
    }
    if (times.front() != r.solver.now()) {
        PyErr_Format(PyExc_ValueError, "times must begin where the run is, at day %s",
                     day_text(r.solver.now()).c_str());
        return nullptr;
    }
    model.limited = false;
    if (limit != Py_None) {
        const double seconds = PyFloat_AsDouble(limit);
        if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
        constexpr double CENTURY = 100.0 * 365.25 * 86400.0;
        model.limited = seconds < CENTURY;
        if (model.limited)
            model.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(seconds > 0.0 ? seconds : 0.0));
    }
    npy_intp dims[2] = {static_cast<npy_intp>(times.size()), static_cast<npy_intp>(model.evolving.size())};
    Ref samples(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
    if (!samples || !model.nodes.reset()) return nullptr;
    model.samples = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(samples.get())));
    model.progress = progress;
    model.every = every;
    model.t0 = times.front();
    model.shown = Clock::now();
    Busy busy;
    if (r.e) {
        r.e->core->busy = true;   // the influent's callables may not call the engine meanwhile
        busy.core = r.e->core;
        r.e->core->day = times.front();
    }
    const loop::Outcome outcome = r.solver.advance(times.data(), static_cast<long long>(times.size()));
    model.progress = nullptr;
    model.samples = nullptr;
    Ref blocks(std::move(model.nodes.blocks));
    if (outcome.status == loop::Status::STOPPED) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "the run stopped without a reason");
        return nullptr;
    }
    if (outcome.status == loop::Status::DONE) {
        busy.core = nullptr;
        if (r.e) r.e->core->busy = false;
        model.progress = progress;
        const bool shown = model.show(outcome.t);
        model.progress = nullptr;
        if (!shown) return nullptr;
    }
    Ref stats(statistics(outcome));
    if (!stats) return nullptr;
    PyObject* failure = Py_None;
    Ref failed;
    if (outcome.status == loop::Status::FAILED) {
        failed = Ref(Py_BuildValue("(ds)", outcome.t, loop::flag_text(outcome.flag)));
        if (!failed) return nullptr;
        failure = failed.get();
    }
    return Py_BuildValue("{s:O,s:O,s:n,s:O,s:O,s:d}", "samples", samples.get(), "blocks", blocks.get(),
                         "used", model.nodes.used, "statistics", stats.get(), "failure", failure, "day", outcome.t);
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
    if (progress != Py_None && !PyCallable_Check(progress)) {
        PyErr_SetString(PyExc_TypeError, "progress must be a callable or None");
        return nullptr;
    }
    Ref hold_plant(Py_NewRef(plant_obj));
    View first;
    if (!first.get(times_obj, "times", false, 'd')) return nullptr;
    if (first.size() < 1) {
        PyErr_SetString(PyExc_ValueError, "times must be at least two finite times, ascending");
        return nullptr;
    }
    const double t0 = first.doubles()[0];
    RunCore r;
    if (!set_up_run(r, module, plant_obj, t0, z0_obj, rtol, atol_obj, indptr_obj, indices_obj, order_obj))
        return nullptr;
    return advance_run(r, times_obj, progress, every, limit);
}

// Run(plant, t0, z0, rtol, atol, indptr, indices, order): a run that goes on from where it stopped.
struct RunObject {
    PyObject_HEAD
    RunCore* core;
    PyObject* plant;
};

PyObject* run_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"plant", "t0", "z0", "rtol", "atol", "indptr", "indices", "order", nullptr};
    PyObject *plant_obj, *z0_obj, *atol_obj, *indptr_obj, *indices_obj, *order_obj;
    double t0, rtol;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OdOdOOOO:Run", const_cast<char**>(names), &plant_obj, &t0,
                                     &z0_obj, &rtol, &atol_obj, &indptr_obj, &indices_obj, &order_obj))
        return nullptr;
    PyObject* module = PyType_GetModule(type);
    if (!module) return nullptr;
    auto core = std::make_unique<RunCore>();
    if (!set_up_run(*core, module, plant_obj, t0, z0_obj, rtol, atol_obj, indptr_obj, indices_obj, order_obj))
        return nullptr;
    auto* self = reinterpret_cast<RunObject*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->core = core.release();
    self->plant = Py_NewRef(plant_obj);
    return reinterpret_cast<PyObject*>(self);
}

int run_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<RunObject*>(self)->plant);
    return 0;
}

// The run's callables and engine go with its plant: a cleared run cannot advance.
int run_clear(PyObject* self) {
    auto* r = reinterpret_cast<RunObject*>(self);
    delete r->core;
    r->core = nullptr;
    Py_CLEAR(r->plant);
    return 0;
}

void run_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    run_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

RunCore* run_core(PyObject* self) {
    RunCore* core = reinterpret_cast<RunObject*>(self)->core;
    if (!core) PyErr_SetString(PyExc_RuntimeError, "the run was cleared");
    return core;
}

PyObject* run_advance(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"times", "progress", "every", "limit", nullptr};
    PyObject *times_obj, *progress = Py_None, *limit = Py_None;
    double every = 0.2;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OdO:advance", const_cast<char**>(names), &times_obj, &progress,
                                     &every, &limit))
        return nullptr;
    RunCore* core = run_core(self);
    if (!core) return nullptr;
    Ref hold(Py_NewRef(self));
    return advance_run(*core, times_obj, progress, every, limit);
}

PyObject* run_restart(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) return PyErr_Format(PyExc_TypeError, "restart takes t and z (%zd given)", nargs);
    RunCore* core = run_core(self);
    if (!core) return nullptr;
    const double t = PyFloat_AsDouble(args[0]);
    if (t == -1.0 && PyErr_Occurred()) return nullptr;
    if (!std::isfinite(t)) {
        PyErr_SetString(PyExc_ValueError, "a run restarts at a finite time");
        return nullptr;
    }
    std::vector<double> z;
    if (!copied(args[1], "z", 'd', static_cast<Py_ssize_t>(core->model->evolving.size()), &z, nullptr)) return nullptr;
    if (!core->solver.restart(t, z.data())) {
        PyErr_SetString(PyExc_RuntimeError, "CVODE could not restart");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// hold(indices, values): states of the whole plant that the solver does not
// integrate (held between the events that set them) take these values, in
// the nodes' states and in the engine's.
PyObject* run_hold(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) return PyErr_Format(PyExc_TypeError, "hold takes indices and values (%zd given)", nargs);
    RunCore* core = run_core(self);
    if (!core) return nullptr;
    std::vector<long long> at;
    std::vector<double> values;
    if (!copied(args[0], "indices", 'i', -1, nullptr, &at) ||
        !copied(args[1], "values", 'd', static_cast<Py_ssize_t>(at.size()), &values, nullptr))
        return nullptr;
    std::vector<double>& full = core->model->full;
    std::vector<char> evolving(full.size(), 0);
    for (long long i : core->model->evolving) evolving[static_cast<std::size_t>(i)] = 1;
    for (long long i : at) {
        if (i < 0 || i >= static_cast<long long>(full.size()) || evolving[static_cast<std::size_t>(i)]) {
            PyErr_SetString(PyExc_ValueError, "a held index must be a state the solver does not integrate");
            return nullptr;
        }
    }
    if (core->e) {
        if (!ready(core->e)) return nullptr;
        if (core->e->core->busy) {
            PyErr_SetString(PyExc_RuntimeError, "the engine was called from inside one of its own calls");
            return nullptr;
        }
    }
    for (std::size_t k = 0; k < at.size(); ++k) {
        full[static_cast<std::size_t>(at[k])] = values[k];
        if (core->e) core->e->core->full[static_cast<std::size_t>(at[k])] = values[k];
    }
    Py_RETURN_NONE;
}

PyObject* run_get_time(PyObject* self, void*) {
    RunCore* core = run_core(self);
    return core ? PyFloat_FromDouble(core->solver.now()) : nullptr;
}

PyObject* run_get_ready(PyObject* self, void*) {
    RunCore* core = run_core(self);
    return core ? PyBool_FromLong(core->solver.ready()) : nullptr;
}

// The evolving states now, a new array.
PyObject* run_get_state(PyObject* self, void*) {
    RunCore* core = run_core(self);
    if (!core) return nullptr;
    const double* z = core->solver.state();
    if (!z) {
        PyErr_SetString(PyExc_RuntimeError, "the solver cannot give its state");
        return nullptr;
    }
    npy_intp n = static_cast<npy_intp>(core->model->evolving.size());
    PyObject* out = PyArray_SimpleNew(1, &n, NPY_DOUBLE);
    if (out) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out)), z, sizeof(double) * static_cast<std::size_t>(n));
    return out;
}

PyMethodDef run_methods[] = {
    {"advance", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(run_advance)),
     METH_VARARGS | METH_KEYWORDS,
     "advance($self, times, progress=None, every=0.2, limit=None)\n--\n\nIntegrate on from the run's time (times[0]) "
     "to times[-1], keeping CVODE's memory. Returns what integrate returns, for this stretch (its nodes begin "
     "with one at its start)."},
    {"restart", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(run_restart)), METH_FASTCALL,
     "restart($self, t, z, /)\n--\n\nCVODE afresh at t from the evolving states z (its history dropped)."},
    {"hold", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(run_hold)), METH_FASTCALL,
     "hold($self, indices, values, /)\n--\n\nSet states of the whole plant that the solver does not integrate."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef run_getset[] = {
    {"time", run_get_time, nullptr, "How far the run has got.", nullptr},
    {"ready", run_get_ready, nullptr, "Whether the run can advance (False once stopped or failed, until restarted).",
     nullptr},
    {"state", run_get_state, nullptr, "The evolving states at the run's time (a new array).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot run_slots[] = {
    {Py_tp_doc, const_cast<char*>("Run(plant, t0, z0, rtol, atol, indptr, indices, order): CVODE over a plant, "
                                  "advanced stretch by stretch (private to sludgekit.plant).")},
    {Py_tp_new, reinterpret_cast<void*>(run_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(run_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(run_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(run_clear)},
    {Py_tp_methods, run_methods},
    {Py_tp_getset, run_getset},
    {0, nullptr},
};

PyType_Spec run_spec = {"sludgekit._engine.Run", sizeof(RunObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                        run_slots};

int add_run(PyObject* m) {
    PyObject* type = PyType_FromModuleAndSpec(m, &run_spec, nullptr);
    if (!type) return -1;
    const int status = PyModule_AddObjectRef(m, "Run", type);
    Py_DECREF(type);
    return status;
}
