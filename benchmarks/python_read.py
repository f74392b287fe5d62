#!/usr/bin/env python3
"""m.read(n) of the Python package, for read_cost_bench's comparison: the
module on DEVICE at 9600 baud, 1027.96 Hz, averaging 1 (the settings of the
program's run), the sign-on's calibration taken by a first reading, then n
readings in one call.

    python_read.py DEVICE COUNT            prints "READINGS SECONDS": the
                                           readings after the first and the
                                           time from the first to the last
    python_read.py --memory DEVICE COUNT   prints "TRACED NBYTES ITEMSIZE":
                                           per reading, the memory allocated
                                           while the array was filled, the
                                           array's bytes, and its dtype's size
"""
import sys
import tracemalloc

import kvtool36


def main():
    memory = sys.argv[1] == "--memory"
    device, count = sys.argv[-2], int(sys.argv[-1])
    with kvtool36.Module(device) as m:
        m.sample_rate = 1027
        m.averaging = 1
        m.read(1)
        if memory:
            tracemalloc.start()
            readings = m.read(count)
            _, peak = tracemalloc.get_traced_memory()
            tracemalloc.stop()
            print(peak / count, readings.nbytes / count, readings.dtype.itemsize)
            return
        readings = m.read(count)
    span = (readings["time"][-1] - readings["time"][0]).astype("int64") / 1e9
    print(count - 1, "%.6f" % span)


if __name__ == "__main__":
    main()
