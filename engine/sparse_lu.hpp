// A sparse direct LU factorisation for matrices whose sparsity pattern is
// fixed for a whole run, as the Newton matrix M = I - gamma*J of an implicit
// integrator is: one symbolic pass (a fresh factorisation) fixes the pivot
// sequence and the patterns of L and U, and later factorisations of new
// values on that pattern only redo the arithmetic.
//
// The factorisation is of the row-scaled matrix R A Q = P^T L U: R divides
// each row by its largest magnitude, Q is a fill-reducing column order
// (fill_order), P the row pivots chosen by threshold partial pivoting, L unit
// lower triangular, U upper triangular.
//
// Fresh factorisation: left-looking, one column at a time. For column k the
// nonzero pattern of the solve L x = a_k is the set of rows reachable from
// the pattern of a_k in the graph of the columns of L found so far (an edge
// j -> i for each entry L(i, pinv(j))); a depth-first search gives it in
// topological order, and the sparse triangular solve runs over exactly those
// rows. That keeps the work proportional to the arithmetic done.
//
// Plain C++17, header-only, no Python. Deterministic: every loop runs in a
// fixed order, so the same input gives the same bits, and a refactorisation
// repeats the arithmetic of the fresh factorisation in the same order (a
// refactorisation of values V gives the bits a fresh factorisation of V
// gives, when it keeps the same pivots). Not thread-safe: factor() and
// solve() use work arrays of the object.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

namespace sparse_lu {

// Threshold partial pivoting: the diagonal entry is taken as the pivot when
// its magnitude is at least this fraction of the column's largest candidate,
// so every multiplier in L is at most 1 / PIVOT_THRESHOLD = 10 in magnitude.
constexpr double PIVOT_THRESHOLD = 0.1;

// A refactorisation keeps a pivot while its magnitude is at least this
// fraction of its column's largest candidate (see LU::factor): multipliers
// up to 1000, in exchange for far fewer pivot searches as values drift.
constexpr double REFACTOR_THRESHOLD = 1e-3;

// A fill-reducing column order for the square pattern A (CSC, rows sorted
// within a column): minimum degree on the graph of A + A^T (self loops
// ignored), by explicit elimination: the node of least degree is eliminated
// (ties to the lowest index) and its neighbours become a clique.
// order[k] is the column eliminated k-th.
inline std::vector<long long> fill_order(long long n, const long long* indptr, const long long* indices) {
    const std::size_t N = static_cast<std::size_t>(n);
    std::vector<std::vector<long long>> adj(N);
    for (long long j = 0; j < n; ++j) {
        for (long long p = indptr[j]; p < indptr[j + 1]; ++p) {
            const long long i = indices[p];
            if (i == j) continue;
            adj[static_cast<std::size_t>(i)].push_back(j);
            adj[static_cast<std::size_t>(j)].push_back(i);
        }
    }
    for (auto& a : adj) {
        std::sort(a.begin(), a.end());
        a.erase(std::unique(a.begin(), a.end()), a.end());
    }
    std::vector<char> gone(N, 0);
    std::vector<long long> order;
    order.reserve(N);
    std::vector<long long> merged;
    for (long long k = 0; k < n; ++k) {
        long long p = -1;
        std::size_t least = 0;
        for (long long v = 0; v < n; ++v) {
            const std::size_t d = adj[static_cast<std::size_t>(v)].size();
            if (!gone[static_cast<std::size_t>(v)] && (p < 0 || d < least)) {
                p = v;
                least = d;
            }
        }
        gone[static_cast<std::size_t>(p)] = 1;
        order.push_back(p);
        // Eliminating p joins its neighbours pairwise: each neighbour q's list
        // becomes (adj[q] | adj[p]) minus p and q, merged in sorted order.
        const std::vector<long long>& nb = adj[static_cast<std::size_t>(p)];
        for (long long q : nb) {
            std::vector<long long>& aq = adj[static_cast<std::size_t>(q)];
            merged.clear();
            std::size_t a = 0, b = 0;
            while (a < aq.size() || b < nb.size()) {
                long long v;
                if (b == nb.size() || (a < aq.size() && aq[a] < nb[b])) {
                    v = aq[a++];
                } else if (a == aq.size() || nb[b] < aq[a]) {
                    v = nb[b++];
                } else {
                    v = aq[a++];
                    ++b;
                }
                if (v != p && v != q) merged.push_back(v);
            }
            aq.swap(merged);
        }
        std::vector<long long>().swap(adj[static_cast<std::size_t>(p)]);
    }
    return order;
}

class LU {
public:
    // The pattern (copied) is fixed for the object's life; `order` a
    // permutation of 0..n-1 (fill_order's). Throws std::invalid_argument
    // when it is not one.
    LU(long long n, const long long* indptr, const long long* indices, std::vector<long long> order)
        : n_(n),
          colptr_(indptr, indptr + n + 1),
          rowind_(indices, indices + indptr[n]),
          order_(std::move(order)) {
        const std::size_t N = static_cast<std::size_t>(n);
        if (n < 0 || order_.size() != N) throw std::invalid_argument("the column order must hold n columns");
        std::vector<char> seen(N, 0);
        for (long long c : order_) {
            if (c < 0 || c >= n || seen[static_cast<std::size_t>(c)])
                throw std::invalid_argument("the column order must be a permutation of 0..n-1");
            seen[static_cast<std::size_t>(c)] = 1;
        }
        Lp_.assign(N + 1, 0);
        Up_.assign(N + 1, 0);
        Ud_.assign(N, 0.0);
        prow_.assign(N, 0);
        pinv_.assign(N, -1);
        rmax_.assign(N, 0.0);
        x_.assign(N, 0.0);
        work_.assign(N, 0.0);
        mark_.assign(N, -1);
        stack_.assign(N, 0);
        pos_.assign(N, 0);
        reach_.assign(N, 0);
        const std::size_t guess = 2 * rowind_.size() + N;
        Li_.reserve(guess);
        Ls_.reserve(guess);
        Lx_.reserve(guess);
        Ui_.reserve(guess);
        Ux_.reserve(guess);
    }

