"""Grid.flexgc benchmark: 5,000 nets on a 400x400x4 grid (halo 1, prl_halo 2,
prl_len 4), without a region and with a 40x40 region, and the region call
again with the design doubled outside the region. Times include the
conversion of arguments and results and the freeing of the previous result.
The digest column (of the result's values, not of object identities) lets two
builds be checked for identical output.

    PYTHONPATH=<build dir> python bench/bench_flexgc.py
"""

import hashlib
import marshal
import random
import time

import quorl_vozovid

NX, NY, NZ = 400, 400, 4
VERTICAL = [False, True, False, True]
HALO, PRL_HALO, PRL_LEN = 1, 2, 4


def make_design(nets, x_lo, x_hi, seed):
    """Nets of three to five straight segments along each layer's preferred
    direction, joined by vias, starting in x range [x_lo, x_hi)."""
    rng = random.Random(seed)
    out = []
    for n in range(nets):
        x, y, z = rng.randrange(x_lo, x_hi), rng.randrange(NY), rng.randrange(NZ)
        cells, via = [(x, y, z)], []
        for _ in range(rng.randint(3, 5)):
            step = rng.choice((1, -1))
            for _ in range(rng.randint(4, 16)):
                nx_, ny_ = (x, y + step) if VERTICAL[z] else (x + step, y)
                if not (x_lo <= nx_ < x_hi and 0 <= ny_ < NY):
                    break
                x, y = nx_, ny_
                cells.append((x, y, z))
            up = z + 1 if z + 1 < NZ else z - 1
            via += [(x, y, z), (x, y, up)]
            z = up
            cells.append((x, y, z))
        out.append((seed * 1_000_000 + n, cells, via))
    return out


def per_call(f):
    reps = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(reps):
            result = f()
        s = time.perf_counter() - t0
        if s > 0.5:
            return s / reps, result
        reps *= 2


def main():
    design = make_design(5000, 0, NX, 1)
    doubled = design + make_design(5000, NX, 2 * NX, 2)
    region = (140, 140, 179, 179)
    rows = []
    for name, nets, nx, reg in (
        ("5000 nets, no region", design, NX, None),
        ("5000 nets, 40x40 region", design, NX, region),
        ("doubled design, 40x40 region", doubled, 2 * NX, region),
    ):
        grid = quorl_vozovid.Grid(nx, NY, NZ, [], [], [], [])
        cells = sum(len(c) for _, c, _ in nets)
        s, markers = per_call(lambda: grid.flexgc(nets, HALO, HALO, reg, PRL_HALO, PRL_LEN, VERTICAL))
        # Version 2 writes every object in full, so shared ints do not
        # change the digest.
        digest = hashlib.sha256(marshal.dumps(markers, 2)).hexdigest()[:12]
        rows.append((name, s * 1e3, cells / s / 1e6, len(markers), digest))
    print(f"{'case':32} {'ms/call':>10} {'Mcells/s':>10} {'markers':>9} {'digest':>12}")
    for name, ms, rate, n, digest in rows:
        print(f"{name:32} {ms:10.2f} {rate:10.2f} {n:9} {digest:>12}")


if __name__ == "__main__":
    main()
