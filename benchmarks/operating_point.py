"""The plant's operating point at which the benchmarks call every block.

The first anoxic reactor of a plant at steady state, at 15 degrees Celsius;
the settler it feeds, every component thinned towards the top and thickened
towards the bottom (0.01 to 2 times); the return-sludge lag; the streams
that the mixers join and dose. No native helper is needed to import it.
"""

import numpy as np

# Kinetic parameters at 15 degrees Celsius.
PAR1 = np.array([4.0, 10.0, 0.2, 0.5, 0.3, 0.5, 1.0, 0.4, 0.05, 0.8, 0.05, 3.0, 0.1, 0.8,
                 0.67, 0.24, 0.08, 0.08, 0.06, 0.75, 0.75, 0.75, 0.75, 0.75, 0.4, 0.4])


def reactor_state():
    return np.array([30.0, 2.8, 1149.0, 82.1, 2552.0, 148.0, 449.0, 0.0043, 5.37, 7.92, 1.22,
                     5.28, 4.93, 3285.0, 92230.0, 15.0, 0.0, 0.0, 0.0, 0.0, 0.0])


def settler_state():
    x = np.empty(200)
    for slot, value in enumerate(reactor_state()[[*range(14), *range(15, 21)]]):
        x[10 * slot: 10 * slot + 10] = value * np.linspace(0.01, 2.0, 10)
    return x


class Inputs:
    """Realistic arguments of every block function, at a plant's operating point."""

    def __init__(self):
        self.x = reactor_state()
        self.u = np.r_[self.x, 240.0]                       # reactor inflow and KLa
        self.u42 = np.r_[self.x, self.x * 0.5]               # two streams to combine
        self.u42[14], self.u42[35] = 18446.0, 36892.0
        self.u22 = np.r_[self.x, 2.0]                        # stream and carbon flow
        self.xs = settler_state()
        self.us = np.r_[self.x, 18446.0, 385.0]              # feed, recycle and waste flows
        self.us[14] = 36892.0
        self.settling = np.array([250.0, 474.0, 0.000576, 0.00286, 0.00228, 3000.0])
        self.dim = np.array([1500.0, 4.0])
        self.layer = np.array([5.0, 10.0])
        self.lag_x = self.x * 18446.0                        # a lag holds loads
        self.lag_x[14], self.lag_x[15] = 18446.0, 15.0
        self.lag_u = self.x.copy()
        self.lag_u[14] = 18446.0

    def clarifier_rhs(self, settler):
        return (self.xs, self.us, self.settling, self.dim, self.layer, PAR1, 0.0, 1.0, settler)
