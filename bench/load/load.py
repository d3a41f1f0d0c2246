"""Load test of vira serve, run by bench/load/run after it has built the binaries.

For a fixed time three load generators run at once against one vira serve:
HEAD checks of stored assets (bench_http_load, as wrk cannot read answers to
HEAD that carry a Content-Length), GET /api/v1/releases and PUTs of new
assets (wrk with bench/load/wrk.lua). Meanwhile one thread publishes a
release of thousands of files several times, so retention removes releases
while requests run, and another samples the server's resident memory. Then
the service is checked and stopped with SIGTERM. Prints a Markdown report;
exits 1 when any request or check failed or memory grew past its bound.
"""

import argparse
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "service"))

import content  # noqa: E402
from content import MIB, upload_assets  # noqa: E402
from procs import Vira, load_average, machine, proc_status  # noqa: E402

WRK_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wrk.lua")
# Retention keeps this many releases besides the current one: with a few
# publishes a run, it removes releases while the load runs.
KEEP_RELEASES = 2
HEAD_CONNS, GET_CONNS, PUT_CONNS = 32, 16, 8
PUT_MIN_BYTES, PUT_MAX_BYTES = 4 * 1024, 64 * 1024
# A listing waits for the release operation lock, which a publish holds from
# its first body byte to its retention, so its latency can reach a whole
# publish under load (seconds); a request still unanswered after this is a
# timeout, and a failure.
REQUEST_TIMEOUT_S = 30
# Memory after the load may exceed the idle size by this much. The load runs
# about 60 connection threads at once; glibc gives busy threads their own
# malloc arenas (up to 8 per core) and keeps what they freed for reuse, and
# the SQLite page cache fills: tens of MiB that stay without being a leak.
# A leak of a few hundred bytes a request, or of one buffer a publish, passes
# this bound within one full run (the report names the smallest leak a
# request that it catches).
RSS_BOUND_MIB = 64
# How long a worker thread of vira serve waits for work before it ends, and
# how many idle workers it keeps however long they wait (for the next burst).
WORKER_IDLE_S = 10
SPARE_WORKERS = 2
SAMPLE_EVERY_S = 1.0
# VmRSS is what the bound and the slope judge; RssAnon (heap and stacks,
# without the mapped binary and libraries) and Threads (one per open
# connection) tell where growth comes from.
SAMPLED = ("VmRSS", "VmHWM", "RssAnon", "Threads")


def log(message):
    print(f"[load {time.strftime('%H:%M:%S')}] {message}", file=sys.stderr, flush=True)


def ms(us):
    return f"{us / 1000:.1f} ms" if us < 10_000_000 else f"{us / 1e6:.1f} s"


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def sample(pid):
    return proc_status(pid, SAMPLED)


class Sampler:
    """The SAMPLED lines of a process every SAMPLE_EVERY_S seconds, from
    start() until stop(), each with "t", the seconds since start()."""

    def __init__(self, pid):
        self.pid = pid
        self.samples = []
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def start(self):
        self.t0 = time.monotonic()
        self._thread.start()

    def _run(self):
        while True:
            self.samples.append(dict(sample(self.pid), t=time.monotonic() - self.t0))
            if self._done.wait(SAMPLE_EVERY_S):
                return

    def stop(self):
        self._done.set()
        self._thread.join()


def slope_mib_per_min(samples):
    """Least-squares slope of VmRSS over time."""
    if len(samples) < 2:
        return 0.0
    ts = [s["t"] for s in samples]
    rs = [s["VmRSS"] / 1024 for s in samples]
    mt, mr = statistics.fmean(ts), statistics.fmean(rs)
    var = sum((t - mt) ** 2 for t in ts)
    return 60 * sum((t - mt) * (r - mr) for t, r in zip(ts, rs)) / var if var else 0.0


class Kind:
    """The outcome of one load generator: counts, errors and latencies."""

    def __init__(self, name, conns):
        self.name, self.conns = name, conns
        self.requests = 0
        self.seconds = 0.0
        self.status_errors = self.socket_errors = self.timeouts = 0
        self.statuses = {}
        self.latency_us = {}
        self.failure = ""

    def errors(self):
        return self.status_errors + self.socket_errors + self.timeouts


