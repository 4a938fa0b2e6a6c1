// The solver loop: a whole run of the plant with CVODES (BDF, Newton), its
// linear systems solved by the sparse LU on the plant's fixed pattern
// (engine/sparse_lu.hpp), its samples and the quadrature nodes of the
// evaluation taken from CVODE's interpolant step by step. Plain C++ over a
// Model: what the model does with a node, a sample or the time between two
// steps (record it, poll a clock) is its own affair.
#pragma once

#include <cvodes/cvodes.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sundials/sundials_linearsolver.h>
#include <sundials/sundials_logger.h>
#include <sunmatrix/sunmatrix_sparse.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/sparse_lu.hpp"

namespace loop {

using Clock = std::chrono::steady_clock;

// What a run integrates and what it hands its results to. A call that
// returns false stops the run: the model has recorded why.
struct Model {
    virtual ~Model() = default;
    // The derivatives zp of the evolving states z at t.
    virtual bool rhs(double t, const double* z, double* zp) = 0;
    // The Jacobian of rhs at (t, z), where it gives zp, into the values of the pattern (CSC order).
    virtual bool jacobian(double t, const double* z, const double* zp, double* values) = 0;
    // A quadrature node of the evaluation: the state z at t.
    virtual bool node(double t, const double* z) = 0;
    // Sample k, at the k-th time asked for: the state z.
    virtual bool sample(long long k, const double* z) = 0;
    // Between two steps, at t: the time limit, Ctrl-C, the progress shown.
    virtual bool between_steps(double t) = 0;
};

struct Settings {
    long long n = 0;                       // evolving states
    double t0 = 0.0;
    const double* z0 = nullptr;
    const double* times = nullptr;         // the sample times, ascending; times[0] == t0, the last the run's end
    long long samples = 0;
    double rtol = 1e-6;
    const double* atol = nullptr;          // one per state
    // The Jacobian's pattern (CSC, rows sorted in each column, every diagonal entry present).
    const long long* indptr = nullptr;
    const long long* indices = nullptr;
    const long long* order = nullptr;      // the LU's column order
    long max_steps = 1000000;
    double first_step = 1e-6;
};

// Where a run's time went, in seconds.
struct Seconds {
    double rhs = 0.0, jacobian = 0.0, factor = 0.0, solve = 0.0, nodes = 0.0, total = 0.0;
};

enum class Status { DONE, STOPPED, FAILED };

struct Outcome {
    Status status = Status::DONE;
    double t = 0.0;            // how far the solver got
    int flag = 0;              // CVODE's return flag, where it failed
    long steps = 0, jacobians = 0, setups = 0, rhs_calls = 0;
    long long fresh = 0, refactored = 0, solves = 0, singular = 0;
    long long lu_entries = 0;
    Seconds seconds;
};

// The loop's own failure: steps that no longer move t.
constexpr int STALLED = -1000;
constexpr long MAX_STALLED = 1000;

// CVODE's failures in words.
inline const char* flag_text(int flag) {
    switch (flag) {
        case STALLED: return "The step size fell below the resolution of the time: the solver cannot advance.";
        case CV_TOO_MUCH_WORK: return "Could not reach endpoint after 'max_num_steps'.";
        case CV_TOO_MUCH_ACC: return "Could not satisfy demanded accuracy for an internal step.";
        case CV_ERR_FAILURE: return "Error tests failed too many times, or reached min step size.";
        case CV_CONV_FAILURE: return "Convergence tests failed too many times, or reached min step size.";
        case CV_LINIT_FAIL: return "Linear solver initialization routine failed.";
        case CV_LSETUP_FAIL: return "Linear solver setup function unrecoverably failed.";
        case CV_LSOLVE_FAIL: return "Linear solver solve function unrecoverably failed.";
        case CV_RHSFUNC_FAIL: return "The right-hand-side function had a non-recoverable error.";
        case CV_FIRST_RHSFUNC_ERR: return "The right-hand-side function failed on the first call.";
        case CV_REPTD_RHSFUNC_ERR: return "The right-hand-side function had repeated recoverable errors.";
        case CV_UNREC_RHSFUNC_ERR: return "'rhsfn' returned recoverable errors, but the solver cannot recover.";
        case CV_NLS_INIT_FAIL: return "Nonlinear solver initialization routine failed.";
        case CV_NLS_SETUP_FAIL: return "Nonlinear solver setup function failed.";
        case CV_NLS_FAIL: return "The nonlinear solver unrecoverably failed.";
        case CV_MEM_FAIL: return "A memory allocation request failed.";
        case CV_ILL_INPUT: return "One of the function inputs is invalid.";
        case CV_TOO_CLOSE: return "The output and initial times are too close to each other.";
        case CV_VECTOROP_ERR: return "CVODE experienced a vector operation error.";
        default: return "An unrecognized error occurred within the solver.";
    }
}

namespace detail {

inline double since(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// The run's state as CVODE's callbacks see it (their user data).
struct Run {
    Model* model;
    const Settings* settings;
    sparse_lu::LU* lu;
    Outcome* out;
    bool in_jacobian = false;
    bool model_failed = false;   // the model stopped the run (its reason is its own)
};

int rhs(sunrealtype t, N_Vector y, N_Vector ydot, void* data) {
    auto* run = static_cast<Run*>(data);
    const auto began = Clock::now();
    double* dz = N_VGetArrayPointer(ydot);
    const bool ok = run->model->rhs(t, N_VGetArrayPointer(y), dz);
    if (!run->in_jacobian) run->out->seconds.rhs += since(began);
    if (!ok) {
        run->model_failed = true;
        return -1;   // an error of the model is not one CVODE can recover from
    }
    // Derivatives that are not finite (a state driven out of the model's
    // domain) are an error CVODE may recover from with a shorter step; where
    // it cannot, it fails with repeated recoverable errors, rather than
    // creeping on in steps too short to move t.
    for (long long i = 0; i < run->settings->n; ++i) {
        if (!std::isfinite(dz[i])) return 1;
    }
    return 0;
}

// CVODE zeroes the sparse matrix (pattern included) before it asks for a
// Jacobian: the pattern goes back in with the values.
int jacobian(sunrealtype t, N_Vector y, N_Vector fy, SUNMatrix J, void* data, N_Vector, N_Vector, N_Vector) {
    auto* run = static_cast<Run*>(data);
    const Settings& s = *run->settings;
    const auto begun = Clock::now();
    sunindextype* ptr = SUNSparseMatrix_IndexPointers(J);
    sunindextype* idx = SUNSparseMatrix_IndexValues(J);
    const long long nnz = s.indptr[s.n];
    for (long long j = 0; j <= s.n; ++j) ptr[j] = static_cast<sunindextype>(s.indptr[j]);
    for (long long k = 0; k < nnz; ++k) idx[k] = static_cast<sunindextype>(s.indices[k]);
    run->in_jacobian = true;
    const bool ok = run->model->jacobian(t, N_VGetArrayPointer(y), N_VGetArrayPointer(fy), SUNSparseMatrix_Data(J));
    run->in_jacobian = false;
    run->out->seconds.jacobian += since(begun);
    if (!ok) run->model_failed = true;
    return ok ? 0 : -1;
}

// The linear solver: the LU on the fixed pattern, factorised (or
// refactorised) whenever CVODE sets up M = I - gamma J.
SUNLinearSolver_Type ls_type(SUNLinearSolver) { return SUNLINEARSOLVER_DIRECT; }
SUNLinearSolver_ID ls_id(SUNLinearSolver) { return SUNLINEARSOLVER_CUSTOM; }
SUNErrCode ls_initialize(SUNLinearSolver) { return SUN_SUCCESS; }

int ls_setup(SUNLinearSolver S, SUNMatrix A) {
    auto* run = static_cast<Run*>(S->content);
    const auto began = Clock::now();
    const bool ok = run->lu->factor(SUNSparseMatrix_Data(A));
    run->out->seconds.factor += since(began);
    if (!ok) ++run->out->singular;
    // A singular matrix is recoverable: CVODE retries with a fresh Jacobian or a shorter step.
    return ok ? SUN_SUCCESS : SUNLS_PACKAGE_FAIL_REC;
}

int ls_solve(SUNLinearSolver S, SUNMatrix, N_Vector x, N_Vector b, sunrealtype) {
    auto* run = static_cast<Run*>(S->content);
    const auto began = Clock::now();
    double* xs = N_VGetArrayPointer(x);
    const double* bs = N_VGetArrayPointer(b);
    if (xs != bs) std::memcpy(xs, bs, sizeof(double) * static_cast<std::size_t>(run->settings->n));
    run->lu->solve(xs);
    ++run->out->solves;
    run->out->seconds.solve += since(began);
    return SUN_SUCCESS;
}

sunindextype ls_last_flag(SUNLinearSolver) { return 0; }
SUNErrCode ls_free(SUNLinearSolver S) {
    S->content = nullptr;   // the run owns it
    SUNLinSolFreeEmpty(S);
    return SUN_SUCCESS;
}

// CVODE's objects, freed in the reverse order of their making.
struct Handles {
    SUNContext context = nullptr;
    N_Vector y = nullptr, interpolated = nullptr, end = nullptr, tolerances = nullptr;
    void* cvode = nullptr;
    SUNMatrix matrix = nullptr;
    SUNLinearSolver solver = nullptr;
    ~Handles() {
        if (cvode) CVodeFree(&cvode);
        if (solver) SUNLinSolFree(solver);
        if (matrix) SUNMatDestroy(matrix);
        if (tolerances) N_VDestroy(tolerances);
        if (end) N_VDestroy(end);
        if (interpolated) N_VDestroy(interpolated);
        if (y) N_VDestroy(y);
        if (context) SUNContext_Free(&context);
    }
};

}  // namespace detail

// A run that goes on from where it stopped: CVODE's memory (its step size,
// order and history) is kept between two advances, and dropped only where
// the caller restarts it (an input of the model jumped). The steps do not
// depend on the times asked for (CVODE is given no stop time: a step may go
// past the end of an advance, interpolated back; the next advance goes on
// from inside that step), so neither do the states nor the nodes. Each step,
// from a to b, is one Simpson panel: nodes at its midpoint (from the
// interpolant) and its end; an advance begins with a node at its start.
class Solver {
public:
    Solver() = default;
    Solver(const Solver&) = delete;
    Solver& operator=(const Solver&) = delete;

