// Dosing mixer: an external carbon source, carried by a dose flow, added to
// a stream. Flows add, the carbon goes to the readily biodegradable
// substrate S_S, every other concentration is diluted by the dose flow and
// the temperature passes through.
#pragma once

#include "runtime/stream.hpp"

// y: 21 elements. u: 22 elements, the dose flow u[0] then the stream
// u[1..21]. carbon: the carbon source concentration of the dose, g COD/m3.
inline void dosingmixer_kernel(double* y, const double* u, double carbon) {
    const double qd = u[0];
    const double* s = u + 1;
    const double qs = s[sk::Q];
    if (!(qd > 0.0) && !(qs > 0.0)) {
        for (int k = 0; k < sk::STREAM_LEN; ++k) y[k] = 0.0;
        return;
    }
    const double q = qs + qd;
    for (int k = 0; k < sk::STREAM_LEN; ++k) y[k] = (qs * s[k]) / q;
    y[sk::S_S] = (qs * s[sk::S_S] + qd * carbon) / q;
    y[sk::Q] = q;
    y[sk::TEMP] = s[sk::TEMP];
}

// Which outputs read which inputs: y (21) by u (22: the dose flow, then the stream).
inline void dosingmixer_reads(sk::Reads reads) {
    for (int k = 0; k < sk::STREAM_LEN; ++k) {
        reads(k, 0);
        reads(k, 1 + sk::Q);
        reads(k, 1 + k);
    }
    reads.clear(sk::TEMP);                // the temperature passes through
    reads(sk::TEMP, 1 + sk::TEMP);
}