    // Factorise the matrix whose values (nnz of them, in the pattern's CSC
    // order) are `values`. The first call, and any call after one that
    // returned false, is a fresh factorisation (pivot search, patterns).
    // Later calls refactorise on the kept pivot sequence while every pivot
    // stays sound: finite, nonzero and at least REFACTOR_THRESHOLD (1e-3)
    // times the largest candidate of its column, so every multiplier in L
    // stays below 1000 in magnitude and element growth stays bounded. The gap
    // between this and PIVOT_THRESHOLD (0.1, the choice of a fresh pivot) is
    // deliberate: a diagonal pivot taken near the edge of 0.1 would otherwise
    // force a new pivot search at the next small change of the values (of
    // gamma, in I - gamma*J). When a pivot fails the test the call starts a
    // fresh factorisation at once. Returns false when the matrix is singular
    // to working precision: a column with no nonzero candidate, an all-zero
    // row, or a non-finite value (given, or met on the way).
    bool factor(const double* values) {
        values_ = values;
        if (!scale()) {
            have_ = false;
            return false;
        }
        if (have_) {
            if (refactor()) {
                ++refactored_;
                return true;
            }
            std::fill(x_.begin(), x_.end(), 0.0);
        }
        ++fresh_;
        have_ = factor_fresh();
        if (!have_) std::fill(x_.begin(), x_.end(), 0.0);
        return have_;
    }

    // b <- A^{-1} b, in place, with the last successful factorisation.
    void solve(double* b) {
        const long long n = n_;
        double* w = work_.data();
        for (long long k = 0; k < n; ++k) {
            const long long i = prow_[k];
            w[k] = b[i] / rmax_[i];
        }
        for (long long k = 0; k < n; ++k) {
            const double z = w[k];
            for (long long r = Lp_[k]; r < Lp_[k + 1]; ++r) w[Ls_[r]] -= Lx_[r] * z;
        }
        for (long long k = n - 1; k >= 0; --k) {
            const double z = w[k] / Ud_[k];
            w[k] = z;
            for (long long q = Up_[k]; q < Up_[k + 1]; ++q) w[Ui_[q]] -= Ux_[q] * z;
        }
        for (long long k = 0; k < n; ++k) b[order_[k]] = w[k];
    }