    // Sets CVODE up at s.t0 with s.z0. The settings' arrays must outlive the
    // solver. False (with the flag in `failure`) where CVODE could not be made.
    bool start(Model& model, const Settings& s) {
        using namespace detail;
        model_ = &model;
        s_ = &s;
        const long long n = s.n;
        lu_ = std::make_unique<sparse_lu::LU>(n, s.indptr, s.indices, std::vector<long long>(s.order, s.order + n));
        run_ = detail::Run{&model, &s, lu_.get(), &scratch_};
        last_ = tn_ = s.t0;
        if (SUNContext_Create(SUN_COMM_NULL, &h_.context) != SUN_SUCCESS) return fail(CV_MEM_FAIL);
        // CVODE's failures come back as return flags; nothing is printed, not
        // even its warnings (a step too short to move t, a fact the run's
        // statistics and its failure tell better).
        SUNContext_ClearErrHandlers(h_.context);
        SUNLogger logger = nullptr;
        if (SUNContext_GetLogger(h_.context, &logger) == SUN_SUCCESS && logger) {
            SUNLogger_SetErrorFilename(logger, "");
            SUNLogger_SetWarningFilename(logger, "");
            SUNLogger_SetInfoFilename(logger, "");
            SUNLogger_SetDebugFilename(logger, "");
        }
        h_.y = N_VNew_Serial(n, h_.context);
        h_.interpolated = N_VNew_Serial(n, h_.context);
        h_.end = N_VNew_Serial(n, h_.context);
        h_.tolerances = N_VNew_Serial(n, h_.context);
        if (!h_.y || !h_.interpolated || !h_.end || !h_.tolerances) return fail(CV_MEM_FAIL);
        std::memcpy(N_VGetArrayPointer(h_.y), s.z0, sizeof(double) * static_cast<std::size_t>(n));
        std::memcpy(N_VGetArrayPointer(h_.tolerances), s.atol, sizeof(double) * static_cast<std::size_t>(n));
        h_.cvode = CVodeCreate(CV_BDF, h_.context);
        if (!h_.cvode) return fail(CV_MEM_FAIL);
        const long long nnz = s.indptr[n];
        h_.matrix = SUNSparseMatrix(n, n, nnz, CSC_MAT, h_.context);
        h_.solver = SUNLinSolNewEmpty(h_.context);
        if (!h_.matrix || !h_.solver) return fail(CV_MEM_FAIL);
        h_.solver->content = &run_;
        h_.solver->ops->gettype = ls_type;
        h_.solver->ops->getid = ls_id;
        h_.solver->ops->initialize = ls_initialize;
        h_.solver->ops->setup = ls_setup;
        h_.solver->ops->solve = ls_solve;
        h_.solver->ops->lastflag = ls_last_flag;
        h_.solver->ops->free = ls_free;
        int flag = CVodeInit(h_.cvode, detail::rhs, s.t0, h_.y);
        if (flag == CV_SUCCESS) flag = CVodeSVtolerances(h_.cvode, s.rtol, h_.tolerances);
        if (flag == CV_SUCCESS) flag = CVodeSetUserData(h_.cvode, &run_);
        if (flag == CV_SUCCESS) flag = CVodeSetLinearSolver(h_.cvode, h_.solver, h_.matrix);
        if (flag == CV_SUCCESS) flag = CVodeSetJacFn(h_.cvode, detail::jacobian);
        if (flag == CV_SUCCESS) flag = CVodeSetMaxNumSteps(h_.cvode, s.max_steps);
        if (flag == CV_SUCCESS) flag = CVodeSetInitStep(h_.cvode, s.first_step);
        if (flag == CV_SUCCESS) flag = CVodeSetMaxHnilWarns(h_.cvode, -1);
        if (flag != CV_SUCCESS) return fail(flag);
        ready_ = true;
        return true;
    }

