#!/usr/bin/env python3
"""bcrypt (cost 10) verifications per second on N processes for S seconds, through the same
system library (libcrypt) the server uses.  Usage: bcrypt_rate.py N S"""
import crypt
import multiprocessing
import sys
import time
import warnings

warnings.simplefilter("ignore", DeprecationWarning)


def count(seconds, hashed):
    n, until = 0, time.monotonic() + seconds
    while time.monotonic() < until:
        crypt.crypt("password123", hashed)
        n += 1
    return n


if __name__ == "__main__":
    workers, seconds = int(sys.argv[1]), float(sys.argv[2])
    hashed = crypt.crypt("password123", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))
    with multiprocessing.Pool(workers) as pool:
        total = sum(pool.starmap(count, [(seconds, hashed)] * workers))
    print("%.0f" % (total / seconds))
