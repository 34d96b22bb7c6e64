#!/usr/bin/env python3
"""CPU per trend request of a velko-host over a week of history.
usage: bench/trend_cost.py VELKO_HOST [ROWS]
Makes a history of ROWS rows (default 20,000) 30 s apart up to now for data
id 1 (the record of a round velko-host itself saved), starts velko-host on
it with its simulated meter and its page, waits until the trends are read
in, then measures velko-host's CPU time (utime + stime from /proc) per
request for a week's /api/trend and for /api/history over a day, and how
long /metrics takes while four clients ask for a week's trend at once."""
import os
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "sinks"))
from velko_host_run import VelkoHost  # noqa: E402

KEY = urllib.parse.quote("A相电压")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def get(url):
    with urllib.request.urlopen(url, timeout=30) as r:
        return r.status, r.read()


def per_request(host, path, count):
    url = host.url + path.lstrip("/")
    get(url)
    before, start = cpu_seconds(host.proc.pid), time.time()
    for _ in range(count):
        status, body = get(url)
    cpu, wall = cpu_seconds(host.proc.pid) - before, time.time() - start
    return status, len(body), cpu / count, wall / count


def main():
    host_path = sys.argv[1]
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    work = tempfile.TemporaryDirectory(prefix="velko-trend-cost-")
    db = os.path.join(work.name, "h.db")
    subprocess.run([host_path, "--simulate", "--rounds", "1", "--history", db, "--driver-log",
                    os.path.join(work.name, "d.log")], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    with sqlite3.connect(db) as c:
        record = c.execute("SELECT record FROM history ORDER BY id DESC LIMIT 1").fetchone()[0]
        now = time.time()
        c.executemany("INSERT INTO history(data_id, round_time, record) VALUES (1, ?, ?)",
                      ((time.strftime("%Y-%m-%dT%H:%M:%S+00:00",
                                      time.gmtime(now - 60 - 30 * (rows - i))), record)
                       for i in range(rows)))
    host = VelkoHost(host_path, ["--history", db])
    try:
        deadline = time.time() + 120
        while time.time() < deadline:
            try:
                _, body = get(host.url + "api/trend?id=1&key=%s&minutes=10080" % KEY)
                if body.count(b"],[") >= 590:
                    break
            except urllib.error.HTTPError:
                pass  # the device is not known before its first round
            time.sleep(0.5)
        print("rows %d; velko-host CPU after reading them in: %.3f s" %
              (rows, cpu_seconds(host.proc.pid)))
        for path, count in (("/api/trend?id=1&key=%s&minutes=10080" % KEY, 200),
                            ("/api/history?id=1&key=%s&minutes=1440" % KEY, 20),
                            ("/metrics", 200)):
            status, size, cpu, wall = per_request(host, path, count)
            print("%-48s %d, %6d bytes: %7.2f ms CPU, %7.2f ms wall per request" %
                  (path.split("?")[0] + ("?minutes=" + path.rsplit("=", 1)[1] if "minutes" in path else ""),
                   status, size, cpu * 1000, wall * 1000))
        stop = threading.Event()

        def trends():
            while not stop.is_set():
                get(host.url + "api/trend?id=1&key=%s&minutes=10080" % KEY)

        clients = [threading.Thread(target=trends) for _ in range(4)]
        for t in clients:
            t.start()
        times = []
        for _ in range(50):
            start = time.time()
            get(host.url + "metrics")
            times.append(time.time() - start)
        stop.set()
        for t in clients:
            t.join()
        times.sort()
        print("/metrics beside four week-long trend clients: median %.2f ms, max %.2f ms" %
              (times[len(times) // 2] * 1000, times[-1] * 1000))
    finally:
        host.stop()
        work.cleanup()


if __name__ == "__main__":
    main()
