"""Whole-service benchmark of vira against plain tools, side by side.

Run by bench/run, which builds the binaries first. Every row is a ratio
measured in this run: each repetition times vira and its reference one right
after the other, and the table shows the medians and the median of the
per-repetition ratios with their range. Absolute numbers appear only beside
their reference.
"""

import argparse
import json
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import content
from content import MIB, upload_assets
from procs import Nginx, Vira, curl, load_average, machine, output, proc_status_kib, sh, timed_sh

GOAL_ASSETS_PER_SECOND = 2000
SECTIONS = ("large", "small", "publish", "deploy", "requests", "connections", "memory")


class Row:
    def __init__(self, name, unit, vira, ref, ref_name, ratio_name, note=""):
        self.name, self.unit, self.ref_name, self.ratio_name, self.note = name, unit, ref_name, ratio_name, note
        self.vira, self.ref = vira, ref
        self.ratios = [v / r for v, r in zip(vira, ref)]

    def cells(self):
        fmt = {"s": "{:.3f} s", "/s": "{:,.0f}/s", "ms": "{:.2f} ms", "MiB": "{:.1f} MiB", "KiB": "{:.1f} KiB"}[self.unit]
        spread = f"{min(self.ratios):.2f}–{max(self.ratios):.2f}" if len(self.ratios) > 1 else ""
        return [self.name, fmt.format(statistics.median(self.vira)),
                f"{self.ref_name}: {fmt.format(statistics.median(self.ref))}",
                f"**{statistics.median(self.ratios):.2f}** {self.ratio_name}", spread, str(len(self.ratios)),
                self.note]


def log(message):
    print(f"[bench {time.strftime('%H:%M:%S')}] {message}", file=sys.stderr, flush=True)


