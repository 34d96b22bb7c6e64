#!/usr/bin/env python3
"""The live page of a velko-host polling two meters (two meter-sim processes,
one pseudo-terminal each), loaded in headless Chromium over the DevTools
protocol (a pipe, no network client), and read from the page itself: the DOM
and its computed styles.

- An alarm raised on meter 1 marks its reading's row, is listed with its
  level, threshold and time, and counts and colours meter 1's card; meter
  2's card says no alarms and its "none" is not red.
- Meter 2 stopped (SIGSTOP of its meter-sim) turns its card offline, not
  green, while meter 1 stays online.
- velko-host stopped (SIGSTOP) turns every card stale, not green.
- Meter 2's rounds, three or more a second apart and then two 30 s apart
  (its meter-sim stopped and let go twice), are drawn at x positions
  proportional to their round times as /api/history gives them.
- Every time is on the unit's 24-hour clock (velko-host runs with TZ=VLK-8,
  the browser in New York): no AM/PM, the zone shown, the alarm's time the
  unit's.
- At 400 px wide nothing scrolls sideways and the title stays on one line.
Screenshots at 1280 and 400 px are kept as the test's artefacts.
usage: page_browser_test.py VELKO_HOST METER_SIM ARTEFACT_DIR
Native only: a browser does not run under the armhf emulator."""
import base64
import datetime
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

from velko_host_run import VelkoHost

NAME = "Feeder <b>A</b> 配电柜"  # markup in a name is text on the page
ZONE = "VLK-8"  # POSIX: the zone VLK, eight hours east of UTC; needs no tzdata
OFFSET = datetime.timedelta(hours=8)

# Meter 1: phase A's simulated current (some 8 to 12 A) is above 5 A from
# the first round, so its level-2 alarm is raised at once.
ALARM_SETTING = {
    "appSetting": {"b_mode": "5"},
    "thresholdSetting": {
        "ia": {"ID": "0418102", "SignalName": "A相电流",
               "UpValue": "5", "UpReconverValue": "4", "UpAlarmLevel": "2"}
    },
}

PAGE_STATE = r"""(() => {
  const style = e => e ? getComputedStyle(e) : null;
  const cards = {};
  for (const c of document.querySelectorAll('#overview .card')) {
    const badge = c.querySelector('.state'), count = c.querySelector('.alarm-count');
    const volts = c.querySelector('dd[data-key="A相电压"]');
    cards[c.id.replace('card-', '')] = {
      state: c.dataset.state, level: c.dataset.level, name: c.querySelector('h2 a').textContent,
      badge: badge.textContent, badgeBg: style(badge).backgroundColor,
      count: count.textContent, countBg: style(count).backgroundColor,
      border: style(c).borderLeftColor, volts: volts ? volts.textContent : null,
      round: c.querySelector('.round').textContent};
  }
  const devices = {};
  for (const s of document.querySelectorAll('section.device')) {
    const none = s.querySelector('ul.alarms li.none');
    devices[s.id.replace('device-', '')] = {
      state: s.dataset.state,
      rows: [...s.querySelectorAll('table.readings tr')].map(tr => ({
        key: tr.dataset.key, alarm: tr.classList.contains('alarm'), level: tr.dataset.level || null,
        bg: style(tr).backgroundColor, value: tr.querySelector('td.value').textContent})),
      alarms: [...s.querySelectorAll('ul.alarms li.alarm')].map(li => ({
        signal: li.dataset.signal, level: li.dataset.level, text: li.textContent,
        color: style(li).color})),
      none: none ? style(none).color : null};
  }
  const h1 = document.querySelector('h1');
  return {ready: Object.keys(cards).length > 0, cards: cards, devices: devices,
          status: document.getElementById('status').textContent,
          clock: document.getElementById('clock').textContent,
          text: document.body.innerText,
          scrollWidth: document.documentElement.scrollWidth,
          clientWidth: document.documentElement.clientWidth,
          titleHeight: h1.getBoundingClientRect().height,
          titleLine: parseFloat(style(h1).fontSize) * 1.6};
})()"""

# The drawn points of one chart: each row's x value (the unit's wall-clock
# milliseconds) and where the chart put it, in pixels, as the library drew it.
CHART = r"""((id, key) => {
  const f = document.querySelector('#device-' + id + ' figure.trend[data-key="' + key + '"]');
  const box = f ? f.querySelector('.chart') : null;
  if (!box || !box.chart) return null;
  const g = box.chart, points = [];
  for (let i = 0; i < g.numRows(); i++) {
    const v = g.getValue(i, 1);
    if (v === null || (Array.isArray(v) && v[1] === null)) continue;
    const x = g.getValue(i, 0);
    points.push([x, g.toDomXCoord(x)]);
  }
  return {points: points, window: g.xAxisRange(), caption: f.querySelector('figcaption').textContent};
})"""