    // CVODE afresh at t from the evolving state z: its history ends where an
    // input of the model jumps (a setting moved, a sample held), since a
    // multistep formula across the jump would straddle a kink.
    bool restart(double t, const double* z) {
        if (!h_.cvode) return false;
        add_counters();
        // After a restart CVODE estimates its first step from the
        // derivatives there, as at a start without a first step given.
        std::memcpy(N_VGetArrayPointer(h_.y), z, sizeof(double) * static_cast<std::size_t>(s_->n));
        if (CVodeReInit(h_.cvode, t, h_.y) != CV_SUCCESS) return false;
        CVodeSetInitStep(h_.cvode, 0.0);
        last_ = tn_ = t;
        ready_ = true;
        return true;
    }

    // Whether the solver can advance (set up, and not stopped inside a step since).
    bool ready() const { return ready_; }
    double now() const { return last_; }
    long long size() const { return s_ ? s_->n : 0; }
    int failure() const { return failure_; }

    // The evolving states at now() (the end of the last step, or inside it
    // where the last advance ended there), or null where CVODE cannot say.
    const double* state() {
        if (tn_ == last_) return N_VGetArrayPointer(h_.y);
        if (CVodeGetDky(h_.cvode, last_, 0, h_.end) != CV_SUCCESS) return nullptr;
        return N_VGetArrayPointer(h_.end);
    }

