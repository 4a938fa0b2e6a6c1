"""Arguments for every block function at a plant's operating point.

Valid, realistic inputs (an aerated reactor, its settler, a return-sludge
lag) for tests that care about how calls behave rather than about the
biology: repeated calls, pickling, threads and processes.
"""

import numpy as np

from sludgekit import bioreactor, clarifier, combiner, dosingmixer, flowlag

# Kinetic parameters at 15 degrees Celsius.
PAR1 = np.array([4.0, 10.0, 0.2, 0.5, 0.3, 0.5, 1.0, 0.4, 0.05, 0.8, 0.05, 3.0, 0.1, 0.8,
                 0.67, 0.24, 0.08, 0.08, 0.06, 0.75, 0.75, 0.75, 0.75, 0.75, 0.4, 0.4])
# A reactor state (and stream) of an aerated reactor.
X = np.array([30.0, 2.8, 1149.0, 82.1, 2552.0, 148.0, 449.0, 0.0043, 5.37, 7.92, 1.22,
              5.28, 4.93, 3285.0, 92230.0, 15.0, 0.0, 0.0, 0.0, 0.0, 0.0])
U22 = np.r_[X, 240.0]                     # reactor inflow and KLa
U42 = np.r_[X, X * 0.5]                   # two streams to combine
U42[14], U42[35] = 18446.0, 36892.0
DOSE_U = np.r_[2.0, X]                    # carbon flow, then the stream
XS = np.empty(200)                        # settler state, thickening downwards
for _slot, _value in enumerate(X[[*range(14), *range(15, 21)]]):
    XS[10 * _slot: 10 * _slot + 10] = _value * np.linspace(0.01, 2.0, 10)
US = np.r_[X, 18446.0, 385.0]             # settler feed, recycle and waste flows
US[14] = 36892.0
SETTLING = np.array([250.0, 474.0, 0.000576, 0.00286, 0.00228, 3000.0])
DIM = np.array([1500.0, 4.0])
LAYER = np.array([5.0, 10.0])
LAG_X = X * 18446.0                       # a lag holds loads
LAG_X[14], LAG_X[15] = 18446.0, 15.0
LAG_U = X.copy()
LAG_U[14] = 18446.0
LAG_T, LAG_DT = 1e-4, 1e-5


def new_combiner():
    return combiner.Combiner()


def new_doser():
    return dosingmixer.DosingMixer(4e5)


def new_lag():
    return flowlag.FlowLag(LAG_X, PAR1, LAG_T)


def new_reactor():
    return bioreactor.Bioreactor(X, PAR1, 1333.0, 8.0, 1.0, 1.0, 1.0)


def new_settler():
    return clarifier.Clarifier(XS, SETTLING, DIM, LAYER, PAR1, 1.0, 1.0, 1.0)