class Bench:
    def __init__(self, args):
        self.args = args
        self.quick = args.quick
        self.scratch = tempfile.mkdtemp(prefix="vira-bench-service-", dir=args.dir)
        os.chmod(self.scratch, 0o711)  # nginx's workers may run as another user
        self.vira_bin = os.path.abspath(os.path.join(args.build, "app/vira/vira"))
        self.load_bin = os.path.abspath(os.path.join(args.build, "bench/http_load/bench_http_load"))
        self.rows = []
        self.servers = []

    def path(self, *parts):
        return os.path.join(self.scratch, *parts)

    def start_vira(self, name, env=None):
        server = Vira(self.vira_bin, self.path(name), env)
        self.servers.append(server)
        return server

    def close(self):
        for server in self.servers:
            server.stop()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def load(self, *args):
        return json.loads(output([self.load_bin, *map(str, args)]))

    # One asset of 64 MiB: curl PUT against sha256sum + cp (+ sync). Each
    # upload is of new bytes, so each one stores a file.
    def large_asset(self, vira):
        reps = 3 if self.quick else 5
        log(f"large asset: {reps} x 2 x 64 MiB")
        times = {"stream": [], "data": [], "cp": [], "sync": []}
        for rep in range(reps):
            copy, synced = self.path(f"copy-{rep}.bin"), self.path(f"synced-{rep}.bin")
            sources = {}
            for way in ("stream", "data"):
                sources[way] = self.path(f"large-{rep}-{way}.bin")
                content.write_random(sources[way], 64 * MIB)
            url = {way: f"{vira.url}/api/v1/assets/{content.sha256_file(src)}.mp4" for way, src in sources.items()}
            src = sources["stream"]
            times["cp"].append(timed_sh(f"sha256sum {src} >/dev/null && cp {src} {copy}"))
            times["stream"].append(timed_sh(curl(f"-H @{vira.header_file} -T {src} {url['stream']}", 201)))
            times["sync"].append(timed_sh(f"sha256sum {src} >/dev/null && cp {src} {synced} && sync {synced}"))
            times["data"].append(timed_sh(curl(
                f"-X PUT -H @{vira.header_file} -H 'Content-Type: application/octet-stream'"
                f" --data-binary @{sources['data']} {url['data']}", 201)))
            for path in (*sources.values(), copy, synced):
                os.remove(path)
        self.rows.append(Row("one 64 MiB asset, curl -T (streams the file)", "s", times["stream"], times["cp"],
                             "sha256sum + cp", "time", "goal ≤ 1.2"))
        self.rows.append(Row("one 64 MiB asset, curl -T (streams the file)", "s", times["stream"], times["sync"],
                             "sha256sum + cp + sync", "time", "both flush the file"))
        self.rows.append(Row("one 64 MiB asset, curl --data-binary", "s", times["data"], times["cp"],
                             "sha256sum + cp", "time", "curl reads the whole file into memory first"))

    # 10,000 assets of 20 KiB over 8 keep-alive connections.
    def small_assets(self, vira):
        reps, count = (2, 1500) if self.quick else (3, 10000)
        log(f"small assets: {reps} x {count} x 20 KiB, 8 connections")
        rates, local, grouped = [], [], []
        for rep in range(reps):
            seed = 100 + rep
            rates.append(self.load("put-assets", "--addr", vira.addr, "--token-file", vira.token_file,
                                   "--count", count, "--size", 20480, "--conns", 8, "--seed", seed)["rate"])
            for results, extra in ((local, []), (grouped, ["--group-syncfs"])):
                local_dir = self.path(f"local-assets-{rep}")
                os.makedirs(local_dir)
                results.append(self.load("local-assets", "--dir", local_dir, "--count", count, "--size", 20480,
                                         "--conns", 8, "--seed", seed, *extra)["rate"])
                shutil.rmtree(local_dir)
        name = f"{count:,} × 20 KiB assets, 8 connections"
        self.rows.append(Row(name, "/s", rates, [GOAL_ASSETS_PER_SECOND] * reps, "goal", "of goal",
                             "goal ≥ 1"))
        self.rows.append(Row(name, "/s", rates, local, "same durable writes by hand, 8 threads", "rate",
                             "fsync file + rename + fsync dir"))
        self.rows.append(Row(name, "/s", rates, grouped, "by hand, one syncfs per batch instead", "rate",
                             "what group commit could reach"))

    # A release of thousands of files and hundreds of assets.
    def publish(self, vira):
        reps = 3 if self.quick else 5
        pages, blobs, assets = (1500, 200, 150) if self.quick else (3000, 400, 300)
        log(f"publish: making a site of {pages + blobs + 1} files and {assets} assets")
        site = self.path("site")
        content.make_site(site, pages, blobs, page_bytes=8192, blob_bytes=64 * 1024)
        asset_dir = self.path("release-assets")
        entries = content.make_assets(asset_dir, assets, 16 * 1024, 192 * 1024)
        log("publish: uploading the assets")
        upload_assets(vira, asset_dir)
        log("publish: packing the archive")
        release = content.Release(self.path("release"), site, entries)
        shutil.rmtree(site)
        size_mib = release.size() / MIB
        log(f"publish: {reps} x {size_mib:.1f} MiB archive")
        vira_times, ref_times = [], []
        for rep in range(reps):
            out = self.path(f"unpacked-{rep}")
            ref_times.append(timed_sh(f"sha256sum {release.archive} {asset_dir}/* >/dev/null"
                                      f" && mkdir {out} && tar -xzf {release.archive} -C {out}"))
            shutil.rmtree(out)
            vira_times.append(timed_sh(release.publish_command(vira)))
        self.rows.append(Row(f"publish ({size_mib:.0f} MiB archive, {pages + blobs + 1:,} files, {assets} assets)",
                             "s", vira_times, ref_times, "sha256sum + tar -xzf", "time"))
        return entries

    # vira deploy of a built site, most of whose assets the service already
    # stores, against the shell client it replaces: sha256sum of the assets,
    # tar, one curl for the new assets' uploads (over keep-alive) and one for
    # the publish, with the documents written ahead. Then the same tree
    # again, which vira publishes nothing for, against hashing every file and
    # listing the releases. Each repetition runs against fresh services and
    # with an empty digest cache.
    def deploy(self):
        reps = 2 if self.quick else 3
        pages, blobs, assets, new = (1500, 200, 150, 10) if self.quick else (2600, 400, 300, 10)
        log(f"deploy: making a site of {pages + blobs + 1} files and {assets} assets ({new} new)")
        site, asset_dir = self.path("blog/public"), self.path("blog/media")
        content.make_site(site, pages, blobs, page_bytes=8192, blob_bytes=64 * 1024)
        entries = content.make_assets(asset_dir, assets, 16 * 1024, 192 * 1024)
        release = content.Release(self.path("deploy-release"), site, entries)
        names = sorted(os.listdir(asset_dir))
        new_names, stored_names = names[:new], names[new:]
        times = {"first": [], "first_ref": [], "same": [], "same_ref": []}
        for rep in range(reps):
            vira, ref = self.start_vira(f"deploy-{rep}"), self.start_vira(f"deploy-ref-{rep}")
            for server in (vira, ref):
                content.upload_assets(server, asset_dir, stored_names)
            command = (f"XDG_CACHE_HOME={self.path(f'deploy-cache-{rep}')} ROZAZEZ_RAZ_TOKEN={vira.token}"
                       f" TMPDIR={self.scratch} {self.vira_bin} deploy {site}"
                       f" --assets {asset_dir} --commit {'a' * 40} --theme main={'b' * 40} --url {vira.url}")
            times["first"].append(timed_sh(command))
            times["same"].append(timed_sh(command))
            # tar writes the same bytes the documents were made for.
            puts = " ".join(f"-T {asset_dir}/{n} {ref.url}/api/v1/assets/{n}" for n in new_names)
            times["first_ref"].append(timed_sh(
                f"sha256sum {asset_dir}/* >/dev/null && tar --sort=name -b1 -I gzip -cf {release.archive} -C {site} ."
                f" && sha256sum {release.archive} >/dev/null && curl -sS -f -o /dev/null -H @{ref.header_file} {puts}"
                f" && {curl(release.publish_args(ref.url, ref.header_file), 201)}"))
            times["same_ref"].append(timed_sh(
                f"find {site} -type f -print0 | xargs -0 sha256sum >/dev/null && sha256sum {asset_dir}/* >/dev/null"
                f" && curl -sS -f -o /dev/null -H @{ref.header_file} {ref.url}/api/v1/releases"))
            for server in (vira, ref):
                server.stop()
        shutil.rmtree(self.path("blog"))
        files = (f"{pages + blobs + 1:,} files, {assets} assets of which {assets - new} stored,"
                 f" {release.size() / MIB:.0f} MiB archive")
        self.rows.append(Row(f"first deploy ({files})", "s", times["first"], times["first_ref"],
                             "sha256sum + tar + curl", "time", "vira deploy checks every entry and document first"))
        self.rows.append(Row("unchanged deploy (the same tree again)", "s", times["same"], times["same_ref"],
                             "sha256sum of every file + listing", "time",
                             "vira hashes the tar stream; the archive's digest comes from its cache"))

    # Small authenticated requests under 64 connections, against nginx.
    def requests(self, vira, entries):
        reps, seconds = (2, 2) if self.quick else (3, 5)
        log(f"requests: {reps} x 4 x {seconds} s, 64 connections")
        nginx = Nginx(self.path("nginx"), {"ok.json": b'{"code":0,"msg":"","data":{"ok":true}}'})
        try:
            if not entries:
                entries = content.make_assets(self.path("head-asset"), 1, 20480, 20481)
                upload_assets(vira, self.path("head-asset"))
            asset_path = f"/api/v1/assets/{entries[0]['sha256']}.{entries[0]['extension']}"
            head = {"vira": [], "nginx": []}
            get = {"vira": [], "nginx": []}
            for _ in range(reps):
                head["vira"].append(self.load("load", "--addr", vira.addr, "--token-file", vira.token_file,
                                              "--method", "HEAD", "--path", asset_path, "--conns", 64,
                                              "--seconds", seconds))
                head["nginx"].append(self.load("load", "--addr", f"127.0.0.1:{nginx.port}", "--method", "HEAD",
                                               "--path", "/ok.json", "--conns", 64, "--seconds", seconds))
                get["vira"].append(self.wrk(f"{vira.url}/api/v1/releases", seconds, vira.token))
                get["nginx"].append(self.wrk(f"{nginx.url}/ok.json", seconds, None))
        finally:
            nginx.stop()
        for label, runs, client in (("HEAD asset (authenticated)", head, "bench_http_load"),
                                    ("GET /api/v1/releases (authenticated)", get, "wrk")):
            self.rows.append(Row(f"{label}, {client}", "/s", [r["rate"] for r in runs["vira"]],
                                 [r["rate"] for r in runs["nginx"]], "nginx, small static file",
                                 "req/s", "64 connections"))
            self.rows.append(Row(f"{label}, p99 latency", "ms", [r["p99_us"] / 1000 for r in runs["vira"]],
                                 [r["p99_us"] / 1000 for r in runs["nginx"]], "nginx, small static file",
                                 "p99"))

    # 1,000 keep-alive connections: the request rate against the rate at 64
    # in the same run, and what a quiet connection costs in resident memory.
    def connections(self, vira):
        reps, seconds = (2, 2) if self.quick else (3, 5)
        log(f"connections: {reps} x (64 and 1,000 connections for {seconds} s, 1,000 quiet ones)")
        url = f"{vira.url}/api/v1/releases"
        at64, at1000, p99, per_conn = [], [], [], []
        for _ in range(reps):
            at64.append(self.wrk(url, seconds, vira.token)["rate"])
            busy = self.wrk(url, seconds, vira.token, conns=1000)
            at1000.append(busy["rate"])
            p99.append(busy["p99_us"] / 1000)
        for rep in range(reps):
            # A fresh service: one that has served the runs above keeps the
            # memory they took, which would hide what the quiet ones add.
            fresh = self.start_vira(f"vira-quiet-{rep}")
            sh(f"curl -sSf -o /dev/null {fresh.url}/healthz")
            time.sleep(0.5)
            per_conn.append(quiet_connection_kib(fresh, 1000))
            fresh.stop()
        self.rows.append(Row("GET /api/v1/releases (authenticated), wrk, 1,000 connections", "/s", at1000, at64,
                             "the same at 64 connections", "rate", "goal ≥ 0.8, no errors"))
        self.rows.append(Row("resident memory per quiet keep-alive connection (1,000)", "KiB", per_conn,
                             [16] * reps, "goal", "of goal", "goal ≤ 1"))

    def wrk(self, url, seconds, token, conns=64):
        script = self.path("auth.lua")
        if not os.path.exists(script):
            with open(script, "w") as f:
                f.write(WRK_SCRIPT)
        env = dict(os.environ, WRK_AUTH=f"Bearer {token}" if token else "")
        out = subprocess.run(["wrk", "-t2", f"-c{conns}", f"-d{seconds}s", "-s", script, url], env=env,
                             check=True, capture_output=True, text=True).stdout
        result = json.loads(next(line[4:] for line in out.splitlines() if line.startswith("WRK ")))
        if result["errors"] or result["status_errors"]:
            raise RuntimeError(f"wrk against {url} saw failures: {result}")
        result["rate"] = result["requests"] / (result["duration_us"] / 1e6)
        return result

    # Peak memory of vira serve during a 256 MiB release upload.
    def memory(self):
        reps = 1 if self.quick else 3
        log(f"memory: {reps} x 256 MiB release upload")
        site = self.path("big-site")
        content.make_site(site, pages=400, blobs=8, page_bytes=8192, blob_bytes=32 * MIB)
        release = content.Release(self.path("big-release"), site, [], gzip="gzip -1")
        shutil.rmtree(site)
        env = {"ROZAZEZ_VIRA_REQUEST_BYTES": str(512 * MIB)}
        idle, peak = [], []
        for rep in range(reps):
            vira = self.start_vira(f"vira-memory-{rep}", env)
            sh(f"curl -sSf -o /dev/null {vira.url}/healthz")
            time.sleep(0.5)
            idle.append(proc_status_kib(vira.pid, "VmRSS") / 1024)
            sampled = [0]
            done = threading.Event()

            def poll():
                while not done.is_set():
                    sampled[0] = max(sampled[0], proc_status_kib(vira.pid, "VmRSS"))
                    time.sleep(0.01)

            poller = threading.Thread(target=poll)
            poller.start()
            try:
                sh(release.publish_command(vira))
            finally:
                done.set()
                poller.join()
            peak.append(max(proc_status_kib(vira.pid, "VmHWM"), sampled[0]) / 1024)
            vira.stop()
            shutil.rmtree(vira.workdir)
        self.rows.append(Row(f"peak RSS, {release.size() / MIB:.0f} MiB release upload", "MiB", peak, idle,
                             "idle RSS", "peak / idle", "VmHWM"))


