#!/usr/bin/env python3
"""velko-host polling meters behind simulated gateways, one speaking Modbus
TCP and one passing RTU frames over TCP, while other masters (mbpoll on the
Modbus TCP one, pymodbus on the RTU one) read the same meters through the
same ports; the Modbus TCP gateway is killed and started again on its port. A
third gateway takes one client only, and its devices are named by two names
of it.
Every round of every device holds its own meter's values, exactly, before
and after; the lost line is said once, and its return.
usage: host_gateway_test.py VELKO_HOST METER_SIM [EMULATOR WORDS...]"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

from pymodbus.client import ModbusTcpClient
from pymodbus.framer.rtu_framer import ModbusRtuFramer

from meter_sim_run import MeterSim


def image(offset, slave):
    """Registers 0x100 and 0x101 (A and B phase voltage, 0.01 V) of a meter."""
    return {0x100: 22000 + offset + slave * 100, 0x101: 21000 + offset + slave * 100}


TCP_OFFSET = 0
RTU_OFFSET = 50
TCP_IMAGES = {s: image(TCP_OFFSET, s) for s in (1, 2)}
RTU_IMAGES = {s: image(RTU_OFFSET, s) for s in (1, 3)}
ONE_OFFSET = 25  # quarter volts: exact in binary, as the others
ONE_IMAGES = {s: image(ONE_OFFSET, s) for s in (4, 5)}
# data id: (gateway, slave)
DEVICES = {11: ("tcp", 1), 12: ("tcp", 2), 21: ("rtu+tcp", 1), 23: ("rtu+tcp", 3),
           34: ("one", 4), 35: ("one", 5)}


def volts(regs):
    return regs[0x100] / 100.0, regs[0x101] / 100.0


def expected(data_id):
    if data_id not in DEVICES:
        return None
    gateway, slave = DEVICES[data_id]
    return volts({"tcp": TCP_IMAGES, "rtu+tcp": RTU_IMAGES, "one": ONE_IMAGES}[gateway][slave])


class Host:
    def __init__(self, path, site, workdir, emulator):
        self.proc = subprocess.Popen(
            list(emulator) + [path, "--config", site, "--json",
                              "--history", os.path.join(workdir, "h.db"),
                              "--driver-log", os.path.join(workdir, "driver.log")],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lock = threading.Lock()
        self.rounds = []  # (time seen, data id, A, B)
        self.err = []
        threading.Thread(target=self._out, daemon=True).start()
        threading.Thread(target=self._err, daemon=True).start()

    def _out(self):
        for line in self.proc.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if event.get("event") == "round":
                s = event.get("snapshot", {})
                with self.lock:
                    self.rounds.append((time.monotonic(), event.get("data_id"),
                                        s.get("A相电压"), s.get("B相电压")))

    def _err(self):
        for line in self.proc.stderr:
            with self.lock:
                self.err.append(line)

    def count(self, data_id, since=0.0):
        with self.lock:
            return sum(1 for r in self.rounds if r[1] == data_id and r[0] >= since)

    def wait(self, n, since=0.0, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if all(self.count(d, since) >= n for d in DEVICES):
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


def mbpoll_reads(port, failures, stop):
    """mbpoll on the Modbus TCP gateway, slave 2, until told to stop."""
    n = 0
    while not stop.is_set() and n < 40:
        out = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(port), "-a", "2", "-0", "-r",
                              str(0x100), "-c", "2", "-1", "-t", "4", "-o", "5", "127.0.0.1"],
                             capture_output=True, text=True, timeout=60)
        n += 1
        if out.returncode != 0:
            continue  # the gateway is away for a moment
        want = "[256]: \t%d" % TCP_IMAGES[2][0x100]
        if want not in out.stdout:
            failures.append("mbpoll read %d: %r" % (n, out.stdout[-200:]))
    return n


def pymodbus_reads(port, failures, stop):
    c = ModbusTcpClient("127.0.0.1", port=port, timeout=5, framer=ModbusRtuFramer)
    c.connect()
    n = 0
    while not stop.is_set() and n < 200:
        r = c.read_holding_registers(0x100, 2, slave=3)
        n += 1
        want = [RTU_IMAGES[3][0x100], RTU_IMAGES[3][0x101]]
        if r.isError() or list(r.registers) != want:
            failures.append("pymodbus read %d: %r" % (n, r))
        time.sleep(0.05)
    c.close()
    return n


def main():
    host_path, sim_path, emulator = sys.argv[1], sys.argv[2], sys.argv[3:]
    work = tempfile.TemporaryDirectory(prefix="velko-gw-")
    failures = []
    tcp = MeterSim(sim_path, ["--tcp", "127.0.0.1:0", "--slave", "1,2"], TCP_IMAGES, emulator)
    rtu = MeterSim(sim_path, ["--rtu-tcp", "127.0.0.1:0", "--slave", "1,3", "--line-timing"],
                   RTU_IMAGES, emulator)
    # A gateway that takes one client only: its two devices, under two names
    # of it, must share one connection.
    one = MeterSim(sim_path, ["--tcp", "127.0.0.1:0", "--slave", "4,5", "--max-clients", "1"],
                   ONE_IMAGES, emulator)
    tcp_address = tcp.faces["tcp"]
    tcp_port = tcp.port("tcp")
    # One gateway named two ways is one line.
    site = {"devices": [
        {"dataId": 11, "port": "tcp://" + tcp_address, "slave": 1, "intervalMs": 300},
        {"dataId": 12, "port": "tcp://localhost:%d" % tcp_port, "slave": 2, "intervalMs": 300},
        {"dataId": 21, "port": "rtu+tcp://" + rtu.faces["rtu+tcp"], "slave": 1,
         "intervalMs": 300},
        {"dataId": 23, "port": "rtu+tcp://" + rtu.faces["rtu+tcp"], "slave": 3,
         "intervalMs": 300},
        {"dataId": 34, "port": "tcp://" + one.faces["tcp"], "slave": 4, "intervalMs": 300},
        {"dataId": 35, "port": "tcp://localhost:%d" % one.port("tcp"), "slave": 5,
         "intervalMs": 300},
    ]}
    site_path = os.path.join(work.name, "site.json")
    with open(site_path, "w") as f:
        json.dump(site, f)
    host = Host(host_path, site_path, work.name, emulator)
    stop = threading.Event()
    counts = {}
    try:
        if not host.wait(3):
            failures.append("fewer than 3 rounds of each device at start")
        readers = [threading.Thread(target=lambda: counts.update(
                       mbpoll=mbpoll_reads(tcp_port, failures, stop))),
                   threading.Thread(target=lambda: counts.update(
                       pymodbus=pymodbus_reads(rtu.port("rtu+tcp"), failures, stop)))]
        for t in readers:
            t.start()
        # Rounds go on while the other masters read.
        if not host.wait(3, since=time.monotonic()):
            failures.append("fewer than 3 rounds of each device beside the other masters")
        # The Modbus TCP gateway dies and comes back on its port.
        tcp.proc.kill()
        tcp.stop()
        time.sleep(1.0)
        tcp = MeterSim(sim_path, ["--tcp", tcp_address, "--slave", "1,2"], TCP_IMAGES, emulator)
        back = time.monotonic()
        if not host.wait(3, since=back):
            failures.append("fewer than 3 rounds of each device after the gateway came back")
        stop.set()
        for t in readers:
            t.join(120)
    finally:
        stop.set()
        code = host.stop()
        tcp.stop()
        rtu.stop()
        one.stop()
    if code != 0:
        failures.append("velko-host exited with %s" % code)
    for _, data_id, a, b in host.rounds:
        if (a, b) != expected(data_id):
            failures.append("device %d round with %r, not %r" % (data_id, (a, b),
                                                                 expected(data_id)))
    err = "".join(host.err)
    lost = [l for l in host.err if "lost" in l and tcp_address in l]
    reopened = [l for l in host.err if "reopened" in l and tcp_address in l]
    if len(lost) != 1 or len(reopened) != 1:
        failures.append("the lost gateway said %d times, its return %d times:\n%s" %
                        (len(lost), len(reopened), err))
    if any("localhost" in l for l in host.err):
        failures.append("the gateway's second name made a line of its own:\n" + err)
    if any("rtu+tcp" in l and "lost" in l for l in host.err):
        failures.append("the other gateway's line was lost:\n" + err)
    if counts.get("mbpoll", 0) < 1 or counts.get("pymodbus", 0) < 1:
        failures.append("the other masters did not read: %r" % counts)
    for f in failures:
        print("FAIL:", f)
    if os.environ.get("VELKO_TEST_VERBOSE"):
        print(err)
    print("gateways: %d rounds checked, other masters %r, %d failures" %
          (len(host.rounds), counts, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
