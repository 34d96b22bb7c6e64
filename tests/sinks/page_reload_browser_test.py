#!/usr/bin/env python3
"""The live page in headless Chromium through a reload of the site file:
two meters behind a simulated Modbus TCP gateway, each with its section,
the first named and tagged as the site file says; after SIGHUP with the
second gone from the file, its section leaves the page, and /api/devices
and /metrics forget it too.
usage: page_reload_browser_test.py VELKO_HOST METER_SIM
Native only: a browser does not run under the armhf emulator."""
import json
import os
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim"))
from meter_sim_run import MeterSim  # noqa: E402
from page_browser_test import Browser, chromium_path  # noqa: E402
from velko_host_run import VelkoHost  # noqa: E402

NAME = "Feeder \"A\" 配电柜"
TAGS = {"room": "B2", "circuit": "l1"}

SECTIONS = """(() => [...document.querySelectorAll('section.device')].map(s => ({
  id: s.id,
  name: s.querySelector('.name').textContent,
  tags: s.querySelector('.tags').textContent,
  state: s.querySelector('.state').dataset.state || ''})))()"""


def site(address, devices):
    entries = []
    for data_id in devices:
        d = {"dataId": data_id, "port": "tcp://" + address, "slave": data_id,
             "intervalMs": 300}
        if data_id == 1:
            d["name"] = NAME
            d["tags"] = TAGS
        entries.append(d)
    return {"devices": entries}


def main():
    host_path, sim_path = sys.argv[1], sys.argv[2]
    exe = chromium_path()
    if exe is None:
        print("chromium is not installed (scripts/install-deps installs it)")
        return 1
    work = tempfile.TemporaryDirectory(prefix="velko-reload-")
    failures = []
    sim = MeterSim(sim_path, ["--tcp", "127.0.0.1:0", "--slave", "1,2"])
    site_path = os.path.join(work.name, "site.json")
    with open(site_path, "w", encoding="utf-8") as f:
        json.dump(site(sim.faces["tcp"], [1, 2]), f, ensure_ascii=False)
    host = VelkoHost(host_path, [], source=["--config", site_path])
    browser = Browser(exe, os.path.join(work.name, "profile"))
    try:
        target = browser.call("Target.createTarget", {"url": host.url})["targetId"]
        session = browser.call("Target.attachToTarget",
                               {"targetId": target, "flatten": True})["sessionId"]

        def sections():
            r = browser.call("Runtime.evaluate", {"expression": SECTIONS,
                                                  "returnByValue": True}, session)
            return {s["id"]: s for s in r["result"].get("value") or []}

        def wait(pred, what, timeout=60):
            deadline = time.time() + timeout
            while time.time() < deadline:
                s = sections()
                if pred(s):
                    return s
                time.sleep(0.25)
            failures.append("%s: not within %d s; last %r" % (what, timeout, sections()))
            return sections()

        both = wait(lambda s: all(s.get(i, {}).get("state") == "online"
                                  for i in ("device-1", "device-2")), "both devices online")
        one = both.get("device-1", {})
        if one.get("name") != NAME:
            failures.append("device 1 is named %r" % one.get("name"))
        for key, value in TAGS.items():
            if key + ": " + value not in one.get("tags", ""):
                failures.append("device 1's tags %r lack %s" % (one.get("tags"), key))
        if both.get("device-2", {}).get("name"):
            failures.append("device 2 has a name: %r" % both["device-2"]["name"])

        with open(site_path, "w", encoding="utf-8") as f:
            json.dump(site(sim.faces["tcp"], [1]), f, ensure_ascii=False)
        host.proc.send_signal(signal.SIGHUP)
        after = wait(lambda s: "device-2" not in s and "device-1" in s,
                     "device 2 leaves the page after the reload")
        if after.get("device-1", {}).get("name") != NAME:
            failures.append("device 1 after the reload: %r" % after.get("device-1"))
        api = json.loads(host.get("/api/devices")[2])
        if [d["data_id"] for d in api["devices"]] != [1]:
            failures.append("/api/devices after the reload: %r" % api["devices"])
        metrics = host.get("/metrics")[2]
        if 'data_id="2"' in metrics:
            failures.append("/metrics still has device 2")
        if 'velko_device_info{data_id="1",name="Feeder \\"A\\" 配电柜"' not in metrics:
            failures.append("/metrics names device 1: %r" %
                            [line for line in metrics.splitlines() if "device_info" in line])
        print("page after the reload:", after)
    finally:
        browser.close()
        code = host.stop()
        sim.stop()
        work.cleanup()
    if code != 0:
        failures.append("velko-host exited with %s:\n%s" % (code, "".join(host.err)))
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
