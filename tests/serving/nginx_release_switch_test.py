#!/usr/bin/env python3
"""The shipped nginx site (packaging/nginx) in front of a real vira.

Starts `vira serve` and nginx on 127.0.0.1, publishes two releases through
nginx's /api/ proxy as the README's curl example does, and checks:

- headers: pages are no-cache, assets immutable with vira's media types, the
  store's temporary files are not served;
- dot-paths of a release (/.git/config, /.env.local) answer 404, its
  /.well-known/ files are served, and the API and assets are not caught by
  that rule;
- while the two releases are activated in turn, clients fetching pages and
  assets through nginx get no 5xx, no 404 for a path both releases hold, no
  body that belongs to neither release, and see both releases;
- one second after an activation every page is that of the active release;
- a preview (published through POST /api/v1/releases/preview) is served at
  the site's own paths to a browser that opened ?vira-preview=<id> and to no
  other; malformed, hidden and unknown IDs are refused; the redirects stay on
  the site and carry no decoded line break.

nginx.conf sets `open_file_cache`, as tuning guides suggest; the site turns
it off and must pass. Then the site's `open_file_cache off;` is replaced by
`open_file_cache max=100;` and the same check must fail with stale pages:
proof that the check sees what the cache does.

Usage: nginx_release_switch_test.py VIRA_BINARY SOURCE_DIR
Exit status 0 passed, 1 failed, 77 skipped (no nginx or curl).
"""

import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
SWITCH_SECONDS = 3.0
CLIENTS = 4


class Failure(Exception):
    pass