def chromium_path():
    for p in (os.environ.get("VELKO_CHROMIUM"), shutil.which("chromium"), "/usr/bin/chromium",
              shutil.which("chromium-browser")):
        if p and os.path.exists(p):
            return p
    return None


class Browser:
    """Chromium with --remote-debugging-pipe: commands on fd 3, answers on fd 4."""

    def __init__(self, exe, profile):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()

        def fds():
            # Through fds above 4 first, so neither end lands on the other.
            r, w = os.dup(to_browser_r), os.dup(from_browser_w)
            r, w = os.dup2(r, 100), os.dup2(w, 101)
            os.dup2(r, 3)
            os.dup2(w, 4)

        args = [exe, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--hide-scrollbars", "--user-data-dir=" + profile,
                "--window-size=1280,1600", "--remote-debugging-pipe", "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")  # root only: the sandbox refuses to run as root
        self.log = open(os.path.join(profile + "-log.txt"), "w")
        self.proc = subprocess.Popen(args, preexec_fn=fds, stdout=subprocess.DEVNULL,
                                     stderr=self.log, close_fds=False)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.next_id = 0
        self.buffer = b""

    def call(self, method, params=None, session=None, timeout=30):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        try:
            os.write(self.to_browser, json.dumps(msg).encode() + b"\0")
        except BrokenPipeError:
            self.log.flush()
            with open(self.log.name) as f:
                raise RuntimeError("the browser is gone:\n" + f.read()[-3000:])
        deadline = time.time() + timeout
        while time.time() < deadline:
            while b"\0" in self.buffer:
                raw, self.buffer = self.buffer.split(b"\0", 1)
                answer = json.loads(raw)
                if answer.get("id") == self.next_id:
                    if "error" in answer:
                        raise RuntimeError("%s: %s" % (method, answer["error"]))
                    return answer["result"]
            chunk = os.read(self.from_browser, 65536)
            if not chunk:
                self.log.flush()
                with open(self.log.name) as f:
                    raise RuntimeError("the browser closed its pipe:\n" + f.read()[-3000:])
            self.buffer += chunk
        raise RuntimeError(method + ": no answer")

    def close(self):
        try:
            self.call("Browser.close", timeout=5)
        except Exception:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Sim:
    """One meter-sim on a pseudo-terminal of its own, which it prints first."""

    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        self.pty = self.proc.stdout.readline().strip()
        if not self.pty.startswith("/dev/"):
            raise RuntimeError("meter-sim said no pty: %r" % self.pty)

    def pause(self):
        self.proc.send_signal(signal.SIGSTOP)

    def resume(self):
        self.proc.send_signal(signal.SIGCONT)

    def stop(self):
        self.resume()
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def rgb(text):
    """(r, g, b) of a computed colour "rgb(r, g, b)" or "rgba(...)"."""
    inside = text[text.index("(") + 1:text.index(")")]
    return tuple(int(float(v)) for v in inside.split(",")[:3])


def reddish(text):
    r, g, b = rgb(text)
    return r > 150 and g < 110 and b < 110


def greenish(text):
    r, g, b = rgb(text)
    return g > r + 30 and g > b + 30


def unit_clock(iso_text):
    """An ISO time with its offset on the unit's clock, as the page writes it."""
    t = datetime.datetime.fromisoformat(iso_text)
    return (t.astimezone(datetime.timezone(OFFSET))).strftime("%Y-%m-%d %H:%M:%S")


