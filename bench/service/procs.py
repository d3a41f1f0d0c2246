"""The processes a whole-service benchmark runs: vira serve, nginx, commands.

Every server here listens on 127.0.0.1 only and is stopped by its process ID.
"""

import json
import os
import platform
import shutil
import signal
import socket
import subprocess
import time

DEVNULL = subprocess.DEVNULL


def sh(command, **kw):
    """Runs a shell command; a failure raises with its standard error."""
    done = subprocess.run(["bash", "-c", "set -eo pipefail; " + command],
                          stdout=DEVNULL, stderr=subprocess.PIPE, **kw)
    if done.returncode != 0:
        raise RuntimeError(f"{command!r} failed: {done.stderr.decode(errors='replace')}")


def curl(args, want_status):
    """A shell command running curl with args that fails, telling the status
    and the answer, unless the answer has want_status."""
    return (f"answer=$(mktemp) && code=$(curl -sS -o $answer -w '%{{http_code}}' {args})"
            f" && {{ test \"$code\" = {want_status} || {{ echo \"HTTP $code: $(head -c 500 $answer)\" >&2;"
            f" rm -f $answer; exit 1; }}; }} && rm -f $answer")


def timed_sh(command):
    start = time.perf_counter()
    sh(command)
    return time.perf_counter() - start


def output(args, **kw):
    """A command's standard output; a failure raises with its standard error."""
    done = subprocess.run(args, capture_output=True, text=True, **kw)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed: {done.stderr}")
    return done.stdout


def free_port():
    """A loopback port free now (nginx cannot be told to pick one itself)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(proc, sig=signal.SIGTERM, grace=15):
    """Stops proc with sig, killing it after grace seconds; returns its exit
    status, or None when it had to be killed."""
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            return None
    return proc.returncode


def proc_status(pid, fields):
    """Numeric lines of /proc/<pid>/status read at one instant, by name:
    memory (VmRSS, VmHWM, RssAnon) in KiB, Threads as a count."""
    found = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in fields:
                found[name] = int(value.split()[0])
    if missing := set(fields) - set(found):
        raise RuntimeError(f"no {', '.join(sorted(missing))} in /proc/{pid}/status")
    return found


def proc_status_kib(pid, field):
    """A memory line of /proc/<pid>/status (VmRSS, VmHWM) in KiB."""
    return proc_status(pid, (field,))[field]


def machine(scratch):
    """The facts a benchmark report names: CPU, memory, kernel, the disk
    under scratch, the load average now."""
    def first(path, prefix):
        with open(path) as f:
            return next((line.split(":", 1)[1].strip() for line in f if line.startswith(prefix)), "?")

    df = output(["df", "-h", "--output=source,fstype,size", scratch]).splitlines()[-1].split()
    device = os.path.basename(df[0])
    rotational = "?"
    try:
        with open(f"/sys/block/{device}/queue/rotational") as f:
            rotational = "rotational" if f.read().strip() == "1" else "non-rotational"
    except OSError:
        pass
    return {
        "cpu": f"{os.cpu_count()} × {first('/proc/cpuinfo', 'model name')}",
        "memory": f"{int(first('/proc/meminfo', 'MemTotal').split()[0]) / (1 << 20):.1f} GiB",
        "kernel": platform.release(),
        "disk": f"{df[0]} {df[1]}, {df[2]}, {rotational}",
        "load": load_average(),
    }


def load_average():
    """The 1, 5 and 15 minute load averages, as texts."""
    with open("/proc/loadavg") as f:
        return f.read().split()[:3]


class Vira:
    """vira serve on 127.0.0.1:0 over a fresh data directory in workdir,
    with one admin token. Its log (one JSON line per event, one per request)
    goes to workdir/serve.log, away from the benchmark's own output."""

    def __init__(self, binary, workdir, env=None):
        os.makedirs(workdir)
        self.workdir = workdir
        self.binary = binary
        self.env = dict(os.environ, **(env or {}))
        # In an empty directory the token command writes vira.yaml itself.
        self.token = self.new_token("admin", "admin")
        self.header_file = os.path.join(workdir, "auth.header")
        with open(self.header_file, "w") as f:
            f.write(f"Authorization: Bearer {self.token}\n")
        self.token_file = os.path.join(workdir, "token")
        with open(self.token_file, "w") as f:
            f.write(self.token + "\n")
        self.log_path = os.path.join(workdir, "serve.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([binary, "serve", "--http-addr", "127.0.0.1:0"], cwd=workdir,
                                         env=self.env, stdin=DEVNULL, stdout=DEVNULL, stderr=log)
        self.addr = self._wait_listening()
        self.url = f"http://{self.addr}"

    def _wait_listening(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"vira serve exited with {self.proc.returncode}; see {self.log_path}")
            with open(self.log_path, "rb") as f:
                for line in f:
                    if b'"vira listening"' in line:
                        return json.loads(line)["address"]
            time.sleep(0.05)
        raise RuntimeError("vira serve did not report its address")

    def new_token(self, name, permission):
        """Creates a token with vira token create (also while serving) and
        returns its secret."""
        subprocess.run([self.binary, "token", "create", name, "--permission", permission],
                       cwd=self.workdir, env=self.env, check=True, stdout=DEVNULL)
        return output([self.binary, "token", "reveal", name], cwd=self.workdir, env=self.env).strip()

    @property
    def pid(self):
        return self.proc.pid

    def stop(self):
        """SIGTERM; returns the exit status, None when it had to be killed."""
        return stop(self.proc)


class Nginx:
    """nginx in the foreground serving workdir/www on a free loopback port,
    with an access log like vira's, so both sides write one line a request."""

    def __init__(self, workdir, files):
        www = os.path.join(workdir, "www")
        os.makedirs(www)
        # nginx's workers may run as another user: they must see the files.
        for path in (workdir, www):
            os.chmod(path, 0o755)
        for name, content in files.items():
            with open(os.path.join(www, name), "wb") as f:
                f.write(content)
        self.port = free_port()
        temp = os.path.join(workdir, "temp")
        os.makedirs(temp)
        conf = os.path.join(workdir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""daemon off;
worker_processes auto;
pid {workdir}/nginx.pid;
error_log {workdir}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log {workdir}/access.log;
  keepalive_requests 100000000;
  client_body_temp_path {temp}/body;
  proxy_temp_path {temp}/proxy;
  fastcgi_temp_path {temp}/fastcgi;
  uwsgi_temp_path {temp}/uwsgi;
  scgi_temp_path {temp}/scgi;
  default_type application/json;
  server {{
    listen 127.0.0.1:{self.port};
    root {www};
  }}
}}
""")
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        self.proc = subprocess.Popen([nginx, "-c", conf, "-p", workdir], stdin=DEVNULL,
                                     stdout=DEVNULL, stderr=open(os.path.join(workdir, "stderr.log"), "wb"))
        self.url = f"http://127.0.0.1:{self.port}"
        self._wait_ready(workdir)

    def _wait_ready(self, workdir, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"nginx exited at start; see {workdir}/stderr.log")
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("nginx did not start listening")

    def stop(self):
        stop(self.proc, signal.SIGQUIT)
