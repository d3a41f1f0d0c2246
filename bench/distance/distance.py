"""vira deploy at a distance: three deploys of one generated site through the
round-trip proxy (proxy.py) at each RTT, timed whole, with the requests the
service logged and the connections the proxy accepted. See README.md."""

import argparse
import asyncio
import json
import math
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "service"))
sys.path.insert(0, HERE)

from content import make_page  # noqa: E402
from procs import Vira, load_average  # noqa: E402
from proxy import DelayProxy  # noqa: E402

COMMIT = "0123456789abcdef0123456789abcdef01234567"
EXTENSIONS = ["jpg", "png", "webp", "svg", "pdf", "woff2"]
CASES = ["first", "changed", "unchanged"]
# "check": the client as it is (one asset check per deploy); "heads": the
# proxy hides GET /api/v1/service, so the client takes the service for an
# older one and asks about each asset with HEAD, as every client did before.
MODES = ["check", "heads"]


def make_site(root, pages, seed=5):
    """pages posts, a tag page per ten of them, CSS, JS, a feed and a home
    page: about 13 KB of HTML-like text a post."""
    rng = random.Random(seed)
    os.makedirs(os.path.join(root, "posts"))
    os.makedirs(os.path.join(root, "tags"))
    for i in range(pages):
        with open(os.path.join(root, "posts", f"post-{i:05d}.html"), "wb") as f:
            f.write(make_page(rng, 13000))
    for t in range(max(1, pages // 10)):
        with open(os.path.join(root, "tags", f"tag-{t:04d}.html"), "wb") as f:
            f.write(make_page(rng, 4000))
    for name, size in (("style.css", 40000), ("app.js", 120000), ("feed.xml", 200000), ("index.html", 20000)):
        with open(os.path.join(root, name), "wb") as f:
            f.write(make_page(rng, size))


def make_assets(root, count, seed=9):
    """count incompressible files of 2 KiB to 200 KiB (log-uniform), and
    changing.jpg, the one the "changed" case replaces."""
    rng = random.Random(seed)
    os.makedirs(root)
    total = 0
    for i in range(count):
        size = int(math.exp(rng.uniform(math.log(2048), math.log(200 * 1024))))
        with open(os.path.join(root, f"a{i:05d}.{EXTENSIONS[i % len(EXTENSIONS)]}"), "wb") as f:
            f.write(os.urandom(size))
        total += size
    with open(os.path.join(root, "changing.jpg"), "wb") as f:
        f.write(os.urandom(60000))
    return total + 60000


def change_site(site, assets, round_):
    """One page rewritten and the changing asset replaced."""
    with open(os.path.join(site, "posts", "post-00000.html"), "ab") as f:
        f.write(f"<p>edit {round_} {time.time()}</p>\n".encode())
    with open(os.path.join(assets, "changing.jpg"), "wb") as f:
        f.write(os.urandom(60000))


class ProxyThread:
    """A DelayProxy on its own event loop thread."""

    def __init__(self, target, rtt_s, hide_service_info):
        host, port = target.rsplit(":", 1)
        self.proxy = DelayProxy(host, int(port), rtt_s, hide_service_info)
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        port = asyncio.run_coroutine_threadsafe(self.proxy.start(), self.loop).result()
        self.addr = f"127.0.0.1:{port}"

    @property
    def connections(self):
        return self.proxy.connections

    def stop(self):
        asyncio.run_coroutine_threadsafe(self.proxy.stop(), self.loop).result()
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join()


def requests_logged(vira):
    with open(vira.log_path, "rb") as f:
        return sum(1 for line in f if b'"msg":"request completed"' in line)


def settled_requests(vira, before):
    """The count of requests once the service has logged all it answered
    (each line follows its answer closely)."""
    count, stable_since = requests_logged(vira), time.monotonic()
    while time.monotonic() - stable_since < 0.3:
        time.sleep(0.05)
        now = requests_logged(vira)
        if now != count:
            count, stable_since = now, time.monotonic()
    return count - before


def deploy(binary, workdir, addr, token, cache):
    env = dict(os.environ, ROZAZEZ_VIRA_URL=f"http://{addr}", ROZAZEZ_RAZ_TOKEN_BENCH=token,
               XDG_CACHE_HOME=cache, TMPDIR=workdir)
    start = time.perf_counter()
    done = subprocess.run([binary, "deploy", "site", "--assets", "assets", "--target", "bench", "--commit", COMMIT,
                           "--theme", f"main={COMMIT}", "--json"], cwd=workdir, env=env, capture_output=True,
                          text=True)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        raise RuntimeError(f"vira deploy failed: {done.stderr}")
    return seconds, json.loads(done.stdout)


def run_series(args, binary, workdir, rtt, mode, rep):
    """One fresh service and cache, then the three cases in order."""
    series = os.path.join(workdir, f"rtt{rtt}-{mode}-{rep}")
    vira = Vira(binary, os.path.join(series, "service"))
    proxy = None if rtt == "direct" else ProxyThread(vira.addr, float(rtt) / 1000, mode == "heads")
    cache = os.path.join(series, "cache")
    os.makedirs(cache)
    results = {}
    try:
        for case in CASES:
            if case == "changed":
                change_site(os.path.join(workdir, "site"), os.path.join(workdir, "assets"), rep)
            before = requests_logged(vira)
            connections = proxy.connections if proxy else 0
            seconds, out = deploy(binary, workdir, proxy.addr if proxy else vira.addr, vira.token, cache)
            want_published = case != "unchanged"
            if out["published"] != want_published:
                raise RuntimeError(f"{case}: published is {out['published']}: {out}")
            results[case] = {
                "seconds": seconds,
                "requests": settled_requests(vira, before),
                "connections": proxy.connections - connections if proxy else None,
                "uploaded": out["assetsUploaded"],
                "archive": out["archiveSize"],
            }
    except Exception:
        print(f"kept for a look: {series} (the service's log is service/serve.log)", file=sys.stderr)
        raise
    else:
        shutil.rmtree(series, ignore_errors=True)
    finally:
        if proxy:
            proxy.stop()
        vira.stop()
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--binary", required=True, help="the vira binary (client and service)")
    parser.add_argument("--dir", default="/tmp", help="where the scratch data goes")
    parser.add_argument("--pages", type=int, default=2000)
    parser.add_argument("--assets", type=int, default=5000)
    parser.add_argument("--rtts", default="0,20,80", help="comma-separated RTTs in ms, or 'direct' (no proxy)")
    parser.add_argument("--modes", default=",".join(MODES), help="check, heads, or both")
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args()
    rtts = args.rtts.split(",")
    modes = args.modes.split(",")
    if unknown := set(modes) - set(MODES):
        parser.error(f"unknown modes: {', '.join(sorted(unknown))}")

    workdir = tempfile.mkdtemp(prefix="vira-distance-", dir=args.dir)
    try:
        make_site(os.path.join(workdir, "site"), args.pages)
        asset_bytes = make_assets(os.path.join(workdir, "assets"), args.assets)
        print(f"site: {args.pages} posts; assets: {args.assets + 1} files, {asset_bytes / 1e6:.1f} MB; "
              f"load average before: {' '.join(load_average())}", file=sys.stderr)
        rows = []
        for rtt in rtts:
            for mode in modes:
                if rtt == "direct" and mode == "heads":
                    continue  # no proxy to hide the question
                runs = []
                for rep in range(args.reps):
                    runs.append(run_series(args, args.binary, workdir, rtt, mode, rep))
                    print(f"  rtt {rtt} {mode} #{rep + 1}: " + ", ".join(
                        f"{c} {runs[-1][c]['seconds']:.2f} s" for c in CASES) +
                        f"; archive {runs[-1]['first']['archive'] / 1e6:.1f} MB", file=sys.stderr, flush=True)
                for case in CASES:
                    times = [r[case]["seconds"] for r in runs]
                    rows.append((rtt, mode, case, statistics.median(times), min(times),
                                 sorted({r[case]["requests"] for r in runs}),
                                 sorted({r[case]["connections"] for r in runs if r[case]["connections"] is not None})))
        print(f"load average after: {' '.join(load_average())}", file=sys.stderr)
        print("| assets | RTT | case | client | median (min) | requests | connections |")
        print("|---|---|---|---|---|---|---|")
        for rtt, mode, case, median, least, requests, connections in rows:
            print(f"| {args.assets + 1:,} | {rtt if rtt == 'direct' else rtt + ' ms'} | {case} | "
                  f"{'one check' if mode == 'check' else 'HEAD each'} | {median:.2f} s ({least:.2f}) | "
                  f"{', '.join(f'{n:,}' for n in requests)} | {', '.join(str(n) for n in connections) or '—'} |")
    except Exception:
        print(f"kept for a look: {workdir}", file=sys.stderr)
        raise
    else:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