    long long fresh() const { return fresh_; }
    long long refactored() const { return refactored_; }
    long long n() const { return n_; }
    // Entries of L below the diagonal plus entries of U with its diagonal:
    // n(n+1)/2 + n(n-1)/2 = n^2 for a full factorisation.
    long long nnz_lu() const { return have_ ? Lp_[n_] + Up_[n_] + n_ : 0; }

private:
    // Each row's largest magnitude, for the row scaling; false for a
    // non-finite value or an all-zero row.
    bool scale() {
        std::fill(rmax_.begin(), rmax_.end(), 0.0);
        const long long nnz = colptr_[n_];
        for (long long p = 0; p < nnz; ++p) {
            const double v = values_[p];
            if (!std::isfinite(v)) return false;
            const double a = std::fabs(v);
            double& m = rmax_[rowind_[p]];
            if (a > m) m = a;
        }
        for (long long i = 0; i < n_; ++i)
            if (!(rmax_[i] > 0.0)) return false;
        return true;
    }

    // The depth-first search from row `start` in the graph of L: rows are
    // appended to reach_[top..n) in reverse post-order, a topological order
    // (a row comes before every row its column of L updates).
    void dfs(long long start, long long k, long long& top) {
        long long head = 0;
        stack_[0] = start;
        mark_[start] = k;
        pos_[start] = pinv_[start] >= 0 ? Lp_[pinv_[start]] : 0;
        while (head >= 0) {
            const long long j = stack_[head];
            const long long kk = pinv_[j];
            bool deeper = false;
            if (kk >= 0) {
                const long long end = Lp_[kk + 1];
                while (pos_[j] < end) {
                    const long long i = Li_[pos_[j]++];
                    if (mark_[i] == k) continue;
                    mark_[i] = k;
                    pos_[i] = pinv_[i] >= 0 ? Lp_[pinv_[i]] : 0;
                    stack_[++head] = i;
                    deeper = true;
                    break;
                }
            }
            if (!deeper) {
                --head;
                reach_[--top] = j;
            }
        }
    }

    // The symbolic and numeric factorisation, choosing pivots. x_ is zero on
    // entry and, on success, on exit.
    bool factor_fresh() {
        const long long n = n_;
        Li_.clear();
        Ls_.clear();
        Lx_.clear();
        Ui_.clear();
        Ux_.clear();
        std::fill(pinv_.begin(), pinv_.end(), -1);
        std::fill(mark_.begin(), mark_.end(), -1);
        for (long long k = 0; k < n; ++k) {
            const long long c = order_[k];
            long long top = n;
            for (long long p = colptr_[c]; p < colptr_[c + 1]; ++p)
                if (mark_[rowind_[p]] != k) dfs(rowind_[p], k, top);
            for (long long p = colptr_[c]; p < colptr_[c + 1]; ++p) {
                const long long i = rowind_[p];
                x_[i] = values_[p] / rmax_[i];
            }
            // x <- L \ x over the reach, in topological order.
            for (long long t = top; t < n; ++t) {
                const long long j = reach_[t];
                const long long kk = pinv_[j];
                if (kk < 0) continue;
                const double u = x_[j];
                if (!std::isfinite(u)) return false;
                for (long long r = Lp_[kk]; r < Lp_[kk + 1]; ++r) x_[Li_[r]] -= Lx_[r] * u;
            }
            // The largest candidate (ties to the lowest row); the diagonal
            // when it is within the threshold of it.
            double big = 0.0;
            long long row = -1;
            for (long long t = top; t < n; ++t) {
                const long long j = reach_[t];
                if (pinv_[j] >= 0) continue;
                const double a = std::fabs(x_[j]);
                if (!std::isfinite(a)) return false;
                if (a > big || (a == big && a > 0.0 && j < row)) {
                    big = a;
                    row = j;
                }
            }
            if (!(big > 0.0)) return false;
            if (pinv_[c] < 0 && mark_[c] == k && std::fabs(x_[c]) >= PIVOT_THRESHOLD * big) row = c;
            const double pivot = x_[row];
            pinv_[row] = k;
            prow_[k] = row;
            Ud_[k] = pivot;
            x_[row] = 0.0;
            for (long long t = top; t < n; ++t) {
                const long long j = reach_[t];
                if (j == row) continue;
                const long long kk = pinv_[j];
                if (kk >= 0) {
                    Ui_.push_back(kk);
                    Ux_.push_back(x_[j]);
                } else {
                    Li_.push_back(j);
                    Lx_.push_back(x_[j] / pivot);
                }
                x_[j] = 0.0;
            }
            Lp_[k + 1] = static_cast<long long>(Li_.size());
            Up_[k + 1] = static_cast<long long>(Ui_.size());
        }
        // Rows of L by pivot step, for the refactorisation and the solve.
        Ls_.resize(Li_.size());
        for (std::size_t r = 0; r < Li_.size(); ++r) Ls_[r] = pinv_[Li_[r]];
        return true;
    }

