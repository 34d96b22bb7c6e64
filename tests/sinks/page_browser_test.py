#!/usr/bin/env python3
"""The live page of a velko-host polling its simulated meter, loaded in
headless Chromium over the DevTools protocol (a pipe, no network client):
the DOM shows the state, the readings, an alarm appearing once phase A's
current crosses its threshold, and trend plots with points. A screenshot
is kept as the test's artefact.
usage: page_browser_test.py VELKO_HOST SCREENSHOT.png
Native only: a browser does not run under the armhf emulator."""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from velko_host_run import VelkoHost

# Phase A's simulated current swings 10 +- 2 A over 40 s, from 10 A at
# start: it passes 11.9 A some 8 s in, after the page has loaded.
SETTING = {
    "appSetting": {"b_mode": "5"},
    "thresholdSetting": {
        "ia": {"ID": "0418102", "SignalName": "A相电流",
               "UpValue": "11.9", "UpReconverValue": "11.5", "UpAlarmLevel": "3"}
    },
}

PAGE_STATE = """(() => {
  const s = document.querySelector('#device-1');
  if (!s) return {ready: false};
  const cell = k => { const r = s.querySelector('tr[data-key="' + k + '"] td.value');
                      return r ? r.textContent : null; };
  const plots = [...s.querySelectorAll('svg.trend')].map(svg => {
    const line = svg.querySelector('polyline');
    return {key: svg.dataset.key,
            points: line ? line.getAttribute('points').trim().split(/\\s+/).length : 0};
  });
  return {ready: true,
          state: s.querySelector('.state').dataset.state,
          round: s.querySelector('.round').textContent,
          voltage: cell('A相电压'), current: cell('A相电流'),
          alarms: [...s.querySelectorAll('li.alarm')].map(li => ({signal: li.dataset.signal,
                                                                 text: li.textContent})),
          plots: plots};
})()"""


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
                "--disable-sync", "--user-data-dir=" + profile, "--window-size=1100,1500",
                "--remote-debugging-pipe", "about:blank"]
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


def main():
    host_path, screenshot = sys.argv[1], sys.argv[2]
    exe = chromium_path()
    if exe is None:
        print("chromium is not installed (scripts/install-deps installs it)")
        return 1
    work = tempfile.TemporaryDirectory(prefix="velko-browser-")
    setting = os.path.join(work.name, "setting.json")
    with open(setting, "w", encoding="utf-8") as f:
        json.dump(SETTING, f, ensure_ascii=False)
    host = VelkoHost(host_path, ["--setting", setting])
    browser = Browser(exe, os.path.join(work.name, "profile"))
    failures = []
    try:
        target = browser.call("Target.createTarget", {"url": host.url})["targetId"]
        session = browser.call("Target.attachToTarget",
                               {"targetId": target, "flatten": True})["sessionId"]

        def page():
            r = browser.call("Runtime.evaluate", {"expression": PAGE_STATE,
                                                  "returnByValue": True}, session)
            return r["result"].get("value") or {"ready": False}

        def wait(pred, what, timeout=60):
            deadline = time.time() + timeout
            while time.time() < deadline:
                p = page()
                if p.get("ready") and pred(p):
                    return p
                time.sleep(0.25)
            failures.append("%s: not within %d s; last %r" % (what, timeout, page()))
            return page()

        first = wait(lambda p: p["voltage"] not in (None, "-"), "readings shown")
        if first.get("state") != "online":
            failures.append("state %r" % first.get("state"))
        if first.get("alarms"):
            failures.append("an alarm before the threshold was crossed: %r" % first["alarms"])
        try:
            if not 200 < float(first["voltage"]) < 260:
                failures.append("phase A voltage %r" % first["voltage"])
        except (TypeError, ValueError):
            failures.append("phase A voltage %r" % first.get("voltage"))
        raised = wait(lambda p: any(a["signal"].startswith("0418102") for a in p["alarms"]),
                      "the phase A current alarm appears")
        alarm = [a for a in raised.get("alarms", []) if a["signal"].startswith("0418102")]
        if alarm and "A相电流" not in alarm[0]["text"]:
            failures.append("alarm text %r" % alarm[0]["text"])
        # The trends refresh every 10 s: the second drawing has several points.
        plotted = wait(lambda p: len(p["plots"]) == 3 and all(q["points"] >= 5
                                                                for q in p["plots"]),
                       "three trend plots with points", timeout=40)
        keys = [q["key"] for q in plotted.get("plots", [])]
        if keys != ["A相电压", "A相电流", "总有功功率"]:
            failures.append("plots %r" % keys)
        shot = browser.call("Page.captureScreenshot", {"format": "png"}, session)
        os.makedirs(os.path.dirname(os.path.abspath(screenshot)), exist_ok=True)
        with open(screenshot, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        print("screenshot:", os.path.abspath(screenshot))
        print("page: %s, %s, alarms %r, plots %r" % (plotted.get("state"), plotted.get("round"),
                                                    [a["signal"] for a in plotted["alarms"]],
                                                    plotted.get("plots")))
    finally:
        browser.close()
        code = host.stop()
        work.cleanup()
    if code != 0:
        failures.append("velko-host exited with %s:\n%s" % (code, "".join(host.err)))
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
