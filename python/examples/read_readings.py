"""Reads 200 readings of channel 2 from the built-in emulator (pass a serial
device, e.g. /dev/ttyUSB0, to use a real module), prints their mean and
spread, and plots them to readings.png where matplotlib is installed."""

import sys

import kvtool36

if len(sys.argv) > 1:
    module = kvtool36.Module(sys.argv[1])
else:
    module = kvtool36.simulate(sine=(2.0, 0.001))

with module as m:
    m.channel = 2
    m.sample_rate = 199
    readings = m.read(200)
    volts = readings["volts"]
    print(f"{len(readings)} readings of channel {m.channel} at {m.sample_rate} Hz: "
          f"mean {volts.mean():.6f} V, spread {volts.max() - volts.min():.6f} V")

try:
    import matplotlib.pyplot as plt
except ImportError:
    sys.exit(0)
plt.plot(readings["time"], volts)
plt.xlabel("time (UTC)")
plt.ylabel("volts")
plt.savefig("readings.png")
