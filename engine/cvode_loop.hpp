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

// Integrates the model from s.t0 to the last sample time. The steps do not
// depend on the times asked for (CVODE is given no stop time: its last step
// may go past the end, interpolated back), so neither do the states nor the
// nodes. Each step, from a to b, is one Simpson panel: nodes at its midpoint
// (from the interpolant) and its end.
inline Outcome integrate(Model& model, const Settings& s) {
    using namespace detail;
    Outcome out;
    const auto began = Clock::now();
    const long long n = s.n;
    sparse_lu::LU lu(n, s.indptr, s.indices, std::vector<long long>(s.order, s.order + n));
    Run run{&model, &s, &lu, &out};
    Handles h;
    auto failed = [&](int flag, double t) {
        out.status = Status::FAILED;
        out.flag = flag;
        out.t = t;
        return out;
    };
    out.t = s.t0;
    if (SUNContext_Create(SUN_COMM_NULL, &h.context) != SUN_SUCCESS) return failed(CV_MEM_FAIL, s.t0);
    // CVODE's failures come back as return flags; nothing is printed, not
    // even its warnings (a step too short to move t, a fact the run's
    // statistics and its failure tell better).
    SUNContext_ClearErrHandlers(h.context);
    SUNLogger logger = nullptr;
    if (SUNContext_GetLogger(h.context, &logger) == SUN_SUCCESS && logger) {
        SUNLogger_SetErrorFilename(logger, "");
        SUNLogger_SetWarningFilename(logger, "");
        SUNLogger_SetInfoFilename(logger, "");
        SUNLogger_SetDebugFilename(logger, "");
    }
    h.y = N_VNew_Serial(n, h.context);
    h.interpolated = N_VNew_Serial(n, h.context);
    h.end = N_VNew_Serial(n, h.context);
    h.tolerances = N_VNew_Serial(n, h.context);
    if (!h.y || !h.interpolated || !h.end || !h.tolerances) return failed(CV_MEM_FAIL, s.t0);
    std::memcpy(N_VGetArrayPointer(h.y), s.z0, sizeof(double) * static_cast<std::size_t>(n));
    std::memcpy(N_VGetArrayPointer(h.tolerances), s.atol, sizeof(double) * static_cast<std::size_t>(n));
    h.cvode = CVodeCreate(CV_BDF, h.context);
    if (!h.cvode) return failed(CV_MEM_FAIL, s.t0);
    const long long nnz = s.indptr[n];
    h.matrix = SUNSparseMatrix(n, n, nnz, CSC_MAT, h.context);
    h.solver = SUNLinSolNewEmpty(h.context);
    if (!h.matrix || !h.solver) return failed(CV_MEM_FAIL, s.t0);
    h.solver->content = &run;
    h.solver->ops->gettype = ls_type;
    h.solver->ops->getid = ls_id;
    h.solver->ops->initialize = ls_initialize;
    h.solver->ops->setup = ls_setup;
    h.solver->ops->solve = ls_solve;
    h.solver->ops->lastflag = ls_last_flag;
    h.solver->ops->free = ls_free;
    int flag = CVodeInit(h.cvode, rhs, s.t0, h.y);
    if (flag == CV_SUCCESS) flag = CVodeSVtolerances(h.cvode, s.rtol, h.tolerances);
    if (flag == CV_SUCCESS) flag = CVodeSetUserData(h.cvode, &run);
    if (flag == CV_SUCCESS) flag = CVodeSetLinearSolver(h.cvode, h.solver, h.matrix);
    if (flag == CV_SUCCESS) flag = CVodeSetJacFn(h.cvode, jacobian);
    if (flag == CV_SUCCESS) flag = CVodeSetMaxNumSteps(h.cvode, s.max_steps);
    if (flag == CV_SUCCESS) flag = CVodeSetInitStep(h.cvode, s.first_step);
    if (flag == CV_SUCCESS) flag = CVodeSetMaxHnilWarns(h.cvode, -1);
    if (flag != CV_SUCCESS) return failed(flag, s.t0);

    auto finish = [&](Status status, double t) {
        out.status = status;
        out.t = t;
        CVodeGetNumSteps(h.cvode, &out.steps);
        CVodeGetNumJacEvals(h.cvode, &out.jacobians);
        CVodeGetNumLinSolvSetups(h.cvode, &out.setups);
        CVodeGetNumRhsEvals(h.cvode, &out.rhs_calls);
        out.fresh = lu.fresh();
        out.refactored = lu.refactored();
        out.lu_entries = lu.nnz_lu();
        out.seconds.total = since(began);
        return out;
    };

    const double t_end = s.times[s.samples - 1];
    const double* z = N_VGetArrayPointer(h.y);
    const double* w = N_VGetArrayPointer(h.interpolated);
    const double* past = N_VGetArrayPointer(h.end);
    auto node = [&](double t, const double* state) {
        const auto at = Clock::now();
        const bool ok = model.node(t, state);
        out.seconds.nodes += since(at);
        return ok;
    };
    // The interpolant of the last step at t, into `into`.
    auto at = [&](double t, N_Vector into) { return CVodeGetDky(h.cvode, t, 0, into) == CV_SUCCESS; };
    if (!model.sample(0, s.z0) || !node(s.t0, s.z0)) return finish(Status::STOPPED, s.t0);
    long long k = 1;
    double last = s.t0;
    long stalled = 0;
    while (last < t_end) {
        if (!model.between_steps(last)) return finish(Status::STOPPED, last);
        double t = last;
        flag = CVode(h.cvode, t_end, h.y, &t, CV_ONE_STEP);
        if (flag < 0) {
            finish(run.model_failed ? Status::STOPPED : Status::FAILED, t);
            out.flag = flag;
            return out;
        }
        double b = t;
        if (b <= last) {
            // A step too short to move t: CVODE goes on, but a run of them
            // is a solver that cannot advance.
            if (++stalled > MAX_STALLED) {
                finish(Status::FAILED, t);
                out.flag = STALLED;
                return out;
            }
            continue;
        }
        stalled = 0;
        const double* z_end = z;
        if (b > t_end) {
            // The last step goes past the run's end: its panel ends there.
            b = t_end;
            if (!at(t_end, h.end)) return finish(Status::FAILED, b);
            z_end = past;
        }
        const double middle = last + 0.5 * (b - last);
        if (!at(middle, h.interpolated)) return finish(Status::FAILED, b);
        if (!node(middle, w) || !node(b, z_end)) return finish(Status::STOPPED, b);
        for (; k < s.samples && s.times[k] <= b; ++k) {
            const double* sample = z_end;
            if (s.times[k] != b) {
                if (!at(s.times[k], h.interpolated)) return finish(Status::FAILED, b);
                sample = w;
            }
            if (!model.sample(k, sample)) return finish(Status::STOPPED, b);
        }
        last = b;
    }
    return finish(Status::DONE, last);
}

}  // namespace loop
