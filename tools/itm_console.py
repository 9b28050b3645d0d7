#!/usr/bin/env python3
"""Prints the bytes of ITM stimulus port 0 from a raw SWO capture.

OpenOCD writes the SWO stream as it comes: ITM packets, each a header byte
and its payload (RM0008 / ARMv7-M ITM protocol). Port 0 carries the clock's
console. With --follow it keeps reading a growing file or a FIFO.

    tools/itm_console.py itm.bin [--follow]
"""
import argparse
import sys
import time


def packets(stream, follow):
    """Yields (port, payload bytes) of the software-source packets."""
    def byte():
        while True:
            b = stream.read(1)
            if b:
                return b[0]
            if not follow:
                return None
            time.sleep(0.05)

    while True:
        header = byte()
        if header is None:
            return
        size = header & 3
        if header == 0 or header == 0x70:
            continue  # synchronisation, overflow
        if size == 0:
            # A protocol packet (timestamps, extensions): continuation bytes.
            if header & 0x80:
                while True:
                    b = byte()
                    if b is None or not b & 0x80:
                        break
            continue
        payload = bytearray()
        for _ in range({1: 1, 2: 2, 3: 4}[size]):
            b = byte()
            if b is None:
                return
            payload.append(b)
        if header & 4:
            continue  # hardware source (DWT)
        yield header >> 3, bytes(payload)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("capture")
    parser.add_argument("--follow", action="store_true", help="keep reading as the capture grows")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    try:
        stream = open(args.capture, "rb")
    except OSError as e:
        print(f"itm_console: {args.capture}: {e.strerror}", file=sys.stderr)
        return 2
    with stream:
        for port, payload in packets(stream, args.follow):
            if port == args.port:
                sys.stdout.buffer.write(payload.replace(b"\0", b""))
                sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
