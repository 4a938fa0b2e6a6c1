// The built-in influents evaluated natively: a constant stream, the diurnal
// dry-weather wave, the weather scenarios (dry weather with seeded
// fluctuations, rain, storms with a first flush), the seasonal scenario (the
// same dry weather over a year or more, with a yearly temperature and
// infiltration wave and seeded rain and storm events) and tables
// interpolated between their rows. Each is the same arithmetic, in the same order, as the
// Python influent it stands for (sludgekit.plant.influent), so both give
// the same bits; the Python side hands over the precomputed parts (the
// fluctuation cubics, the flushed loads).
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "runtime/stream.hpp"

namespace influent {

constexpr int N = sk::STREAM_LEN;
constexpr double PI = 3.141592653589793;

// Python's float `a % b` for b > 0: the result takes the sign of b.
inline double python_mod(double a, double b) {
    double m = std::fmod(a, b);
    if (m != 0.0) {
        if ((b < 0.0) != (m < 0.0)) m += b;
    } else {
        m = std::copysign(0.0, b);
    }
    return m;
}

// The diurnal influent's daily flow and load factors at time t (days):
// a daily flow wave with a sharpened peak, a weekend dip, and a load wave.
inline void diurnal_factors(double t, double& flow, double& load) {
    const double day = python_mod(t, 1.0);
    const double weekly = 1.0 - 0.04 * (1.0 - std::cos(2.0 * PI * (t - 2.5) / 7.0));
    flow = (1.0 + 0.25 * std::sin(2.0 * PI * (day - 0.30)) + 0.06 * std::sin(4.0 * PI * (day - 0.05))) * weekly;
    load = 1.0 + 0.30 * std::sin(2.0 * PI * (day - 0.36));
}

// 0 before start, a quintic smoothstep rise to 1, a plateau, a smooth fall.
struct Pulse {
    double start = 0.0, rise = 1.0, top = 0.0, end = 0.0, fall = 1.0;

    double operator()(double t) const {
        if (t <= start || t >= end) return 0.0;
        double u;
        if (t < start + rise)
            u = (t - start) / rise;
        else if (t <= top)
            return 1.0;
        else
            u = (end - t) / fall;
        return u * u * u * (10.0 + u * (-15.0 + 6.0 * u));
    }
};

struct Source {
    enum Kind { CONSTANT, DIURNAL, WEATHER, SEASONAL, TABLE_LINEAR, TABLE_PREVIOUS };
    Kind kind = CONSTANT;

    // CONSTANT: the stream. DIURNAL: the average stream and which of its
    // components follow the daily load (1) or stay (0).
    double base[N] = {};
    double daily[N] = {};

    // WEATHER: the daily-load part and the rest of the stream, the average
    // flow, the fluctuation cubics (8 coefficients per interval: flow's and
    // load's interleaved by power), rain or storm pulses with their extra
    // flow, and the first flush (its pulse and peak loads of S_I ... TSS).
    double loads[N] = {}, rest[N] = {};
    double flow0 = 0.0;
    std::vector<double> cubics;
    int intervals = 0;
    double period = 1.0, scale = 1.0;
    std::vector<Pulse> rains;
    double extra_flow = 0.0;
    bool has_flush = false;
    Pulse flush;
    double flushed[sk::TSS + 1] = {};
    double cooling = 0.0;

    // SEASONAL: the weather's dry weather (loads ... scale), cooling and
    // flushed loads, with a yearly temperature wave (its mean, amplitude and
    // coldest day; omega = 2 pi / year), a yearly infiltration flow
    // (infiltration (1 + cos(omega (t - wettest))) m3/d) and events in time
    // order: each a rain water pulse with its peak flow, and a first flush
    // (its pulse, and its share of the full flushed loads; 0: none).
    double temp_mean = 0.0, temp_amplitude = 0.0, coldest = 0.0, omega = 0.0;
    double infiltration = 0.0, wettest = 0.0;
    std::vector<double> starts, peaks, shares;
    std::vector<Pulse> events, flushes;

    // TABLE: row times and rows.
    std::vector<double> times, rows;

