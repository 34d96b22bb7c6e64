#!/usr/bin/env python3
"""velko-host serving its meters to other Modbus TCP masters (--serve and the
site file's "serve"), from meter-sim on a pseudo-terminal and behind a
simulated Modbus TCP gateway:
- mbpoll and pymodbus read exact values through it, holding and input
  registers, and from the gateway line too;
- two clients started together, each with requests in flight on one
  connection, get only their own replies (by transaction id and value);
- a write is refused with 0x01 unless allowed, and passed (and logged with
  the client's address) where the site file allows it;
- an unknown unit id gets 0x0A, a dead meter 0x0B within the time-out, a
  malformed request its exception, a stream that is no Modbus TCP is closed;
- the counts reach the unit's health (JSON line) and /metrics;
- with an age given, holding reads the last round holds come from it, and
  only then;
- at 9600 baud with paced replies, a device's own rounds keep their period
  within 1.2 times the interval while a client reads 10 requests a second.
usage: host_serve_test.py VELKO_HOST METER_SIM [EMULATOR WORDS...]"""
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from pymodbus.client import ModbusTcpClient

from meter_sim_run import MeterSim

PTY_IMAGES = {1: {0x100: 23010, 0x101: 23020, 0x102: 23030},
              2: {0x100: 22110, 0x101: 22120, 0x102: 22130}}
TCP_IMAGES = {3: {0x100: 21310, 0x101: 21320}}
SERVE_TIMEOUT_S = 3.0


