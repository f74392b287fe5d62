import pytest

import kvtool36


@pytest.fixture
def module():
    """A module signed on to the emulator, without noise, let go afterwards."""
    m = kvtool36.simulate(noise=0.0)
    yield m
    m.close()