WRK_SCRIPT = """
local auth = os.getenv("WRK_AUTH")
if auth and auth ~= "" then wrk.headers["Authorization"] = auth end
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format('WRK {"requests":%d,"duration_us":%d,"p99_us":%d,"errors":%d,"status_errors":%d}\\n',
    summary.requests, summary.duration, latency:percentile(99),
    e.connect + e.read + e.write + e.timeout, e.status))
end
"""


def quiet_connection_kib(vira, count):
    """The growth of vira's resident size per connection while count
    connections that each made one request stay open and quiet."""
    before = proc_status_kib(vira.pid, "VmRSS")
    host, port = vira.addr.rsplit(":", 1)
    socks = []
    try:
        for _ in range(count):
            s = socket.create_connection((host, int(port)))
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n")
            socks.append(s)
        for s in socks:
            if not s.recv(4096).startswith(b"HTTP/1.1 200"):
                raise RuntimeError("a quiet connection's health check failed")
        time.sleep(1)
        return (proc_status_kib(vira.pid, "VmRSS") - before) / count
    finally:
        for s in socks:
            s.close()


def report(bench, info, load_after, elapsed):
    lines = ["| measure | vira | reference | ratio (median) | per-run ratios | runs | goal, note |",
             "|---|---|---|---|---|---|---|"]
    for row in bench.rows:
        lines.append("| " + " | ".join(row.cells()) + " |")
    lines += ["",
              f"- machine: {info['cpu']}; {info['memory']}; kernel {info['kernel']}; disk {info['disk']}",
              f"- load average (1, 5, 15 min) before: {' '.join(info['load'])}; after: {' '.join(load_after)}",
              f"- mode: {'QUICK=1' if bench.quick else 'full'}; wall time {elapsed:.0f} s"]
    print("\n".join(lines))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the Release build directory")
    parser.add_argument("--dir", default=None, help="where the scratch directory goes")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", default=",".join(SECTIONS), help="comma-separated: " + ", ".join(SECTIONS))
    args = parser.parse_args()
    sections = args.only.split(",")
    if unknown := set(sections) - set(SECTIONS):
        parser.error(f"unknown sections {sorted(unknown)}")
    # 1,000 connections at once, here and in wrk.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    start = time.monotonic()
    bench = Bench(args)
    try:
        info = machine(bench.scratch)
        vira = bench.start_vira("vira")
        if "large" in sections:
            bench.large_asset(vira)
        if "small" in sections:
            bench.small_assets(vira)
        entries = bench.publish(vira) if "publish" in sections else None
        if "deploy" in sections:
            bench.deploy()
        if "requests" in sections:
            bench.requests(vira, entries)
        if "connections" in sections:
            bench.connections(vira)
        vira.stop()
        if "memory" in sections:
            bench.memory()
    finally:
        bench.close()
    report(bench, info, load_average(), time.monotonic() - start)


if __name__ == "__main__":
    main()