class Host:
    """velko-host with a site file, its JSON lines and stderr collected."""

    def __init__(self, path, site, workdir, emulator):
        site_path = os.path.join(workdir, "site.json")
        with open(site_path, "w") as f:
            json.dump(site, f)
        self.proc = subprocess.Popen(
            list(emulator) + [path, "--config", site_path, "--json",
                              "--history", os.path.join(workdir, "h.db"),
                              "--driver-log", os.path.join(workdir, "driver.log"),
                              "--http", "127.0.0.1:0"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lock = threading.Lock()
        self.rounds = []  # (time seen, data id)
        self.unit_health = []
        self.err = []
        self.port = None
        self.url = None
        self.ready = threading.Event()
        threading.Thread(target=self._out, daemon=True).start()
        threading.Thread(target=self._err, daemon=True).start()
        if not self.ready.wait(60):
            self.stop()
            raise RuntimeError("velko-host did not say where it serves:\n" + "".join(self.err))

    def _out(self):
        for line in self.proc.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            with self.lock:
                if event.get("event") == "round":
                    self.rounds.append((time.monotonic(), event.get("data_id")))
                elif event.get("event") == "unit_health":
                    self.unit_health.append(event)

    def _err(self):
        for line in self.proc.stderr:
            with self.lock:
                self.err.append(line)
            m = re.search(r"the live page is on (http://\S+/),", line)
            if m:
                self.url = m.group(1)
            m = re.search(r"serve: Modbus TCP on 127\.0\.0\.1:(\d+)", line)
            if m:
                self.port = int(m.group(1))
            if self.port and self.url:
                self.ready.set()

    def times(self, data_id):
        with self.lock:
            return [t for t, d in self.rounds if d == data_id]

    def wait_rounds(self, ids, n, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if all(len(self.times(d)) >= n for d in ids):
                return True
            time.sleep(0.1)
        return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


class Mbap:
    """A raw Modbus TCP client: frames sent as given, answers matched by
    transaction id."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def send(self, tid, unit, pdu, protocol=0):
        self.sock.sendall(struct.pack(">HHHB", tid, protocol, len(pdu) + 1, unit) + pdu)

    def read_request(self, tid, unit, start, count, function=3):
        self.send(tid, unit, struct.pack(">BHH", function, start, count))

    def answer(self):
        """(tid, unit, pdu) of the next answer; None when the server closed."""
        while True:
            if len(self.buf) >= 7:
                tid, proto, length, unit = struct.unpack(">HHHB", self.buf[:7])
                if len(self.buf) >= 6 + length:
                    pdu = self.buf[7:6 + length]
                    self.buf = self.buf[6 + length:]
                    return tid, unit, pdu
            chunk = self.sock.recv(4096)
            if not chunk:
                return None
            self.buf += chunk

    def close(self):
        self.sock.close()


def registers(pdu):
    """The words of a read answer, or ("exception", code)."""
    if pdu[0] & 0x80:
        return ("exception", pdu[1])
    n = pdu[1] // 2
    return list(struct.unpack(">%dH" % n, pdu[2:2 + 2 * n]))


def exception_of(port, unit, pdu):
    c = Mbap(port)
    try:
        c.send(7, unit, pdu)
        a = c.answer()
    finally:
        c.close()
    if a is None or a[0] != 7 or not a[2][0] & 0x80:
        return None
    return a[2][1]


def mbpoll(port, unit, start, count, extra=()):
    out = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(port), "-a", str(unit), "-0",
                          "-r", str(start), "-c", str(count), "-1", "-o", "5"] + list(extra) +
                         ["127.0.0.1"], capture_output=True, text=True, timeout=60)
    values = {}
    for m in re.finditer(r"\[(\d+)\]:\s+(-?\d+)", out.stdout):
        values[int(m.group(1))] = int(m.group(2))
    return out.returncode, values, out.stdout + out.stderr


def check_reads(port, failures):
    for unit, image in ((1, PTY_IMAGES[1]), (2, PTY_IMAGES[2]), (3, TCP_IMAGES[3])):
        want = {0x100: image[0x100], 0x101: image[0x101]}
        for extra in ((), ("-t", "3")):  # holding, then input registers
            rc, got, text = mbpoll(port, unit, 0x100, 2, extra)
            if rc != 0 or got != want:
                failures.append("mbpoll unit %d %r: %r, not %r\n%s" % (unit, extra, got, want, text))
    c = ModbusTcpClient("127.0.0.1", port=port, timeout=5)
    c.connect()
    try:
        r = c.read_holding_registers(0x100, 3, slave=2)
        want = [PTY_IMAGES[2][0x100], PTY_IMAGES[2][0x101], PTY_IMAGES[2][0x102]]
        if r.isError() or list(r.registers) != want:
            failures.append("pymodbus unit 2: %r, not %r" % (r, want))
        r = c.read_input_registers(0x100, 2, slave=3)
        want = [TCP_IMAGES[3][0x100], TCP_IMAGES[3][0x101]]
        if r.isError() or list(r.registers) != want:
            failures.append("pymodbus input registers unit 3: %r, not %r" % (r, want))
    finally:
        c.close()


def check_two_clients(port, failures):
    """Two clients at once, each with three requests in flight (distinct
    transaction ids, units and register counts): every answer is its own."""
    gate = threading.Barrier(2)
    plans = {"a": [(0x0a01, 1, 1), (0x0a02, 2, 2), (0x0a03, 1, 3)] * 4,
             "b": [(0x0b01, 2, 3), (0x0b02, 1, 2), (0x0b03, 2, 1)] * 4}
    got = {"a": [], "b": []}

    def client(name):
        c = Mbap(port)
        try:
            gate.wait(10)
            for i in range(0, len(plans[name]), 3):
                batch = plans[name][i:i + 3]
                for tid, unit, count in batch:
                    c.read_request(tid, unit, 0x100, count)
                for _ in batch:
                    a = c.answer()
                    if a is None:
                        got[name].append(None)
                        return
                    got[name].append(a)
        finally:
            c.close()

    threads = [threading.Thread(target=client, args=(n,)) for n in plans]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    for name, plan in plans.items():
        expected = {tid: (unit, count) for tid, unit, count in plan}
        if len(got[name]) != len(plan) or None in got[name]:
            failures.append("client %s: %d answers of %d" % (name, len(got[name]), len(plan)))
            continue
        for tid, unit, pdu in got[name]:
            if tid not in expected:
                failures.append("client %s got transaction %#x, not one of its own" % (name, tid))
                continue
            want_unit, count = expected[tid]
            image = PTY_IMAGES[want_unit]
            want = [image[0x100 + k] for k in range(count)]
            if unit != want_unit or registers(pdu) != want:
                failures.append("client %s transaction %#x: unit %d %r, not unit %d %r" %
                                (name, tid, unit, registers(pdu), want_unit, want))


def check_writes(port, host, failures):
    # Device 12 (unit 2) allows no write: refused, and nothing reaches its meter.
    c = ModbusTcpClient("127.0.0.1", port=port, timeout=5)
    c.connect()
    try:
        r = c.write_register(37, 1, slave=2)
        if not r.isError() or getattr(r, "exception_code", None) != 1:
            failures.append("write to unit 2 not refused with 0x01: %r" % r)
        # Device 11 (unit 1) allows registers 37..38: the write goes to its meter.
        r = c.write_register(37, 1, slave=1)
        if r.isError():
            failures.append("allowed write to unit 1 refused: %r" % r)
        r = c.read_holding_registers(37, 1, slave=1)
        if r.isError() or list(r.registers) != [1]:
            failures.append("register 37 of unit 1 after the write: %r" % r)
        r = c.write_registers(37, [0, 1], slave=1)
        if r.isError():
            failures.append("allowed write of 37..38 to unit 1 refused: %r" % r)
        # Past the allowed range: refused as a whole.
        r = c.write_registers(37, [0, 0, 0], slave=1)
        if not r.isError() or getattr(r, "exception_code", None) != 1:
            failures.append("write of 37..39 to unit 1 not refused with 0x01: %r" % r)
        r = c.read_holding_registers(37, 2, slave=1)
        if r.isError() or list(r.registers) != [0, 1]:
            failures.append("registers 37..38 of unit 1 after the writes: %r" % r)
        local = c.socket.getsockname()
    finally:
        c.close()
    time.sleep(0.5)
    with host.lock:
        logged = [l for l in host.err if "serve: 127.0.0.1:%d write 37=" % local[1] in l]
    if len(logged) != 2 or "device 11 (unit 1)" not in logged[0]:
        failures.append("the passed writes logged %d times:\n%s" % (len(logged), "".join(logged)))


def check_refusals(port, failures):
    cases = [
        ("unknown unit", 7, struct.pack(">BHH", 3, 0x100, 2), 0x0A),
        ("function 5", 1, struct.pack(">BHH", 5, 37, 0xFF00), 0x01),
        ("function 3 with a byte too many", 1, struct.pack(">BHHB", 3, 0x100, 2, 0), 0x03),
        ("126 registers", 1, struct.pack(">BHH", 3, 0, 126), 0x03),
        ("0 registers", 1, struct.pack(">BHH", 4, 0, 0), 0x03),
        ("past register 65535", 1, struct.pack(">BHH", 3, 65535, 2), 0x02),
        ("write 16 with a wrong byte count", 1, struct.pack(">BHHBH", 16, 37, 1, 3, 0), 0x03),
    ]
    for what, unit, pdu, want in cases:
        got = exception_of(port, unit, pdu)
        if got != want:
            failures.append("%s: exception %r, not %#x" % (what, got, want))
    # A dead meter: 0x0B, within the time-out.
    started = time.monotonic()
    got = exception_of(port, 9, struct.pack(">BHH", 3, 0x100, 2))
    took = time.monotonic() - started
    if got != 0x0B or took > SERVE_TIMEOUT_S + 1.0:
        failures.append("dead meter: exception %r after %.2f s, not 0x0b within %.1f s" %
                        (got, took, SERVE_TIMEOUT_S))
    # Not Modbus TCP (protocol 1): the connection is closed, nothing answered.
    c = Mbap(port)
    try:
        c.send(1, 1, struct.pack(">BHH", 3, 0x100, 2), protocol=1)
        if c.answer() is not None:
            failures.append("a frame of protocol 1 was answered")
    finally:
        c.close()


def check_metrics(url, failures):
    """The face's families are on /metrics (their counts as the unit's
    health was told last)."""
    text = urllib.request.urlopen(url + "metrics", timeout=10).read().decode()
    for family in ("velko_served_client_requests_total", "velko_served_device_requests_total"):
        if "# TYPE %s counter" % family not in text:
            failures.append("/metrics has no family %s" % family)


def functional(host_path, sim_path, emulator, failures):
    work = tempfile.TemporaryDirectory(prefix="velko-serve-")
    pty = MeterSim(sim_path, ["--slave", "1,2"], PTY_IMAGES, emulator)
    pty_path = pty.proc.stdout.readline().strip()
    tcp = MeterSim(sim_path, ["--tcp", "127.0.0.1:0", "--slave", "3"], TCP_IMAGES, emulator)
    site = {
        "devices": [
            {"dataId": 11, "port": pty_path, "slave": 1, "intervalMs": 500},
            {"dataId": 12, "port": pty_path, "slave": 2, "intervalMs": 500},
            {"dataId": 13, "port": "tcp://" + tcp.faces["tcp"], "slave": 3, "intervalMs": 500},
            # No meter answers slave 9; it stays online for the test's length.
            {"dataId": 19, "port": pty_path, "slave": 9, "intervalMs": 2000, "timeoutMs": 300,
             "offlineAfter": 1000},
        ],
        # Time enough for a loaded machine or an emulator; the period test
        # below keeps the default share.
        "serve": {"listen": "127.0.0.1:0", "timeoutMs": int(SERVE_TIMEOUT_S * 1000),
                  "busSharePercent": 50,
                  "writes": [{"dataId": 11, "first": 37, "last": 38}]},
    }
    host = Host(host_path, site, work.name, emulator)
    try:
        if not host.wait_rounds((11, 12, 13), 2):
            failures.append("fewer than 2 rounds of each device at start")
        check_reads(host.port, failures)
        check_two_clients(host.port, failures)
        check_writes(host.port, host, failures)
        check_refusals(host.port, failures)
        check_metrics(host.url, failures)
    finally:
        code = host.stop()
        pty.stop()
        tcp.stop()
    if code != 0:
        failures.append("velko-host exited with %s" % code)
    # The counts at the stop: by client and by device.
    last = host.unit_health[-1] if host.unit_health else {}
    served = last.get("served") or {}
    clients = {c["client"]: c for c in served.get("clients", [])}
    devices = {d["data_id"]: d for d in served.get("devices", [])}
    here = clients.get("127.0.0.1", {})
    if here.get("served", 0) < 30 or here.get("refused", 0) < 9 or here.get("timed_out") != 1:
        failures.append("client counts at the stop: %r" % here)
    if devices.get(19, {}).get("timed_out") != 1 or devices.get(12, {}).get("refused") != 1 or \
            devices.get(11, {}).get("refused") != 1 or devices.get(13, {}).get("served", 0) < 3:
        failures.append("device counts at the stop: %r" % devices)
    print("serving: %d rounds seen, counts %r" % (len(host.rounds), served))
    return host


def paced_reads(port, count, seconds, rate=10):
    """`rate` reads a second of `count` registers at 0x100 of unit 1, sent
    on one connection without waiting for the answers, for `seconds`. The
    answers by kind: right values, 0x0B, anything else; and the times."""
    c = Mbap(port)
    answers = {}
    done = threading.Event()

    def reader():
        while len(answers) < sent[0] or not done.is_set():
            a = c.answer()
            if a is None:
                return
            answers[a[0]] = a

    sent = [0]
    t = threading.Thread(target=reader)
    t.start()
    began = time.monotonic()
    while time.monotonic() - began < seconds:
        sent[0] += 1
        c.read_request(sent[0], 1, 0x100, count)
        time.sleep(max(0.0, began + sent[0] / rate - time.monotonic()))
    ended = time.monotonic()
    done.set()
    t.join(30)
    c.close()
    kinds = {"right": 0, "0x0b": 0, "other": 0, "missing": 0}
    for tid in range(1, sent[0] + 1):
        a = answers.get(tid)
        if a is None:
            kinds["missing"] += 1
            continue
        words = registers(a[2])
        if words == ("exception", 0x0B):
            kinds["0x0b"] += 1
        elif isinstance(words, list) and words[:2] == [23010, 23020] and len(words) == count:
            kinds["right"] += 1
        else:
            kinds["other"] += 1
    return kinds, began, ended


def mean_period(host, began, ended):
    times = [t for t in host.times(11) if began <= t <= ended]
    if len(times) < 4:
        return None
    return (times[-1] - times[0]) / (len(times) - 1) * 1000.0


def period(host_path, sim_path, emulator, failures):
    """Paced at 9600 baud, one device polled every second while a client
    reads 10 requests a second through the face: of 2 registers, which the
    face serves all, then of 34 (about 92 ms on the bus each), which the
    line's budget (a quarter of its time) cannot take all of."""
    work = tempfile.TemporaryDirectory(prefix="velko-serve-period-")
    pty = MeterSim(sim_path, ["--slave", "1", "--line-timing"], {1: PTY_IMAGES[1]}, emulator)
    pty_path = pty.proc.stdout.readline().strip()
    interval = 1000
    site = {"devices": [{"dataId": 11, "port": pty_path, "slave": 1, "intervalMs": interval}],
            "serve": {"listen": "127.0.0.1:0", "timeoutMs": 400}}
    host = Host(host_path, site, work.name, emulator)
    try:
        if not host.wait_rounds((11,), 2):
            failures.append("period: fewer than 2 rounds at start")
        small, b1, e1 = paced_reads(host.port, 2, 8.0)
        large, b2, e2 = paced_reads(host.port, 34, 8.0)
    finally:
        code = host.stop()
        pty.stop()
    if code != 0:
        failures.append("period: velko-host exited with %s" % code)
    for what, kinds, began, ended in (("2 registers", small, b1, e1),
                                      ("34 registers", large, b2, e2)):
        mean = mean_period(host, began, ended)
        print("period beside reads of %s: rounds every %s ms (interval %d), answers %r" %
              (what, "%.0f" % mean if mean else "?", interval, kinds))
        if mean is None or mean > 1.2 * interval:
            failures.append("period beside reads of %s: rounds every %s ms, not within %d ms" %
                            (what, mean, 1.2 * interval))
        # Never silence, never wrong words.
        if kinds["missing"] or kinds["other"]:
            failures.append("period beside reads of %s: answers %r" % (what, kinds))
    # The small reads fit in the gaps (all of them natively; an emulator's
    # slower exchanges spend the share sooner); a face that answered nothing
    # would keep the period trivially.
    if small["right"] < 0.5 * sum(small.values()):
        failures.append("period: reads of 2 registers answered %r" % small)
    # The large ones: some served, the rest 0x0B, the line's quarter of 8 s
    # holding about 22 of them.
    if not 5 <= large["right"] <= 35 or large["0x0b"] < 40:
        failures.append("period: reads of 34 registers answered %r" % large)


def from_rounds(host_path, sim_path, emulator, failures):
    """With "roundMaxAgeMs", holding reads that the last round holds come from
    it. The meter's registers hold (cycle + register), its cycle counting the
    reads of register 0, so every read of registers 0..4 on the bus shows a
    new cycle, and one from the round shows the round's."""
    work = tempfile.TemporaryDirectory(prefix="velko-serve-rounds-")
    pty = MeterSim(sim_path, ["--slave", "1", "--cycle-values"], None, emulator)
    pty_path = pty.proc.stdout.readline().strip()
    site = {"devices": [{"dataId": 11, "port": pty_path, "slave": 1, "intervalMs": 400}],
            "serve": {"listen": "127.0.0.1:0", "roundMaxAgeMs": 5000}}
    host = Host(host_path, site, work.name, emulator)
    cycles = {3: [], 4: []}
    try:
        if not host.wait_rounds((11,), 2):
            failures.append("rounds: fewer than 2 rounds at start")
        c = Mbap(host.port)
        try:
            tid = 0
            for function in (3, 4):
                for _ in range(12):
                    tid += 1
                    c.read_request(tid, 1, 0, 5, function)
                    a = c.answer()
                    words = registers(a[2]) if a and a[0] == tid else None
                    if not isinstance(words, list) or len(words) != 5 or \
                            len({(w - k) % 65536 for k, w in enumerate(words)}) != 1:
                        failures.append("rounds: read %d of 0+5 (function %d): %r" %
                                        (tid, function, words))
                        continue
                    cycles[function].append(words[0])
            # Beyond what one read of the round holds: to the meter, whose
            # answer (no register 5) passes as it came.
            tid += 1
            c.read_request(tid, 1, 0, 6)
            a = c.answer()
            if a is None or registers(a[2]) != ("exception", 2):
                failures.append("rounds: read of 0+6: %r" % (a,))
        finally:
            c.close()
    finally:
        code = host.stop()
        pty.stop()
    if code != 0:
        failures.append("rounds: velko-host exited with %s" % code)
    # Twelve reads in a few milliseconds: from at most three rounds, where
    # the meter would have counted twelve cycles.
    if len(set(cycles[3])) > 3 or len(set(cycles[4])) < 12:
        failures.append("rounds: cycles of holding reads %r (from the rounds), of input reads %r "
                        "(from the meter)" % (cycles[3], cycles[4]))
    print("rounds: cycles of holding reads %r, of input reads %r" % (cycles[3], cycles[4]))


def main():
    host_path, sim_path, emulator = sys.argv[1], sys.argv[2], sys.argv[3:]
    failures = []
    host = functional(host_path, sim_path, emulator, failures)
    from_rounds(host_path, sim_path, emulator, failures)
    period(host_path, sim_path, emulator, failures)
    for f in failures:
        print("FAIL:", f)
    if failures or os.environ.get("VELKO_TEST_VERBOSE"):
        print("".join(host.err))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