    void operator()(double t, double* s) const {
        switch (kind) {
            case CONSTANT:
                for (int k = 0; k < N; ++k) s[k] = base[k];
                return;
            case DIURNAL: {
                double flow, load;
                diurnal_factors(t, flow, load);
                for (int k = 0; k < N; ++k) s[k] = daily[k] != 0.0 ? base[k] * load : base[k];
                s[sk::Q] = base[sk::Q] * flow;
                return;
            }
            case WEATHER:
                weather(t, s);
                return;
            case SEASONAL:
                seasonal(t, s);
                return;
            case TABLE_LINEAR:
            case TABLE_PREVIOUS:
                table(t, s);
                return;
        }
    }

private:
    void fluctuations(double t, double& f, double& g) const {
        const double x = python_mod(t, period) * scale;
        // x lies in [0, intervals] (at intervals: t just below a whole
        // period, rounded up); k stays in the table whatever x is (NaN at
        // a NaN time), and is only converted where it fits.
        const long k = x >= 1.0 ? (x < intervals ? static_cast<long>(x) : intervals - 1) : 0;
        const double u = x - static_cast<double>(k);
        const double* c = cubics.data() + 8 * k;
        f = c[0] + u * (c[2] + u * (c[4] + u * c[6]));
        g = c[1] + u * (c[3] + u * (c[5] + u * c[7]));
    }

    // The weather scenarios' dry weather: the diurnal waves times the fluctuations.
    void dry_weather(double t, double* s) const {
        double flow, load, f, g;
        diurnal_factors(t, flow, load);
        fluctuations(t, f, g);
        const double lg = load * g;
        for (int k = 0; k < N; ++k) s[k] = loads[k] * lg + rest[k];
        s[sk::Q] = flow0 * (flow * f);
    }

    void weather(double t, double* s) const {
        dry_weather(t, s);
        for (const Pulse& pulse : rains) {
            const double r = pulse(t);
            if (r != 0.0) {
                const double fl = has_flush ? flush(t) : 0.0;
                add_rain(s, extra_flow * r, fl);
                return;
            }
        }
    }

    // Rain water (extra m3/d) mixed into s, with the flushed loads times fl.
    void add_rain(double* s, double extra, double fl) const {
        const double q = s[sk::Q];
        const double total = q + extra;
        if (fl == 0.0) {
            const double dilution = q / total;
            for (int k = 0; k <= sk::TSS; ++k) s[k] *= dilution;
        } else {
            for (int k = 0; k <= sk::TSS; ++k) s[k] = (s[k] * q + flushed[k] * fl) / total;
        }
        s[sk::TEMP] -= cooling * extra / total;
        s[sk::Q] = total;
    }

    void seasonal(double t, double* s) const {
        dry_weather(t, s);
        s[sk::TEMP] = temp_mean - temp_amplitude * std::cos(omega * (t - coldest));
        const double soak = infiltration * (1.0 + std::cos(omega * (t - wettest)));
        double rain = 0.0, ff = 0.0;
        // The last event that starts at or before t (Python's bisect_right, less one).
        const auto k = std::upper_bound(starts.begin(), starts.end(), t) - starts.begin() - 1;
        if (k >= 0) {
            const auto e = static_cast<std::size_t>(k);
            const double r = events[e](t);
            if (r != 0.0) {
                rain = peaks[e] * r;
                if (shares[e] != 0.0) ff = shares[e] * flushes[e](t);
            }
        }
        // Infiltration and rain water dilute S_I ... TSS (the flush adds its
        // loads); rain water alone is colder.
        const double q = s[sk::Q];
        const double total = q + (soak + rain);
        if (ff == 0.0) {
            const double dilution = q / total;
            for (int j = 0; j <= sk::TSS; ++j) s[j] *= dilution;
        } else {
            for (int j = 0; j <= sk::TSS; ++j) s[j] = (s[j] * q + flushed[j] * ff) / total;
        }
        s[sk::TEMP] -= cooling * rain / total;
        s[sk::Q] = total;
    }

    void table(double t, double* s) const {
        const long m = static_cast<long>(times.size());
        // The last row at or before t (numpy's searchsorted, side right, less one).
        long k;
        if (std::isnan(t)) {
            k = m - 1;
        } else {
            long lo = 0, hi = m;
            while (lo < hi) {
                const long mid = (lo + hi) / 2;
                if (times[mid] <= t)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            k = lo - 1;
        }
        const double* row;
        if (kind == TABLE_PREVIOUS || k < 0 || k >= m - 1) {
            row = rows.data() + N * (k > 0 ? (k < m ? k : m - 1) : 0);
            for (int j = 0; j < N; ++j) s[j] = row[j];
            return;
        }
        const double w = (t - times[k]) / (times[k + 1] - times[k]);
        const double* a = rows.data() + N * k;
        const double* b = a + N;
        for (int j = 0; j < N; ++j) s[j] = a[j] + w * (b[j] - a[j]);
    }
};

}  // namespace influent