class LoadTest:
    def __init__(self, args):
        self.args = args
        self.seconds = args.seconds
        self.scratch = tempfile.mkdtemp(prefix="vira-load-", dir=args.dir)
        self.vira_bin = os.path.abspath(os.path.join(args.build, "app/vira/vira"))
        self.load_bin = os.path.abspath(os.path.join(args.build, "bench/http_load/bench_http_load"))
        self.failures = []
        self.checks = []
        self.publishes = []

    def path(self, *parts):
        return os.path.join(self.scratch, *parts)

    def check(self, ok, what):
        self.checks.append((ok, what))
        if not ok:
            self.failures.append(what)

    # The release to publish over and over, and its assets.
    def make_release(self):
        quick = self.seconds < 30
        pages, blobs, assets = (1500, 200, 150) if quick else (3000, 400, 300)
        log(f"making a site of {pages + blobs + 1} files and {assets} assets")
        site = self.path("site")
        content.make_site(site, pages, blobs, page_bytes=8192, blob_bytes=64 * 1024)
        self.asset_dir = self.path("release-assets")
        self.entries = content.make_assets(self.asset_dir, assets, 16 * 1024, 192 * 1024)
        self.release = content.Release(self.path("release"), site, self.entries)
        shutil.rmtree(site)
        self.release_files = pages + blobs + 1

    def start_vira(self):
        self.vira = Vira(self.vira_bin, self.path("vira"), {"ROZAZEZ_VIRA_KEEP_RELEASES": str(KEEP_RELEASES)})
        # The load uses a deploy token, as a publishing client would.
        self.token = self.vira.new_token("load", "deploy")
        self.token_file = self.path("deploy.token")
        with open(self.token_file, "w") as f:
            f.write(self.token + "\n")
        self.header_file = self.path("deploy.header")
        with open(self.header_file, "w") as f:
            f.write(f"Authorization: Bearer {self.token}\n")
        log(f"vira serve (pid {self.vira.pid}) on {self.vira.addr}; uploading {len(self.entries)} assets")
        upload_assets(self.vira, self.asset_dir)

    def request(self, method, path, token=None):
        conn = http.client.HTTPConnection(*self.vira.addr.rsplit(":", 1), timeout=REQUEST_TIMEOUT_S)
        try:
            headers = {"Authorization": f"Bearer {token}"} if token else {}
            conn.request(method, path, headers=headers)
            answer = conn.getresponse()
            return answer.status, answer.read()
        finally:
            conn.close()

    def publish(self, start):
        """One publish with curl; records its start, duration, status and ID."""
        answer = self.path("publish-answer.json")
        began = time.monotonic()
        done = subprocess.run(
            ["bash", "-c", f"curl -sS --max-time 600 -o {answer} -w '%{{http_code}}' "
                           + self.release.publish_args(self.vira.url, self.header_file)],
            capture_output=True, text=True)
        record = {"start": start, "seconds": time.monotonic() - began, "status": done.stdout.strip() or "none",
                  "id": ""}
        try:
            with open(answer) as f:
                body = f.read()
            if record["status"] == "201":
                record["id"] = json.loads(body)["data"]["release"]["id"]
            else:
                record["error"] = (done.stderr.strip() + " " + body[:300]).strip()
        except (OSError, ValueError, KeyError) as e:
            record["error"] = f"{done.stderr.strip()} {e}"
        self.publishes.append(record)
        log(f"publish {len(self.publishes)}: {record['status']} in {record['seconds']:.2f} s {record['id']}")

    def publisher(self, t0, stop):
        """Publishes spread over the load: the i-th of n starts at (i + 1/4)
        of the n equal slices of the run, or 1.5 s after the previous one
        ended, whichever is later (release IDs have whole seconds, so the
        newest-first order of the list is then certain). None starts after
        the load has ended."""
        n = max(3, round(self.seconds / 10))
        slice_s = self.seconds / n
        ready = 0.0
        for i in range(n):
            at = max((i + 0.25) * slice_s, ready)
            if at >= self.seconds or stop.wait(max(0.0, at - (time.monotonic() - t0))):
                return
            self.publish(time.monotonic() - t0)
            ready = time.monotonic() - t0 + 1.5

    def run_load(self):
        asset_paths = [f"/api/v1/assets/{e['sha256']}.{e['extension']}" for e in self.entries]
        head_cmd = [self.load_bin, "load", "--addr", self.vira.addr, "--token-file", self.token_file,
                    "--method", "HEAD", "--conns", str(HEAD_CONNS), "--seconds", str(self.seconds)]
        for p in asset_paths:
            head_cmd += ["--path", p]

        def wrk(kind, conns, path, extra_env):
            env = dict(os.environ, WRK_KIND=kind, WRK_AUTH=f"Bearer {self.token}", **extra_env)
            return ["wrk", "-t2", f"-c{conns}", f"-d{self.seconds}s", f"--timeout={REQUEST_TIMEOUT_S}s",
                    "-s", WRK_SCRIPT, self.vira.url + path], env

        get_cmd, get_env = wrk("get", GET_CONNS, "/api/v1/releases", {})
        put_cmd, put_env = wrk("put", PUT_CONNS, "/", {"WRK_MIN_BYTES": str(PUT_MIN_BYTES),
                                                       "WRK_MAX_BYTES": str(PUT_MAX_BYTES)})
        generators = {
            "head": (Kind(f"HEAD of {len(asset_paths)} stored assets (bench_http_load)", HEAD_CONNS), head_cmd, None),
            "get": (Kind("GET /api/v1/releases (wrk)", GET_CONNS), get_cmd, get_env),
            "put": (Kind(f"PUT of a new asset, {PUT_MIN_BYTES // 1024}–{PUT_MAX_BYTES // 1024} KiB (wrk)",
                         PUT_CONNS), put_cmd, put_env),
        }
        log(f"load: {self.seconds} s; HEAD {HEAD_CONNS}, GET {GET_CONNS}, PUT {PUT_CONNS} connections;"
            f" publishes of {self.release.size() / MIB:.0f} MiB in between")
        self.sampler = Sampler(self.vira.pid)
        self.sampler.start()
        t0 = time.monotonic()
        procs = {}
        for name, (_, cmd, env) in generators.items():
            procs[name] = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        stop_publishing = threading.Event()
        publisher = threading.Thread(target=self.publisher, args=(t0, stop_publishing))
        publisher.start()
        for name, proc in procs.items():
            kind = generators[name][0]
            try:
                out, err = proc.communicate(timeout=max(0.0, t0 + self.seconds + REQUEST_TIMEOUT_S + 30
                                                        - time.monotonic()))
            except subprocess.TimeoutExpired:
                proc.kill()
                out, err = proc.communicate()
                kind.failure = "did not end: a request hung"
                kind.timeouts += 1
            self.read_outcome(name, kind, proc.returncode, out, err)
        stop_publishing.set()
        publisher.join()
        self.load_seconds = time.monotonic() - t0
        self.sampler.stop()
        self.kinds = [g[0] for g in generators.values()]

    def read_outcome(self, name, kind, returncode, out, err):
        if kind.failure:
            return
        if name == "head":
            if returncode != 0:
                kind.failure = err.strip()
                if "answered" in kind.failure:
                    kind.status_errors = 1
                else:
                    kind.socket_errors = 1
                kind.failure += " (bench_http_load stops at the first failure)"
                return
            result = json.loads(out.strip().splitlines()[-1])
            kind.requests, kind.seconds = result["requests"], result["seconds"]
            kind.statuses = {"200": result["requests"]}
        else:
            line = next((line[4:] for line in out.splitlines() if line.startswith("WRK ")), None)
            if returncode != 0 or line is None:
                kind.failure = f"wrk exited with {returncode}: {err.strip()[:300]}"
                kind.socket_errors += 1
                return
            result = json.loads(line)
            kind.requests, kind.seconds = result["requests"], result["duration_us"] / 1e6
            kind.statuses = result["statuses"]
            kind.status_errors = sum(n for s, n in kind.statuses.items() if not 200 <= int(s) < 400)
            kind.socket_errors = result["connect"] + result["read"] + result["write"]
            kind.timeouts = result["timeout"]
            kind.sent_bytes = result["sent_bytes"]
        kind.latency_us = {q: result[f"{q}_us"] for q in ("p50", "p90", "p99", "max")}

    def after_checks(self):
        status, _ = self.request("GET", "/healthz")
        self.check(status == 200, f"GET /healthz after the load answers {status}")
        status, body = self.request("GET", "/api/v1/releases", self.token)
        published = [p["id"] for p in self.publishes if p["status"] == "201"]
        expected = list(reversed(published[-KEEP_RELEASES:]))
        listed, current = [], None
        if status == 200:
            data = json.loads(body)["data"]
            listed = [r["id"] for r in data["releases"]]
            current = data["currentReleaseId"]
        self.check(status == 200 and listed == expected and current == (published[-1] if published else None),
                   f"GET /api/v1/releases answers {status} listing {len(listed)} releases, current {current}:"
                   f" the {len(expected)} newest of {len(published)} published, newest current")
        # vira reports its data directory at start.
        with open(self.vira.log_path) as f:
            data_dir = next(json.loads(line)["data_dir"] for line in f if '"vira listening"' in line)
        releases = sorted(os.listdir(os.path.join(data_dir, "releases")))
        manifests = sorted(os.listdir(os.path.join(data_dir, "manifests")))
        temporary = [os.path.join(d, name) for d in ("releases", "manifests") for name in
                     os.listdir(os.path.join(data_dir, d)) if name.startswith(".")]
        assets = os.path.join(data_dir, "assets")
        temporary += [os.path.join("assets", shard, name) for shard in os.listdir(assets)
                      for name in os.listdir(os.path.join(assets, shard)) if name.startswith(".")]
        self.check(releases == sorted(expected) and manifests == sorted(i + ".json" for i in expected),
                   f"releases/ holds {len(releases)} and manifests/ {len(manifests)} entries: the kept releases")
        self.check(self.settled["Threads"] <= self.idle["Threads"] + SPARE_WORKERS,
                   f"{self.settled['Threads']} threads {WORKER_IDLE_S + 5} s after the load, {self.idle['Threads']}"
                   f" when idle: every worker the load started has ended but {SPARE_WORKERS} spares")
        self.check(not temporary, f"{len(temporary)} temporary entries left in the data directory"
                   + (f" (first: {temporary[0]})" if temporary else ""))
        self.log_events = self.warnings_in_log()

    # Workers started for the load end after WORKER_IDLE_S without work.
    def wait_for_threads(self, want):
        deadline = time.monotonic() + WORKER_IDLE_S + 5
        while True:
            now = sample(self.vira.pid)
            if now["Threads"] <= want or time.monotonic() >= deadline:
                return now
            time.sleep(0.5)

    def warnings_in_log(self):
        """WARN and ERROR events of the server's log, counted by message (and
        status, for the access log)."""
        counts = {}
        with open(self.vira.log_path) as f:
            for line in f:
                event = json.loads(line)
                if event.get("level") in ("WARN", "ERROR"):
                    key = f"{event['level']} {event['msg']}"
                    if "status" in event:
                        key += f" {event['status']}"
                    if "reason" in event:
                        key += f" ({event['reason']})"
                    counts[key] = counts.get(key, 0) + 1
        return counts

    def stop_vira(self):
        began = time.monotonic()
        code = self.vira.stop()
        self.stop_seconds = time.monotonic() - began
        self.check(code == 0, f"SIGTERM: vira serve exits with {code} after {self.stop_seconds:.2f} s")

    def run(self):
        info = machine(self.scratch)
        start = time.monotonic()
        self.make_release()
        self.start_vira()
        status, _ = self.request("GET", "/healthz")
        if status != 200:
            raise RuntimeError(f"GET /healthz answered {status}")
        time.sleep(1)
        self.idle = sample(self.vira.pid)
        self.run_load()
        time.sleep(2)  # let the last answers and log lines go out
        self.after = sample(self.vira.pid)
        self.settled = self.wait_for_threads(self.idle["Threads"] + SPARE_WORKERS)
        self.after_checks()
        self.stop_vira()
        for kind in self.kinds:
            if kind.errors():
                self.failures.append(f"{kind.name}: {kind.errors()} errors {kind.failure}".strip())
        if not [p for p in self.publishes if p["status"] == "201"] or any(
                p["status"] != "201" for p in self.publishes):
            self.failures.append("a publish failed")
        growth = self.after["VmRSS"] - self.idle["VmRSS"]
        if growth > RSS_BOUND_MIB * 1024:
            self.failures.append(f"VmRSS after the load exceeds idle by {mib(growth)} (bound {RSS_BOUND_MIB} MiB)")
        self.report(info, load_average(), time.monotonic() - start)
        return not self.failures

    def report(self, info, load_after, elapsed):
        out = [f"Load of {self.seconds} s ({self.load_seconds:.0f} s with the end of the last requests);"
               f" {len(self.publishes)} publishes of {self.release.size() / MIB:.0f} MiB"
               f" ({self.release_files:,} files, {len(self.entries)} assets), keepReleases {KEEP_RELEASES}.", "",
               "| requests | connections | answered | rate | errors: status / socket / timeout | p50 | p90 | p99 | max |",
               "|---|---|---|---|---|---|---|---|---|"]
        for k in self.kinds:
            rate = f"{k.requests / k.seconds:,.0f}/s" if k.seconds else "-"
            if getattr(k, "sent_bytes", 0) and k.seconds:
                rate += f" ({k.sent_bytes / MIB / k.seconds:.1f} MiB/s sent)"
            lat = [ms(k.latency_us[q]) if q in k.latency_us else "-" for q in ("p50", "p90", "p99", "max")]
            statuses = ", ".join(f"{s}: {n:,}" for s, n in sorted(k.statuses.items()))
            out.append(f"| {k.name} | {k.conns} | {k.requests:,} ({statuses}) | {rate} |"
                       f" {k.status_errors} / {k.socket_errors} / {k.timeouts} | " + " | ".join(lat) + " |")
        for k in self.kinds:
            if k.failure:
                out.append(f"\n- {k.name}: {k.failure}")
        out += ["", "| publish | start (s into the load) | duration | status | release |", "|---|---|---|---|---|"]
        for i, p in enumerate(self.publishes, 1):
            out.append(f"| {i} | {p['start']:.1f} | {p['seconds']:.2f} s | {p['status']} |"
                       f" {p['id'] or p.get('error', '')} |")
        samples = self.sampler.samples
        step = max(1, round(len(samples) / 8))
        shown = samples[::step]
        if samples and shown[-1] is not samples[-1]:
            shown.append(samples[-1])
        def row(when, s):
            return f"| {when} | {mib(s['VmRSS'])} | {mib(s['VmHWM'])} | {mib(s['RssAnon'])} | {s['Threads']} |"

        out += ["", "| vira serve | VmRSS | VmHWM | RssAnon | threads |", "|---|---|---|---|---|",
                row("idle, before the load", self.idle)]
        out += [row(f"{s['t']:.0f} s into the load", s) for s in shown]
        out.append(row("after the load (+2 s)", self.after))
        growth = self.after["VmRSS"] - self.idle["VmRSS"]
        requests = sum(k.requests for k in self.kinds)
        half = len(samples) // 2
        out += ["",
                f"- VmRSS after − idle: {mib(growth)} (bound {RSS_BOUND_MIB} MiB:"
                f" {'ok' if growth <= RSS_BOUND_MIB * 1024 else 'EXCEEDED'}); over {requests:,} requests the bound"
                f" catches a leak of {RSS_BOUND_MIB * MIB / max(requests, 1):,.0f} bytes a request or more",
                f"- VmRSS slope over the load (least squares, {len(samples)} samples, every {SAMPLE_EVERY_S:.0f} s):"
                f" {slope_mib_per_min(samples):+.1f} MiB/min; over its second half:"
                f" {slope_mib_per_min(samples[half:]):+.1f} MiB/min",
                ""]
        for ok, what in self.checks:
            out.append(f"- {'ok' if ok else 'FAILED'}: {what}")
        events = ", ".join(f"{k}: {n:,}" for k, n in sorted(self.log_events.items())) or "none"
        out += [f"- server log, WARN and ERROR events: {events}",
                "",
                f"- machine: {info['cpu']}; {info['memory']}; kernel {info['kernel']}; disk {info['disk']}",
                f"- load average (1, 5, 15 min) before: {' '.join(info['load'])}; after: {' '.join(load_after)}",
                f"- wall time {elapsed:.0f} s",
                "", "**PASSED**" if not self.failures else "**FAILED**: " + "; ".join(self.failures)]
        print("\n".join(out))

    def close(self):
        if hasattr(self, "vira"):
            self.vira.stop()
        shutil.rmtree(self.scratch, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the Release build directory")
    parser.add_argument("--dir", default=None, help="where the scratch directory goes")
    parser.add_argument("--seconds", type=int, default=60, help="how long the load runs")
    args = parser.parse_args()
    if args.seconds < 5:
        parser.error("--seconds must be at least 5")
    test = LoadTest(args)
    try:
        ok = test.run()
    finally:
        test.close()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
