"""Starts meter-sim with its faces on free loopback ports and reads their
port texts from its standard output; stops it on exit. Registers to pin go in
an image per slave."""
import os
import signal
import subprocess
import tempfile


class MeterSim:
    def __init__(self, sim_path, args, images=None, emulator=()):
        """images: {slave: {register: value}}, each loaded into that slave."""
        self.dir = tempfile.TemporaryDirectory(prefix="velko-sim-")
        image_args = []
        for slave, regs in (images or {}).items():
            path = os.path.join(self.dir.name, "slave%d.txt" % slave)
            with open(path, "w") as f:
                for reg, value in regs.items():
                    f.write("%d %d\n" % (reg, value))
            image_args += ["--image", "%d=%s" % (slave, path)]
        self.proc = subprocess.Popen(list(emulator) + [sim_path] + list(args) + image_args,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.faces = {}
        expected = sum(1 for a in args if a in ("--tcp", "--rtu-tcp"))
        while len(self.faces) < expected:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("meter-sim said no port:\n" + self.proc.stderr.read())
            scheme, _, address = line.strip().partition("://")
            self.faces[scheme] = address

    def port(self, scheme):
        """The TCP port of the face "tcp" or "rtu+tcp"."""
        return int(self.faces[scheme].rsplit(":", 1)[1])

    def stop(self):
        """Stops meter-sim; its exit code and what it wrote on stderr."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode, self.proc.stderr.read()
