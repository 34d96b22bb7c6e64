#!/usr/bin/python3
"""A small Modbus-RTU poller for comparison with velko-host: the same seven
register-block reads per round as the driver, and one JSON line per round with
the readings. Usage: pymodbus_poller.py PORT ROUNDS [SLAVE]

Needs Debian's python3-pymodbus (with python3-serial-asyncio)."""
import json
import sys

from pymodbus.client import ModbusSerialClient

# (first register, count), as the driver's poll cycle reads them.
BLOCKS = [(0x0000, 5), (0x0020, 4), (0x0025, 2), (0x0030, 3), (0x0040, 1),
          (0x0100, 34), (0x0130, 16)]


def main():
    port, rounds = sys.argv[1], int(sys.argv[2])
    slave = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    client = ModbusSerialClient(port=port, baudrate=9600, bytesize=8, parity="N",
                                stopbits=1, timeout=1)
    if not client.connect():
        sys.exit("pymodbus_poller: cannot open " + port)
    out = sys.stdout
    for n in range(1, rounds + 1):
        readings = {}
        for first, count in BLOCKS:
            reply = client.read_holding_registers(first, count, slave=slave)
            if reply.isError():
                sys.exit("pymodbus_poller: read of 0x%04X failed: %s" % (first, reply))
            for i, word in enumerate(reply.registers):
                readings["0x%04X" % (first + i)] = word / 100.0
        out.write(json.dumps({"round": n, "snapshot": readings}, sort_keys=True) + "\n")
    out.flush()
    client.close()


if __name__ == "__main__":
    main()
