// Combiner: two liquid streams joined into one. Flows add; every other
// element is the flow-weighted mean of the two streams.
#pragma once

#include "runtime/stream.hpp"

// y: 21 elements, the mixed stream. u: 42 elements, stream A then stream B.
inline void combiner_kernel(double* y, const double* u) {
    const double* a = u;
    const double* b = u + sk::STREAM_LEN;
    const double qa = a[sk::Q];
    const double qb = b[sk::Q];
    // With no positive flow there is no stream to mix (NaN flows count as
    // not positive): the result is an empty stream.
    if (!(qa > 0.0) && !(qb > 0.0)) {
        for (int k = 0; k < sk::STREAM_LEN; ++k) y[k] = 0.0;
        return;
    }
    for (int k = 0; k < sk::STREAM_LEN; ++k) {
        if (k == sk::Q) continue;
        y[k] = (qa * a[k] + qb * b[k]) / (qa + qb);
    }
    y[sk::Q] = qa + qb;
}

// Which outputs read which inputs: y (21) by u (42).
inline void combiner_reads(sk::Reads reads) {
    for (int k = 0; k < sk::STREAM_LEN; ++k) {
        reads(k, sk::Q);
        reads(k, sk::STREAM_LEN + sk::Q);
        reads(k, k);
        reads(k, sk::STREAM_LEN + k);
    }
}
