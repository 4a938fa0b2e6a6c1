"""The README's Python examples run as written."""

import os
import re

import numpy as np
import pytest

README = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")


def test_usage_examples_run():
    pytest.importorskip("scipy")
    with open(README, encoding="utf-8") as f:
        blocks = re.findall(r"```python\n(.*?)```", f.read(), re.S)
    assert blocks
    namespace = {}
    exec("\n".join(blocks), namespace)
    # The mixed stream carries both flows; the reactor stayed finite over a day.
    assert namespace["mixed"][14] == 36892.0
    assert namespace["sol"].status == 0
    assert np.isfinite(namespace["outlet"]).all()
