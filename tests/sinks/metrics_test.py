#!/usr/bin/env python3
"""/metrics of a velko-host polling its simulated meter, read with the
Prometheus client's own parser, a strict line check and promtool's lint of
the naming conventions.
usage: metrics_test.py VELKO_HOST [EMULATOR WORDS...]"""
import re
import shutil
import subprocess
import sys
import time

from prometheus_client.parser import text_string_to_metric_families

from velko_host_run import VelkoHost

SAMPLE = re.compile(r'^[a-zA-Z_:][a-zA-Z0-9_:]*'
                    r'(\{[a-zA-Z_][a-zA-Z0-9_]*="(\\.|[^"\\\n])*"'
                    r'(,[a-zA-Z_][a-zA-Z0-9_]*="(\\.|[^"\\\n])*")*\})?'
                    r' (NaN|[+-]Inf|[-+]?[0-9.]+([eE][-+]?[0-9]+)?)$')


def main():
    host = VelkoHost(sys.argv[1], [], emulator=sys.argv[2:])
    failures = []
    try:
        host.wait_rounds(3)
        status, headers, text = host.get("/metrics")
        if status != 200 or not headers["Content-Type"].startswith("text/plain; version=0.0.4"):
            failures.append("status %s, content type %s" % (status, headers["Content-Type"]))
        for line in text.splitlines():
            if line.startswith("# HELP ") or line.startswith("# TYPE "):
                continue
            if not SAMPLE.match(line):
                failures.append("not a sample line: %r" % line)
        promtool = shutil.which("promtool")
        if promtool is None:
            failures.append("no promtool (Debian's prometheus package)")
        else:
            lint = subprocess.run([promtool, "check", "metrics"], input=text, text=True,
                                  capture_output=True, timeout=60)
            if lint.returncode != 0 or lint.stdout.strip() or lint.stderr.strip():
                failures.append("promtool check metrics: exit %d\n%s%s"
                                % (lint.returncode, lint.stdout, lint.stderr))
        families = {f.name: f for f in text_string_to_metric_families(text)}
        # The client's parser names a counter's family without its _total.
        expect_types = {"velko_voltage_volts": "gauge", "velko_current_amperes": "gauge",
                        "velko_power_watts": "gauge", "velko_power_factor_ratio": "gauge",
                        "velko_frequency_hertz": "gauge", "velko_energy_joules": "counter",
                        "velko_temperature_celsius": "gauge", "velko_humidity_ratio": "gauge",
                        "velko_meter_info": "gauge", "velko_meter_settings_info": "gauge",
                        "velko_device_state": "gauge",
                        "velko_last_round_timestamp_seconds": "gauge",
                        "velko_rounds_completed": "counter", "velko_rounds_abandoned": "counter",
                        "velko_request_errors": "counter",
                        "velko_round_duration_seconds": "summary",
                        "velko_active_alarms": "gauge", "velko_history_writable": "gauge",
                        "velko_history_faults": "counter"}
        for name, kind in expect_types.items():
            if name not in families:
                failures.append("no family " + name)
            elif families[name].type != kind:
                failures.append("%s is a %s, not a %s" % (name, families[name].type, kind))
        if "velko_reading" in families:
            failures.append("the old velko_reading family is still there")
        volts = {s.labels["reading"]: s.value for s in families["velko_voltage_volts"].samples
                 if s.labels.get("data_id") == "1"}
        if not 200 < volts.get("voltage_a", 0) < 260 or volts.get("voltage_a") != \
                round(volts.get("voltage_a", 0), 2):
            failures.append("voltage_a %r" % volts.get("voltage_a"))
        energy = [s for s in families["velko_energy_joules"].samples
                  if s.labels.get("reading") == "energy_total"]
        if len(energy) != 1 or energy[0].labels.get("phase") != "total" or \
                not energy[0].value > 0:
            failures.append("energy_total %r" % energy)
        errors = {s.labels["kind"]: s.value for s in families["velko_request_errors"].samples
                  if s.name == "velko_request_errors_total"}
        if sorted(errors) != sorted(["timeout", "crc", "exception", "reply", "line", "device"]):
            failures.append("error kinds %r" % errors)
        last = [s.value for s in families["velko_last_round_timestamp_seconds"].samples]
        if len(last) != 1 or abs(last[0] - time.time()) > 60:
            failures.append("last round %r, now %r" % (last, time.time()))
        state = {s.labels["state"]: s.value for s in families["velko_device_state"].samples}
        if state != {"online": 1.0, "offline": 0.0, "unknown": 0.0}:
            failures.append("device state %r" % state)
        completed = [s.value for s in families["velko_rounds_completed"].samples
                     if s.name == "velko_rounds_completed_total"]
        if not completed or completed[0] < 3:
            failures.append("rounds completed %r" % completed)
        durations = {s.name: s.value for s in families["velko_round_duration_seconds"].samples}
        if durations.get("velko_round_duration_seconds_count", 0) < 3 or \
                not durations.get("velko_round_duration_seconds_sum", 0) > 0:
            failures.append("round duration %r" % durations)
        writable = [s.value for s in families["velko_history_writable"].samples]
        if writable != [1.0]:
            failures.append("history writable %r" % writable)
        for name in ("velko_history_rows", "velko_history_size_bytes",
                     "velko_history_filesystem_free_bytes"):
            got = [s.value for s in families[name].samples] if name in families else []
            if len(got) != 1 or got[0] < 0:
                failures.append("%s %r" % (name, got))
        import json
        _, _, body = host.get("/api/health")
        health = json.loads(body)
        unit = health.get("unit") or {}
        if unit.get("event") != "unit_health" or not unit.get("history_bytes", 0) > 0 or \
                not unit.get("free_bytes", 0) > 0 or unit.get("site_file_sha256") is not None:
            failures.append("unit health %r" % unit)
        devices = health.get("devices", [])
        if len(devices) != 1 or sorted(devices[0].get("errors", {})) != \
                sorted(["timeout", "crc", "exception", "reply", "line", "device"]) or \
                not devices[0].get("response_ms", 0) > 0:
            failures.append("device health %r" % devices)
        # Read-only: nothing but GET is answered.
        import urllib.request
        import urllib.error
        try:
            urllib.request.urlopen(urllib.request.Request(host.url + "metrics", data=b"x"),
                                   timeout=10)
            failures.append("POST /metrics was answered")
        except urllib.error.HTTPError as e:
            if e.code < 400:
                failures.append("POST /metrics: %d" % e.code)
    finally:
        code = host.stop()
    if code != 0:
        failures.append("velko-host exited with %s:\n%s" % (code, "".join(host.err)))
    for f in failures:
        print("FAIL:", f)
    print("metrics: %d families checked, %d failures" % (len(expect_types), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
