#!/usr/bin/env python3
"""meter-sim's Modbus TCP and RTU-over-TCP faces read by independent masters:
pymodbus's client (both framings) and mbpoll (Modbus TCP), several slaves on
one port, several clients at once, each value what the slave's image holds.
usage: sim_peers_test.py METER_SIM [EMULATOR WORDS...]"""
import re
import subprocess
import sys
import threading

from pymodbus.client import ModbusTcpClient
from pymodbus.framer.rtu_framer import ModbusRtuFramer

from meter_sim_run import MeterSim

# Each slave's registers 0..4 and 0x100..0x103 hold numbers of its own.
IMAGES = {s: dict([(r, s * 1000 + r) for r in range(5)] +
                  [(0x100 + r, s * 1000 + 500 + r) for r in range(4)]) for s in (1, 2, 7)}
READS = [(0, 5), (0x100, 4)]


def expected(slave, start, count):
    return [IMAGES[slave][r] for r in range(start, start + count)]


def client(sim, scheme):
    framer = {"framer": ModbusRtuFramer} if scheme == "rtu+tcp" else {}
    c = ModbusTcpClient("127.0.0.1", port=sim.port(scheme), timeout=5, **framer)
    if not c.connect():
        raise RuntimeError("cannot connect to meter-sim's %s face" % scheme)
    return c


def read(c, slave, start, count):
    r = c.read_holding_registers(start, count, slave=slave)
    return None if r.isError() else list(r.registers)


def mbpoll(sim, slave, start, count):
    """mbpoll's reading of `count` registers from `start` (PDU addressing)."""
    out = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(sim.port("tcp")), "-a", str(slave),
                          "-0", "-r", str(start), "-c", str(count), "-1", "-t", "4",
                          "-o", "5", "127.0.0.1"],
                         capture_output=True, text=True, timeout=60)
    values = {int(m.group(1)): int(m.group(2))
              for m in re.finditer(r"^\[(\d+)\]:\s+(-?\d+)", out.stdout, re.M)}
    return [values.get(r) for r in range(start, start + count)], out.returncode


def main():
    sim = MeterSim(sys.argv[1], ["--tcp", "127.0.0.1:0", "--rtu-tcp", "127.0.0.1:0",
                                 "--slave", "1,2,7"], IMAGES, emulator=sys.argv[2:])
    failures = []
    checked = 0
    try:
        for scheme in ("tcp", "rtu+tcp"):
            c = client(sim, scheme)
            for slave in IMAGES:
                for start, count in READS:
                    got = read(c, slave, start, count)
                    checked += 1
                    if got != expected(slave, start, count):
                        failures.append("%s slave %d %d+%d: %r" % (scheme, slave, start, count,
                                                                    got))
            c.close()
        for slave in IMAGES:
            for start, count in READS:
                got, code = mbpoll(sim, slave, start, count)
                checked += 1
                if code != 0 or got != expected(slave, start, count):
                    failures.append("mbpoll slave %d %d+%d: %r, exit %d" % (slave, start, count,
                                                                             got, code))

        # Several clients at once, on both faces, each reading its own slave
        # in a loop: every reply is that client's and that slave's.
        gate = threading.Barrier(4)
        errors = []

        def reader(scheme, slave):
            c = client(sim, scheme)
            gate.wait(30)
            for i in range(40):
                start, count = READS[i % 2]
                got = read(c, slave, start, count)
                if got != expected(slave, start, count):
                    errors.append("%s slave %d read %d: %r" % (scheme, slave, i, got))
            c.close()

        threads = [threading.Thread(target=reader, args=a)
                   for a in (("tcp", 1), ("tcp", 2), ("rtu+tcp", 7), ("rtu+tcp", 1))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        checked += 4 * 40
        failures += errors
    finally:
        code, err = sim.stop()
    if code != 0:
        failures.append("meter-sim exited with %s:\n%s" % (code, err))
    for f in failures:
        print("FAIL:", f)
    print("peers: %d reads checked, %d failures" % (checked, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
