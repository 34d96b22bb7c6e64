#!/usr/bin/python3
"""Resource soak on the target: velko-host of the armhf build, under the
emulator, polls meter-sim (also under it) on a pseudo-terminal as fast as it
can (--interval 1, --json, the history on, keeping KEEP rows so that the
oldest is dropped at every save once warm) for ROUNDS rounds. Every STEP
rounds the resident memory (VmRSS) and the open descriptors of the
velko-host process are sampled (but at the last, when it closes down); a
least-squares line over the second half of the run, after the warm-up, must
rise by no more than MAX_RSS bytes and MAX_FDS descriptors a round. Leaking
the smallest allocation (16 bytes on 32-bit glibc) or one descriptor a round
fails by far (a deliberate malloc(1) a round measured 19 bytes a round);
the bounds leave room for the emulator's own memory, which grows in steps
as it translates code that a rare path runs for the first time.

The history commits every round (--commit-interval 0). Batched, the rows
wait in memory for their commit, and the resident memory is the high-water
mark of the largest batch so far (about 800 bytes a row on armhf: the rows,
the copy the commit writes, SQLite's pages): bounded, but it rises anew
whenever a commit is held up while rounds go on, so that on a busy machine
the second half's slope measured the stalls (1 s commits: 0.1 to 28 bytes
a round from run to run, each rise at a batch larger than any before).
The store's commit path is soaked all the same, one row a batch (in WAL
mode, without the spool).

The JSON lines go through a pipe of PIPE_BYTES, so that a reader held up
for a moment leaves the lines in the pipe rather than in velko-host's
output queue, whose high-water mark would count as velko-host's memory.

Under qemu-user the process is the emulator's, so both figures include its
own memory and descriptors, which stay flat once the code is translated.

ROUNDS: --rounds, else VELKO_TARGET_SOAK_ROUNDS, else 20000 (the test
command's short run); e.g. VELKO_TARGET_SOAK_ROUNDS=100000 for the long one.
Usage: target_soak.py --host VELKO_HOST --sim METER_SIM [--emulator CMD]
       [--rounds N] [--samples FILE]"""
import argparse
import fcntl
import os
import re
import selectors
import shlex
import subprocess
import sys
import tempfile
import time

ROUND = re.compile(rb'^\{"event":"round","data_id":\d+,"time":"[^"]*","round":(\d+),')
KEEP = 500           # rows kept in the history: deletions from round 501 on
PIPE_BYTES = 1 << 20  # velko-host's stdout: some hundred rounds' lines
MAX_RSS = 4.0        # bytes a round
MAX_FDS = 0.001      # descriptors a round
QUIET_LIMIT = 120.0  # seconds without a completed round: velko-host is stuck


def slope(points):
    """Least-squares slope of y over x."""
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    sxy = sum((x - mx) * (y - my) for x, y in points)
    return sxy / sxx


def sample(pid):
    """(VmRSS in bytes, open descriptors) of a process."""
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) * 1024
                break
        else:
            raise RuntimeError("no VmRSS in /proc/%d/status" % pid)
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


def widen_pipe(fd):
    """Makes the pipe hold PIPE_BYTES, or as much as the system allows."""
    try:
        with open("/proc/sys/fs/pipe-max-size", encoding="ascii") as f:
            size = min(PIPE_BYTES, int(f.read()))
        fcntl.fcntl(fd, getattr(fcntl, "F_SETPIPE_SZ", 1031), size)
    except OSError:
        pass  # the default size: only a reader held up longer shows


def start_sim(emulator, sim, work):
    """meter-sim on a new pseudo-terminal: the process and the terminal's path."""
    err = open(os.path.join(work, "sim.err"), "wb")
    proc = subprocess.Popen(emulator + [sim], stdout=subprocess.PIPE, stderr=err)
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    if not sel.select(timeout=30):
        proc.kill()
        raise RuntimeError("meter-sim printed no pseudo-terminal within 30 s")
    pty = proc.stdout.readline().decode().strip()
    if not pty.startswith("/dev/"):
        proc.kill()
        raise RuntimeError("meter-sim printed %r, not a terminal" % pty)
    return proc, pty