    // Integrates from now() to times[samples - 1] (times[0] == now()),
    // sample k at times[k]. A run stopped by the model or failed must be
    // restarted before it advances again.
    Outcome advance(const double* times, long long samples) {
        using namespace detail;
        Outcome out;
        const auto began = Clock::now();
        scratch_ = Outcome{};
        const Counters before = counters();
        Model& model = *model_;
        auto finish = [&](Status status, double t) {
            out.status = status;
            out.t = t;
            if (status != Status::DONE) ready_ = false;
            const Counters after = counters();
            out.steps = after.steps - before.steps;
            out.jacobians = after.jacobians - before.jacobians;
            out.setups = after.setups - before.setups;
            out.rhs_calls = after.rhs_calls - before.rhs_calls;
            out.fresh = lu_->fresh() - before.fresh;
            out.refactored = lu_->refactored() - before.refactored;
            out.lu_entries = lu_->nnz_lu();
            out.solves = scratch_.solves;
            out.singular = scratch_.singular;
            out.seconds = scratch_.seconds;
            out.seconds.total = since(began);
            return out;
        };
        out.t = last_;
        if (!ready_) {
            out.status = Status::FAILED;
            out.flag = failure_ ? failure_ : CV_ILL_INPUT;
            return out;
        }
        const double t_end = times[samples - 1];
        const double* w = N_VGetArrayPointer(h_.interpolated);
        const double* past = N_VGetArrayPointer(h_.end);
        auto node = [&](double t, const double* state) {
            const auto at = Clock::now();
            const bool ok = model.node(t, state);
            scratch_.seconds.nodes += since(at);
            return ok;
        };
        // The interpolant of the last step at t, into `into`.
        auto at = [&](double t, N_Vector into) { return CVodeGetDky(h_.cvode, t, 0, into) == CV_SUCCESS; };
        const double* z0 = state();
        if (!z0) return finish(Status::FAILED, last_);
        if (!model.sample(0, z0) || !node(last_, z0)) return finish(Status::STOPPED, last_);
        long long k = 1;
        long stalled = 0;
        while (last_ < t_end) {
            if (!model.between_steps(last_)) return finish(Status::STOPPED, last_);
            double b = tn_;
            const double* z_step = N_VGetArrayPointer(h_.y);
            if (tn_ <= last_) {
                double t = last_;
                const int flag = CVode(h_.cvode, t_end, h_.y, &t, CV_ONE_STEP);
                if (flag < 0) {
                    finish(run_.model_failed ? Status::STOPPED : Status::FAILED, t);
                    run_.model_failed = false;
                    failure_ = out.flag = flag;
                    return out;
                }
                if (t <= last_) {
                    // A step too short to move t: CVODE goes on, but a run of
                    // them is a solver that cannot advance.
                    if (++stalled > MAX_STALLED) {
                        finish(Status::FAILED, t);
                        failure_ = out.flag = STALLED;
                        return out;
                    }
                    continue;
                }
                b = tn_ = t;
            }
            stalled = 0;
            const double* z_end = z_step;
            if (b > t_end) {
                // The step goes past the end of the advance: its panel ends
                // there, and the next advance goes on from inside it.
                b = t_end;
                if (!at(t_end, h_.end)) return finish(Status::FAILED, b);
                z_end = past;
            }
            const double middle = last_ + 0.5 * (b - last_);
            if (!at(middle, h_.interpolated)) return finish(Status::FAILED, b);
            if (!node(middle, w) || !node(b, z_end)) return finish(Status::STOPPED, b);
            for (; k < samples && times[k] <= b; ++k) {
                const double* sample = z_end;
                if (times[k] != b) {
                    if (!at(times[k], h_.interpolated)) return finish(Status::FAILED, b);
                    sample = w;
                }
                if (!model.sample(k, sample)) return finish(Status::STOPPED, b);
            }
            last_ = b;
        }
        return finish(Status::DONE, last_);
    }

private:
    struct Counters {
        long steps = 0, jacobians = 0, setups = 0, rhs_calls = 0;
        long long fresh = 0, refactored = 0;
    };
    // CVODE's counters since the solver was made (a restart sets CVODE's own back to zero).
    Counters counters() const {
        Counters c = base_;
        long v = 0;
        if (h_.cvode) {
            if (CVodeGetNumSteps(h_.cvode, &v) == CV_SUCCESS) c.steps += v;
            if (CVodeGetNumJacEvals(h_.cvode, &v) == CV_SUCCESS) c.jacobians += v;
            if (CVodeGetNumLinSolvSetups(h_.cvode, &v) == CV_SUCCESS) c.setups += v;
            if (CVodeGetNumRhsEvals(h_.cvode, &v) == CV_SUCCESS) c.rhs_calls += v;
        }
        if (lu_) {
            c.fresh = lu_->fresh();
            c.refactored = lu_->refactored();
        }
        return c;
    }
    void add_counters() {
        const Counters c = counters();
        base_.steps = c.steps;
        base_.jacobians = c.jacobians;
        base_.setups = c.setups;
        base_.rhs_calls = c.rhs_calls;
    }
    bool fail(int flag) {
        failure_ = flag;
        ready_ = false;
        return false;
    }

    Model* model_ = nullptr;
    const Settings* s_ = nullptr;
    std::unique_ptr<sparse_lu::LU> lu_;
    detail::Run run_{};
    Outcome scratch_;            // what the callbacks count during an advance
    detail::Handles h_;
    Counters base_;
    double last_ = 0.0;          // how far the run has got
    double tn_ = 0.0;            // the end of CVODE's last step (past last_ where an advance ended inside it)
    bool ready_ = false;
    int failure_ = 0;
};

// A whole run from s.t0 to the last sample time.
inline Outcome integrate(Model& model, const Settings& s) {
    Solver solver;
    if (!solver.start(model, s)) {
        Outcome out;
        out.status = Status::FAILED;
        out.flag = solver.failure();
        out.t = s.t0;
        return out;
    }
    return solver.advance(s.times, s.samples);
}

}  // namespace loop