def find_program(name):
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, body=None, headers=None):
    """(status, headers as a dict with lower-case names, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


def stop(proc, sig, what):
    """Signals proc by its process id and waits; the exit status."""
    if proc.poll() is None:
        os.kill(proc.pid, sig)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
            raise Failure(f"{what} did not stop within 20 s of signal {sig}")
    return proc.returncode


class Release:
    """A site whose every page names the release, and its asset list."""

    def __init__(self, name, assets, only_here=(), hidden=None):
        self.name = name
        # Files of the release that the site must not serve, or serves under
        # rules of their own (/.well-known/): {url path: text}.
        self.hidden = hidden or {}
        self.assets = assets  # {url path: bytes}
        pad = "." * 1000 * (ord(name) - ord("A") + 1)  # the releases' pages differ in size too
        self.pages = {
            "/": f"<!doctype html><title>{name}</title><p>release {name} {pad}\n",
            "/posts/hello/": f"<!doctype html><p>hello from release {name}\n",
            "/style.css": f"/* release {name} */ body {{ color: #{len(name):06x}; }}\n",
        }
        for path in only_here:
            self.pages[path] = f"<!doctype html><p>only in release {name}\n"
        self.id = None

    def files(self):
        for path, text in list(self.pages.items()) + list(self.hidden.items()):
            name = path.strip("/") or "index.html"
            if path.endswith("/") and path != "/":
                name += "/index.html"
            yield name, text.encode()


class Harness:
    def __init__(self, vira, source_dir, tmp):
        self.vira = vira
        self.source_dir = source_dir
        self.tmp = tmp
        self.data_dir = os.path.join(tmp, "data")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("ROZAZEZ_")}
        self.vira_proc = None
        self.vira_addr = None
        self.nginx_proc = None
        self.port = None
        self.token = None

    # vira

    def start_vira(self):
        write(os.path.join(self.tmp, "vira.yaml"), f"dataDir: {self.data_dir}\nhttpAddr: 127.0.0.1:0\n")
        created = subprocess.run([self.vira, "token", "create", "admin", "--permission", "admin"],
                                 cwd=self.tmp, env=self.env, capture_output=True, text=True)
        m = re.search(r"^Token: (vir_\S+)$", created.stdout, re.M)
        if created.returncode != 0 or not m:
            raise Failure(f"vira token create: exit {created.returncode}: {created.stderr}")
        self.token = m.group(1)
        self.vira_log = os.path.join(self.tmp, "vira.log")
        with open(self.vira_log, "wb") as log:
            self.vira_proc = subprocess.Popen([self.vira, "serve"], cwd=self.tmp, env=self.env,
                                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and self.vira_proc.poll() is None:
            for line in read_text(self.vira_log).splitlines():
                if line.startswith("{") and json.loads(line).get("msg") == "vira listening":
                    self.vira_addr = json.loads(line)["address"]
                    return
            time.sleep(0.05)
        raise Failure("vira serve did not log \"vira listening\":\n" + read_text(self.vira_log))

    def api(self, method, path, body=None, headers=None):
        headers = dict(headers or {}, Authorization=f"Bearer {self.token}")
        status, _, raw = request(self.port, method, "/api/v1" + path, body, headers)
        try:
            envelope = json.loads(raw)
        except ValueError:
            envelope = {}
        if status >= 300 or envelope.get("code") != 0:
            raise Failure(f"{method} {path} through nginx: {status} {raw[:500]!r}")
        return envelope["data"]

    def upload_assets(self, assets):
        for url, content in assets.items():
            name = url.rsplit("/", 1)[1]
            self.api("PUT", "/assets/" + name, content, {"Content-Type": "application/octet-stream"})

    def publish(self, release, preview=False):
        """Publishes with curl through nginx, as the README does."""
        work = os.path.join(self.tmp, "publish-" + release.name)
        site = os.path.join(work, "site")
        for name, content in release.files():
            write(os.path.join(site, name), content)
        archive = os.path.join(work, "site.tar.gz")
        subprocess.run(["tar", "-b1", "-czf", archive, "-C", site, "."], check=True)
        entries = []
        for url, content in release.assets.items():
            key = url[len("/assets/"):]
            digest, ext = key.split("/")[1].split(".")
            entries.append({"key": key, "sha256": digest, "extension": ext, "size": len(content)})
        manifest = json.dumps({"schemaVersion": 1, "assets": sorted(entries, key=lambda a: a["key"])}).encode()
        with open(archive, "rb") as f:
            archive_bytes = f.read()
        commit = hashlib.sha1(release.name.encode()).hexdigest()
        metadata = {"schemaVersion": 1, "blogCommit": commit, "themeCommits": {"main": commit},
                    "razVersion": "1.0.0", "buildDurationMs": 1200, "dirty": False, "dirtySources": [],
                    "manifestSha256": sha256(manifest), "manifestSize": len(manifest),
                    "archiveSha256": sha256(archive_bytes), "archiveSize": len(archive_bytes)}
        write(os.path.join(work, "manifest.json"), manifest)
        write(os.path.join(work, "metadata.json"), json.dumps(metadata))
        out = subprocess.run(
            ["curl", "-sS", "-H", f"Authorization: Bearer {self.token}",
             "-F", "metadata=@metadata.json;type=application/json",
             "-F", "manifest=@manifest.json;type=application/json",
             "-F", "archive=@site.tar.gz;type=application/gzip",
             f"http://127.0.0.1:{self.port}/api/v1/releases" + ("/preview" if preview else "")],
            cwd=work, capture_output=True, text=True)
        try:
            release.id = json.loads(out.stdout)["data"]["release"]["id"]
        except (ValueError, KeyError, TypeError):
            raise Failure(f"publish {release.name} through nginx: {out.stdout} {out.stderr}")

    def activate(self, release):
        self.api("POST", f"/releases/{release.id}/activate")

    # nginx

    def site_config(self, open_file_cache):
        rendered = subprocess.run([os.path.join(self.source_dir, "packaging/nginx/render"), self.data_dir],
                                  capture_output=True, text=True)
        if rendered.returncode != 0:
            raise Failure("packaging/nginx/render: " + rendered.stderr)
        site = rendered.stdout

        def replace_once(old, new):
            nonlocal site
            if site.count(old) != 1:
                raise Failure(f"the nginx template holds {old!r} {site.count(old)} times, not once")
            site = site.replace(old, new)

        replace_once("listen 80;", f"listen 127.0.0.1:{self.port};")
        replace_once("listen [::]:80;", "")
        replace_once("proxy_pass http://127.0.0.1:8080;", f"proxy_pass http://{self.vira_addr};")
        if open_file_cache:
            replace_once("open_file_cache off;", "open_file_cache max=100;")
        return site

    def start_nginx(self, open_file_cache):
        self.port = free_port()
        prefix = os.path.join(self.tmp, "nginx-cache" if open_file_cache else "nginx")
        os.makedirs(prefix)
        write(os.path.join(prefix, "site.conf"), self.site_config(open_file_cache))
        mime = "include /etc/nginx/mime.types;" if os.path.exists("/etc/nginx/mime.types") else \
            "types { text/html html; text/css css; }"
        # One worker, so that every request sees the same open file cache.
        write(os.path.join(prefix, "nginx.conf"), f"""
