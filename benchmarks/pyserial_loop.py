#!/usr/bin/env python3
"""A plain pyserial loop against the module emulator, for live_cost_bench's
comparison: the same sign-on and request / four-byte reply exchanges as the
benchmark's plain C++ loop, with nothing else around them.

    pyserial_loop.py DEVICE BAUD_INDEX RATE_CODE CONVERSIONS

Prints "CONVERSIONS WALL_SECONDS CPU_SECONDS" for the conversions alone.
"""
import sys
import time

import serial

BAUD_RATES = [9600, 4800, 2400, 1200, 600, 300]


def frame(first, second):
    return bytes([first, second, (first + second) & 0xFF])


def exchange(port, request, answer_count, what):
    port.write(request)
    answer = port.read(answer_count)
    if len(answer) != answer_count:
        sys.exit(f"pyserial loop: {what}: no answer")
    return answer


def main():
    device, baud_index, rate_code, count = sys.argv[1], *map(int, sys.argv[2:5])
    port = serial.Serial(device, 300, timeout=2.0)
    port.reset_input_buffer()
    for _ in range(10):
        port.write(b"\x00")
        port.timeout = 0.4
        if port.read(1) == b"\x03":
            break
    else:
        sys.exit("pyserial loop: the module does not answer the reset byte")
    port.timeout = 2.0
    if exchange(port, bytes([136, baud_index]), 1, "baud echo") != bytes([baud_index]):
        sys.exit("pyserial loop: baud index not echoed")
    port.baudrate = BAUD_RATES[baud_index]
    port.reset_input_buffer()
    mode2 = 128 | ((rate_code >> 8) & 7)  # 24-bit words, bipolar
    request = b"\x00" + frame(0, mode2) + frame(rate_code & 0xFF, mode2) + frame(0, 2) + frame(0, 1)
    if exchange(port, request, 3, "mode registers") != bytes([0, mode2, rate_code & 0xFF]):
        sys.exit("pyserial loop: mode registers wrong")

    conversion = frame(129, 0)
    wall, cpu = time.monotonic(), time.process_time()
    for _ in range(count):
        answer = exchange(port, conversion, 4, "conversion")
        if answer[0] != 129:
            sys.exit("pyserial loop: conversion token not echoed")
    print(count, time.monotonic() - wall, time.process_time() - cpu)


if __name__ == "__main__":
    main()
