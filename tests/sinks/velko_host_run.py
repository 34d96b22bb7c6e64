"""Starts velko-host with its live page on a free loopback port, for the
page and metrics tests; stops it on exit."""
import os
import re
import signal
import subprocess
import tempfile
import threading
import time
import urllib.request


class VelkoHost:
    # The meters it polls: its simulated one unless told otherwise; env:
    # velko-host's environment (default this one's).
    SIMULATE = ("--simulate", "--interval", "250")

    def __init__(self, host_path, extra_args, emulator=(), source=SIMULATE, env=None):
        self.dir = tempfile.TemporaryDirectory(prefix="velko-test-")
        args = (list(emulator) + [host_path] + list(source) +
                ["--history", os.path.join(self.dir.name, "h.db"),
                 "--driver-log", os.path.join(self.dir.name, "driver.log"),
                 "--http", "127.0.0.1:0"] + list(extra_args))
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True, env=env)
        self.err = []
        self.url = None
        self._found = threading.Event()
        threading.Thread(target=self._read_err, daemon=True).start()
        if not self._found.wait(60):
            self.stop()
            raise RuntimeError("velko-host did not say where its page is:\n" + "".join(self.err))

    def _read_err(self):
        for line in self.proc.stderr:
            self.err.append(line)
            m = re.search(r"the live page is on (http://\S+/),", line)
            if m:
                self.url = m.group(1)
                self._found.set()

    def get(self, path):
        with urllib.request.urlopen(self.url + path.lstrip("/"), timeout=10) as r:
            return r.status, r.headers, r.read().decode("utf-8")

    def wait_rounds(self, n, timeout=60):
        import json
        deadline = time.time() + timeout
        while time.time() < deadline:
            _, _, body = self.get("/api/devices")
            devices = json.loads(body)["devices"]
            if devices and devices[0]["round"] >= n:
                return
            time.sleep(0.2)
        raise RuntimeError("fewer than %d rounds in %d s" % (n, timeout))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.dir.cleanup()
        return self.proc.returncode
