#!/usr/bin/env python3
"""A pseudo-terminal that sends back every byte it receives.

Prints the path of its terminal end on the first line, then echoes until
SIGTERM or until its standard input ends. It keeps a descriptor of the
terminal end open itself, so that a client closing and reopening the port
is no hang-up. The peer of the COM-port tests under Wine."""
import os
import select
import signal
import sys
import tty


def main():
    master, slave = os.openpty()
    tty.setraw(slave)
    print(os.ttyname(slave), flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    watch = [master, sys.stdin.fileno()]
    while True:
        ready, _, _ = select.select(watch, [], [])
        if sys.stdin.fileno() in ready and not os.read(sys.stdin.fileno(), 4096):
            return
        if master in ready:
            data = os.read(master, 4096)
            while data:
                data = data[os.write(master, data):]


if __name__ == "__main__":
    main()