    // The arithmetic of factor_fresh on the stored pivot sequence and
    // patterns, in the same order, indexed by pivot step. False (x_ left
    // dirty) when a pivot fails the threshold test or a value is not finite.
    bool refactor() {
        const long long n = n_;
        double* x = x_.data();
        for (long long k = 0; k < n; ++k) {
            const long long c = order_[k];
            for (long long p = colptr_[c]; p < colptr_[c + 1]; ++p) {
                const long long i = rowind_[p];
                x[pinv_[i]] = values_[p] / rmax_[i];
            }
            for (long long q = Up_[k]; q < Up_[k + 1]; ++q) {
                const long long kk = Ui_[q];
                const double u = x[kk];
                if (!std::isfinite(u)) return false;
                Ux_[q] = u;
                x[kk] = 0.0;
                for (long long r = Lp_[kk]; r < Lp_[kk + 1]; ++r) x[Ls_[r]] -= Lx_[r] * u;
            }
            const double pivot = x[k];
            double big = std::fabs(pivot);
            bool finite = std::isfinite(big);
            for (long long r = Lp_[k]; r < Lp_[k + 1]; ++r) {
                const double a = std::fabs(x[Ls_[r]]);
                finite = finite && std::isfinite(a);
                if (a > big) big = a;
            }
            if (!finite || !(std::fabs(pivot) > 0.0) || std::fabs(pivot) < REFACTOR_THRESHOLD * big) return false;
            Ud_[k] = pivot;
            x[k] = 0.0;
            for (long long r = Lp_[k]; r < Lp_[k + 1]; ++r) {
                const long long s = Ls_[r];
                Lx_[r] = x[s] / pivot;
                x[s] = 0.0;
            }
        }
        return true;
    }

    long long n_;
    std::vector<long long> colptr_, rowind_, order_;
    const double* values_ = nullptr;
    // L: strictly lower, by column (pivot step); rows as original rows (Li_)
    // and as pivot steps (Ls_). U: strictly upper, by column, rows as pivot
    // steps, in the order the updates were applied; Ud_ its diagonal.
    std::vector<long long> Lp_, Li_, Ls_, Up_, Ui_;
    std::vector<double> Lx_, Ux_, Ud_;
    std::vector<long long> prow_, pinv_;   // pivot row of each step, step of each row
    std::vector<double> rmax_;             // each row's largest magnitude
    std::vector<double> x_, work_;         // dense work, zero between columns
    std::vector<long long> mark_, stack_, pos_, reach_;
    bool have_ = false;
    long long fresh_ = 0, refactored_ = 0;
};

}  // namespace sparse_lu