worker_processes 1;
events {{ worker_connections 256; }}
http {{
    {mime}
    default_type application/octet-stream;
    sendfile on;
    access_log {prefix}/access.log;
    client_body_temp_path {prefix}/client_body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    # As a tuning guide would have it in nginx.conf; the site turns it off.
    open_file_cache max=100;
    include {prefix}/site.conf;
}}
""")
        self.nginx_error_log = os.path.join(prefix, "error.log")
        self.nginx_proc = subprocess.Popen(
            [find_program("nginx"), "-p", prefix + "/", "-c", os.path.join(prefix, "nginx.conf"),
             "-g", f"daemon off; pid {prefix}/nginx.pid; error_log {self.nginx_error_log};"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.nginx_proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        err = self.nginx_proc.stderr.read() if self.nginx_proc.poll() is not None else ""
        raise Failure(f"nginx did not listen on {self.port}: {err}{read_text(self.nginx_error_log)}")

    def stop_nginx(self):
        if self.nginx_proc:
            stop(self.nginx_proc, signal.SIGQUIT, "nginx")
            self.nginx_proc = None

    def stop_all(self):
        self.stop_nginx()
        if self.vira_proc:
            code = stop(self.vira_proc, signal.SIGTERM, "vira serve")
            self.vira_proc = None
            if code != 0:
                raise Failure(f"vira serve exited {code} after SIGTERM:\n{read_text(self.vira_log)[-2000:]}")


def check_headers(h, release, shared_asset, font_asset):
    problems = []
    status, headers, _ = request(h.port, "GET", "/")
    if status != 200 or headers.get("cache-control") != "no-cache" or \
            not headers.get("content-type", "").startswith("text/html"):
        problems.append(f"GET /: {status} {headers}")
    for url, media_type in ((shared_asset, "image/png"), (font_asset, "font/ttf")):
        status, headers, body = request(h.port, "GET", url)
        if status != 200 or body != release.assets[url] or headers.get("content-type") != media_type or \
                headers.get("cache-control") != "public, max-age=31536000, immutable":
            problems.append(f"GET {url}: {status} {headers}")
    # The name the store gives an upload in progress: never served.
    shard, name = shared_asset[len("/assets/"):].split("/")
    temp = f"/assets/{shard}/.{name.split('.')[0]}.upload-1"
    write(os.path.join(h.data_dir, temp.lstrip("/")), b"partial")
    os.chmod(os.path.join(h.data_dir, temp.lstrip("/")), 0o644)
    status, _, _ = request(h.port, "GET", temp)
    if status != 404:
        problems.append(f"GET {temp} (an upload in progress): {status}, want 404")
    # What a site directory that is a Git work tree, or holds a tool's
    # secrets, would publish: never served. /.well-known/ is meant for it.
    for path in release.hidden:
        status, _, body = request(h.port, "GET", path)
        want = 200 if path.startswith("/.well-known/") else 404
        if status != want or (want == 200 and body != release.hidden[path].encode()):
            problems.append(f"GET {path}: {status}, want {want}")
    return problems


def check_previews(h, live, preview):
    """live is current, preview was published as one; the problems seen."""
    problems = []

    def expect(what, got, want):
        if got != want:
            problems.append(f"{what}: got {got!r}, want {want!r}")

    cookie = {"Cookie": f"vira_preview={preview.id}"}
    status, headers, _ = request(h.port, "GET", "/posts/hello/?a=1&vira-preview=" + preview.id)
    expect("entering a preview", (status, headers.get("location"), headers.get("cache-control")),
           (302, "/posts/hello/", "no-store"))
    expect("the preview's cookie", headers.get("set-cookie", "").split(";")[0], f"vira_preview={preview.id}")
    for path, text in preview.pages.items():
        status, headers, body = request(h.port, "GET", path, headers=cookie)
        expect(f"GET {path} in the preview", (status, body, headers.get("cache-control")),
               (200, text.encode(), "private, no-store"))
        # Another reader at the same moment: the live site, untouched.
        status, _, body = request(h.port, "GET", path)
        want = (200, live.pages[path].encode()) if path in live.pages else (404, None)
        expect(f"GET {path} beside the preview", (status, body if status == 200 else None), want)
    for url, content in preview.assets.items():
        status, _, body = request(h.port, "GET", url, headers=cookie)
        expect(f"GET {url} in the preview", (status, body), (200, content))

    # A page the release does not hold: its own 404.html where it has one.
    status, _, body = request(h.port, "GET", "/no-such-page/", headers=cookie)
    expect("a missing page in the preview", (status, body), (404, preview.hidden["/404.html"].encode()))
    status, _, body = request(h.port, "GET", "/no-such-page/")
    expect("a missing page of the live site, which has no 404.html", (status, b"release C" in body), (404, False))

    refused = {
        "not an ID": ("/?vira-preview=latest", 400),
        "a path": ("/?vira-preview=..%2F..%2Fetc", 400),
        "a temporary directory": ("/?vira-preview=.stage-" + preview.id, 400),
        "an upper-case ID": ("/?vira-preview=" + preview.id.upper(), 400),
        "no kept release": ("/?vira-preview=20200101T000000Z-000000", 404),
    }
    for what, (path, want) in refused.items():
        status, headers, _ = request(h.port, "GET", path)
        expect(f"{what}: GET {path}", (status, "set-cookie" in headers), (want, False))
    status, headers, _ = request(h.port, "GET", "/", headers={"Cookie": "vira_preview=20200101T000000Z-000000"})
    expect("a cookie of no kept release", (status, headers.get("set-cookie", "").split(";")[0]),
           (404, "vira_preview="))
    status, _, body = request(h.port, "GET", "/", headers={"Cookie": "vira_preview=../../etc"})
    expect("a malformed cookie", (status, body), (200, live.pages["/"].encode()))

    leaving = {
        "/?vira-preview=off": "/",
        "/posts/hello/?vira-preview=": "/posts/hello/",
        "//evil.example/?vira-preview=off": "/",
        "/%5Cevil.example/?vira-preview=off": "/%5Cevil.example/",
        "/a%0d%0aX-Injected:%201?vira-preview=off": "/a%0d%0aX-Injected:%201",
    }
    for path, location in leaving.items():
        status, headers, _ = request(h.port, "GET", path, headers=cookie)
        expect(f"leaving: GET {path}", (status, headers.get("location"), "x-injected" in headers),
               (302, location, False))
        expect(f"leaving: GET {path}: cookie", headers.get("set-cookie", "").split(";")[0], "vira_preview=")
    return problems


def check_switching(h, a, b):
    """Activates a and b in turn while clients fetch; the problems seen."""
    expected = {}  # path -> {body: release name}
    for r in (a, b):
        for path, text in r.pages.items():
            expected.setdefault(path, {})[text.encode()] = r.name
        for url, content in r.assets.items():
            expected.setdefault(url, {})[content] = "store"
    in_both = {p for p in a.pages if p in b.pages} | set(a.assets) | set(b.assets)
    problems, seen = [], set()
    lock = threading.Lock()
    stop_event = threading.Event()

    def client():
        conn = http.client.HTTPConnection("127.0.0.1", h.port, timeout=30)
        paths = sorted(expected)
        i = 0
        while not stop_event.is_set():
            path = paths[i % len(paths)]
            i += 1
            try:
                conn.request("GET", path)
                r = conn.getresponse()
                status, body = r.status, r.read()
            except (OSError, http.client.HTTPException) as e:
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", h.port, timeout=30)
                status, body = None, repr(e).encode()
            with lock:
                if status == 200 and body in expected[path]:
                    seen.add((path, expected[path][body]))
                elif status == 404 and path not in in_both:
                    pass
                else:
                    problems.append(f"GET {path} while switching: {status} {body[:80]!r}")
        conn.close()

    threads = [threading.Thread(target=client) for _ in range(CLIENTS)]
    for t in threads:
        t.start()
    switches = 0
    try:
        deadline = time.monotonic() + SWITCH_SECONDS
        while time.monotonic() < deadline:
            h.activate((a, b)[switches % 2])
            switches += 1
            time.sleep(0.02)
    finally:
        stop_event.set()
        for t in threads:
            t.join()
    if ("/", a.name) not in seen or ("/", b.name) not in seen:
        problems.append(f"clients saw {sorted(r for p, r in seen if p == '/')} of releases {a.name}, {b.name} "
                        f"at / during {switches} activations")

    for r in (b, a, b):
        h.activate(r)
        time.sleep(1)
        for path in sorted(in_both & set(r.pages)):
            status, _, body = request(h.port, "GET", path)
            if status != 200 or body != r.pages[path].encode():
                got = expected[path].get(body, "neither")
                problems.append(f"stale: GET {path} 1 s after activating release {r.name}: {status}, "
                                f"the page of release {got}")
    return problems


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    vira, source_dir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    for program in ("nginx", "curl"):
        if not find_program(program):
            print(f"SKIP: {program} is not installed (scripts/setup installs it)")
            return SKIP

    tmp = tempfile.mkdtemp(prefix="vira-serving-")
    # nginx started by root runs its workers as nobody, who must reach the data.
    os.chmod(tmp, 0o711)
    h = Harness(vira, source_dir, tmp)
    ok = False
    try:
        h.start_vira()
        h.start_nginx(open_file_cache=False)

        shared = os.urandom(3000)
        font = os.urandom(1000)
        shared_url = f"/assets/{sha256(shared)[:2]}/{sha256(shared)}.png"
        font_url = f"/assets/{sha256(font)[:2]}/{sha256(font)}.ttf"
        a = Release("A", {shared_url: shared})
        b = Release("B", {shared_url: shared, font_url: font}, only_here=["/only-b.html"],
                    hidden={"/.git/config": "[remote \"origin\"]\n\turl = https://user:secret@example.org/blog\n",
                            "/.env.local": "ROZAZEZ_RAZ_TOKEN_BLOG=vir_secret\n",
                            "/posts/.htpasswd": "admin:$apr1$x\n",
                            "/.well-known/security.txt": "Contact: mailto:security@example.org\n"})
        h.upload_assets(b.assets)
        h.publish(a)
        h.publish(b)

        problems = check_headers(h, b, shared_url, font_url) + check_switching(h, a, b)
        if problems:
            raise Failure("the shipped nginx site:\n  " + "\n  ".join(problems[:20]))
        print("shipped site: no error, no stale page while switching releases")
        c = Release("C", {font_url: font}, only_here=["/only-c.html"],
                    hidden={"/404.html": "<!doctype html><p>release C has no such page\n"})
        h.publish(c, preview=True)
        problems = check_previews(h, b, c)
        if problems:
            raise Failure("previews through the shipped nginx site:\n  " + "\n  ".join(problems[:20]))
        print("shipped site: a preview is seen by the browser that asked for it alone")
        h.stop_nginx()

        h.start_nginx(open_file_cache=True)
        problems = check_switching(h, a, b)
        if not any(p.startswith("stale:") for p in problems):
            raise Failure("with open_file_cache the check found no stale page; it cannot see staleness:\n  " +
                          "\n  ".join(problems[:20]))
        stale = next(p for p in problems if p.startswith("stale:"))
        print(f"with open_file_cache the check fails, as it must: {stale}")
        h.stop_all()
        ok = True
    except (Failure, OSError, http.client.HTTPException) as e:
        print(f"FAIL: {e}", file=sys.stderr)
        for log in (h.nginx_proc and h.nginx_error_log, h.vira_proc and h.vira_log):
            if log:
                print(f"--- {log}:\n{read_text(log)[-3000:]}", file=sys.stderr)
    finally:
        for proc in (h.nginx_proc, h.vira_proc):
            if proc and proc.poll() is None:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