def main():
    host_path, sim_path, artefacts = sys.argv[1], sys.argv[2], sys.argv[3]
    exe = chromium_path()
    if exe is None:
        print("chromium is not installed (scripts/install-deps installs it)")
        return 1
    os.makedirs(artefacts, exist_ok=True)
    work = tempfile.TemporaryDirectory(prefix="velko-browser-")
    sims = [Sim(sim_path), Sim(sim_path)]
    site = {
        "devices": [
            {"dataId": i + 1, "port": sims[i].pty, "slave": 1, "intervalMs": 1000,
             "timeoutMs": 300, "offlineAfter": 2, "setting": setting}
            for i, setting in enumerate([ALARM_SETTING, {}])
        ],
        "http": {"trendKeys": ["A相电压", "A相电流", "总有功功率"], "trendMinutes": 10},
    }
    site["devices"][0]["name"] = NAME
    site_path = os.path.join(work.name, "site.json")
    with open(site_path, "w", encoding="utf-8") as f:
        json.dump(site, f, ensure_ascii=False)
    host = VelkoHost(host_path, [], source=["--config", site_path],
                     env=dict(os.environ, TZ=ZONE))
    browser = Browser(exe, os.path.join(work.name, "profile"))
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)
        return ok

    def api(path):
        _, _, body = host.get(path)
        return json.loads(body)

    def device(id_):
        return next(d for d in api("/api/devices")["devices"] if d["data_id"] == id_)

    try:
        target = browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = browser.call("Target.attachToTarget",
                               {"targetId": target, "flatten": True})["sessionId"]
        browser.call("Emulation.setTimezoneOverride", {"timezoneId": "America/New_York"}, session)
        browser.call("Page.navigate", {"url": host.url}, session)

        def evaluate(expression):
            r = browser.call("Runtime.evaluate", {"expression": expression,
                                                  "returnByValue": True}, session)
            return r["result"].get("value")

        def page():
            return evaluate(PAGE_STATE) or {"ready": False}

        def wait(pred, what, timeout=60):
            deadline = time.time() + timeout
            p = page()
            while time.time() < deadline:
                try:
                    if p.get("ready") and pred(p):
                        return p
                except (KeyError, IndexError, TypeError, StopIteration):
                    pass
                time.sleep(0.25)
                p = page()
            failures.append("%s: not within %d s; last %s" % (what, timeout,
                                                              json.dumps(p, ensure_ascii=False)[:3000]))
            return None

        def wait_round(id_, after, timeout=60):
            """The device's round number once it is above `after`."""
            deadline = time.time() + timeout
            while time.time() < deadline:
                d = device(id_)
                if d["round"] > after:
                    return d["round"]
                time.sleep(0.1)
            raise RuntimeError("device %d: no round after %d in %d s" % (id_, after, timeout))

        def screenshot(name):
            shot = browser.call("Page.captureScreenshot", {"format": "png",
                                                           "captureBeyondViewport": True}, session)
            path = os.path.join(artefacts, name)
            with open(path, "wb") as f:
                f.write(base64.b64decode(shot["data"]))
            print("screenshot:", path)

        # --- both online, the alarm on meter 1 ------------------------------
        p = wait(lambda p: p["cards"]["1"]["state"] == "online" and p["cards"]["2"]["state"] ==
                 "online" and p["devices"]["1"]["alarms"], "both online, meter 1's alarm shown")
        if p:
            c1, c2, d1 = p["cards"]["1"], p["cards"]["2"], p["devices"]["1"]
            check(c1["name"] == NAME, "card 1 has the site file's name: %r" % c1["name"])
            check(p["cards"]["2"]["name"] == "data id 2",
                  "card 2, unnamed, is named by its data id: %r" % p["cards"]["2"]["name"])
            check(c1["level"] == "2" and c1["count"] == "1 alarm raised",
                  "card 1 counts its alarm: %r %r" % (c1["level"], c1["count"]))
            check(rgb(c1["countBg"]) == (239, 108, 0) and rgb(c1["border"]) == (239, 108, 0),
                  "card 1 in the level-2 colour: %s, %s" % (c1["countBg"], c1["border"]))
            check(greenish(c1["badgeBg"]), "card 1's online badge: %s" % c1["badgeBg"])
            check(c1["volts"] and c1["volts"].endswith(" V"), "card 1's voltage: %r" % c1["volts"])
            row = next(r for r in d1["rows"] if r["key"] == "A相电流")
            others = [r for r in d1["rows"] if r["key"] != "A相电流"]
            check(row["alarm"] and row["level"] == "2", "the current's row is marked: %r" % row)
            check(rgb(row["bg"]) != rgb(others[0]["bg"]),
                  "the marked row stands out: %s vs %s" % (row["bg"], others[0]["bg"]))
            check(not any(r["alarm"] for r in others), "only the current's row is marked")
            alarm = d1["alarms"][0]
            check(alarm["signal"].startswith("0418102") and alarm["level"] == "2",
                  "the alarm listed: %r" % alarm)
            for part in ("A相电流", "level 2", "threshold 5 A", "since 20"):
                check(part in alarm["text"], "the alarm says %r: %r" % (part, alarm["text"]))
            check(c2["level"] == "none" and c2["count"] == "no alarms",
                  "card 2 has no alarm: %r %r" % (c2["level"], c2["count"]))
            none = p["devices"]["2"]["none"]
            check(none is not None and not reddish(none), "meter 2's \"none\" is not red: %r" % none)
            check(not reddish(c2["countBg"]), "card 2's count is not red: %s" % c2["countBg"])
            # One clock: the unit's, with its zone, 24 hours, also for the round.
            check("VLK (UTC+08:00)" in p["clock"], "the zone shown: %r" % p["clock"])
            check(" AM" not in p["text"] and " PM" not in p["text"], "a 12-hour clock on the page")
            raised = device(1)["alarms"][0]["time"]
            check("since " + unit_clock(raised) in alarm["text"],
                  "the alarm's time %s as %s: %r" % (raised, unit_clock(raised), alarm["text"]))

        # --- meter 2's rounds: a second apart, then two 30 s apart; offline --
        n = wait_round(2, 3)
        sims[1].pause()
        stopped = time.time()
        p = wait(lambda p: p["cards"]["2"]["state"] == "offline", "card 2 offline", timeout=30)
        if p:
            c2 = p["cards"]["2"]
            check(c2["badge"].startswith("offline"), "card 2's badge: %r" % c2["badge"])
            check(not greenish(c2["badgeBg"]) and not greenish(c2["border"]),
                  "card 2 offline is not green: %s, %s" % (c2["badgeBg"], c2["border"]))
            check(p["cards"]["1"]["state"] == "online", "card 1 stays online")
        for _ in range(2):
            time.sleep(max(0.0, stopped + 30 - time.time()))
            sims[1].resume()
            n = wait_round(2, n)
            sims[1].pause()
            stopped = time.time()
        time.sleep(max(0.0, stopped + 30 - time.time()))
        sims[1].resume()
        wait_round(2, n)

        # --- the trend on a true time axis -----------------------------------
        key = "A相电压"
        rows = api("/api/history?id=2&key=%s&minutes=10" % urllib.parse.quote(key))["points"]
        times = sorted({int(datetime.datetime.fromisoformat(r["time"]).timestamp()) for r in rows
                        if "T" in r["time"]})
        steps = [b - a for a, b in zip(times, times[1:])]
        check(sum(1 for s in steps if s <= 2) >= 2 and sum(1 for s in steps if s >= 25) >= 2,
              "the rounds a second and 30 s apart: steps %r" % steps)
        evaluate("document.querySelector('#device-2 .ranges button[data-minutes=\"10\"]').click()")
        offset_ms = int(OFFSET.total_seconds() * 1000)
        want = [t * 1000 + offset_ms for t in times]
        chart = None
        deadline = time.time() + 30
        while time.time() < deadline:
            chart = evaluate("%s(2, %s)" % (CHART, json.dumps(key)))
            if chart and set(want) <= {x for x, _ in chart["points"]}:
                break
            time.sleep(0.5)
        if check(chart and set(want) <= {x for x, _ in chart["points"]},
                 "every round of the history drawn at its time: %r of %r" %
                 (chart and [x for x, _ in chart["points"]][:40], want[:40])):
            px = dict((x, pos) for x, pos in chart["points"])
            first, last = want[0], want[-1]
            scale = (px[last] - px[first]) / (last - first)
            check(scale > 0, "later rounds to the right")
            worst = max(abs(px[x] - (px[first] + scale * (x - first))) for x in want)
            check(worst <= 1.5, "x proportional to time: %.2f px off" % worst)
            check(chart["window"][1] - chart["window"][0] == 600000,
                  "the axis spans the 10 minutes: %r" % chart["window"])
            check("VLK (UTC+08:00)" in chart["caption"], "the chart's zone: %r" % chart["caption"])
            print("drawn: %d rounds, steps %r s, %.3f px/s" % (len(want), steps, scale * 1000))
        screenshot("page-1280.png")

        # --- 400 px wide ------------------------------------------------------
        browser.call("Emulation.setDeviceMetricsOverride",
                     {"width": 400, "height": 1600, "deviceScaleFactor": 1, "mobile": True},
                     session)
        time.sleep(1.5)
        p = page()
        check(p["scrollWidth"] <= p["clientWidth"],
              "at 400 px: %d px wide content in %d" % (p["scrollWidth"], p["clientWidth"]))
        check(p["titleHeight"] <= p["titleLine"], "the title on one line: %.1f px high" %
              p["titleHeight"])
        screenshot("page-400.png")

        # --- velko-host gone --------------------------------------------------
        host.proc.send_signal(signal.SIGSTOP)
        p = wait(lambda p: all(c["state"] == "stale" for c in p["cards"].values()),
                 "every card stale", timeout=20)
        host.proc.send_signal(signal.SIGCONT)
        if p:
            for id_, c in p["cards"].items():
                check(c["badge"] == "stale" and not greenish(c["badgeBg"]),
                      "card %s stale: %r %s" % (id_, c["badge"], c["badgeBg"]))
            check("no answer from velko-host" in p["status"], "the status: %r" % p["status"])
        wait(lambda p: p["cards"]["1"]["state"] == "online", "card 1 online again", timeout=20)
    finally:
        browser.close()
        code = host.stop()
        for s in sims:
            s.stop()
        work.cleanup()
    if code != 0:
        failures.append("velko-host exited with %s:\n%s" % (code, "".join(host.err)))
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