def soak(args, work):
    emulator = shlex.split(args.emulator)
    step = max(50, args.rounds // 400)
    sim, pty = start_sim(emulator, args.sim, work)
    host = None
    try:
        err = open(os.path.join(work, "host.err"), "wb")
        host = subprocess.Popen(
            emulator + [args.host, "--port", pty, "--json", "--interval", "1",
                        "--rounds", str(args.rounds), "--history", os.path.join(work, "h.db"),
                        "--keep", str(KEEP), "--commit-interval", "0",
                        "--driver-log", "/dev/null"],
            stdout=subprocess.PIPE, stderr=err)
        widen_pipe(host.stdout.fileno())
        sel = selectors.DefaultSelector()
        sel.register(host.stdout, selectors.EVENT_READ)
        samples = []
        last = 0
        start = time.monotonic()
        buffer = b""
        while True:
            if not sel.select(timeout=QUIET_LIMIT):
                raise RuntimeError("no round completed in %d s, after round %d" % (QUIET_LIMIT, last))
            chunk = os.read(host.stdout.fileno(), 1 << 16)
            if not chunk:
                break
            lines = (buffer + chunk).split(b"\n")
            buffer = lines.pop()
            for line in lines:
                m = ROUND.match(line)
                if not m:
                    continue
                last = int(m.group(1))
                # Not at the last round: velko-host is closing then.
                if last % step == 0 and last < args.rounds:
                    rss, fds = sample(host.pid)
                    samples.append((last, rss, fds))
        status = host.wait()
        seconds = time.monotonic() - start
    finally:
        if host is not None and host.poll() is None:
            host.kill()
            host.wait()
        sim.terminate()
        try:
            sim.wait(timeout=10)
        except subprocess.TimeoutExpired:
            sim.kill()
            sim.wait()
    if status != 0:
        tail = open(os.path.join(work, "host.err"), "rb").read()[-2000:].decode(errors="replace")
        raise RuntimeError("velko-host exited with status %d:\n%s" % (status, tail))
    if last != args.rounds:
        raise RuntimeError("velko-host stopped after round %d of %d" % (last, args.rounds))
    return samples, seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--emulator", default="qemu-arm -L /")
    parser.add_argument("--rounds", type=int,
                        default=int(os.environ.get("VELKO_TARGET_SOAK_ROUNDS", "20000")))
    parser.add_argument("--samples", help="write the samples (round, rss, fds) here")
    args = parser.parse_args()
    if args.rounds < 10000:
        # The warm-up alone takes some thousands of rounds.
        parser.error("--rounds: at least 10000, for a warm-up and a second half to fit")

    with tempfile.TemporaryDirectory() as work:
        samples, seconds = soak(args, work)
    if args.samples:
        with open(args.samples, "w", encoding="ascii") as out:
            for r, rss, fds in samples:
                out.write(f"{r} {rss} {fds}\n")
    half = [s for s in samples if s[0] > args.rounds // 2]
    rss_slope = slope([(r, rss) for r, rss, _ in half])
    fd_slope = slope([(r, fds) for r, _, fds in half])
    first, middle, end = samples[0], half[0], samples[-1]
    print(f"{args.rounds} rounds in {seconds:.0f} s ({args.rounds / seconds:.0f} a second), "
          f"{len(samples)} samples, fit over rounds {middle[0]}-{end[0]}")
    print(f"VmRSS: {first[1] // 1024} KiB at round {first[0]}, {middle[1] // 1024} KiB at "
          f"{middle[0]}, {end[1] // 1024} KiB at {end[0]}; slope {rss_slope:.3f} bytes a round "
          f"(bound {MAX_RSS})")
    print(f"descriptors: {first[2]} at round {first[0]}, {middle[2]} at {middle[0]}, {end[2]} at "
          f"{end[0]}; slope {fd_slope:.6f} a round (bound {MAX_FDS})")
    failed = False
    if rss_slope > MAX_RSS:
        print(f"FAILED: resident memory grows by {rss_slope:.1f} bytes a round")
        failed = True
    if fd_slope > MAX_FDS:
        print(f"FAILED: open descriptors grow by {fd_slope:.4f} a round")
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except RuntimeError as e:
        print("FAILED:", e)
        sys.exit(1)
