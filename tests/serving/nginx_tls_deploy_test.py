#!/usr/bin/env python3
"""vira deploy over HTTPS, through the shipped nginx site terminating TLS.

Makes a certificate authority and a certificate for localhost with openssl,
puts the shipped site (packaging/nginx) behind `listen ... ssl` in front of a
real `vira serve`, and checks:

- `vira deploy --url https://localhost:PORT --ca-file ca.pem` publishes the
  site and its assets; the current release holds the page;
- the same deploy against another CA fails on the certificate and sends
  nothing (no request reaches vira);
- without --ca-file the system's authorities do not know the test CA either.

Usage: nginx_tls_deploy_test.py VIRA_BINARY SOURCE_DIR
Exit status 0 passed, 1 failed, 77 skipped (no nginx, curl or openssl).
"""

import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nginx_release_switch_test import SKIP, Failure, Harness, find_program, read_text, write  # noqa: E402

COMMIT = "0123456789abcdef0123456789abcdef01234567"


def openssl(*args, cwd):
    done = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        raise Failure(f"openssl {args[0]}: {done.stderr}")


def make_ca(name, cwd):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
            "-subj", f"/CN={name}", "-keyout", f"{name}.key", "-out", f"{name}.pem",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            cwd=cwd)


def make_server_cert(ca, cwd):
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=localhost",
            "-keyout", "server.key", "-out", "server.csr", cwd=cwd)
    write(os.path.join(cwd, "server.ext"), "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
          "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key", "-CAcreateserial",
            "-days", "2", "-extfile", "server.ext", "-out", "server.pem", cwd=cwd)


class TLSHarness(Harness):
    def site_config(self, open_file_cache):
        site = super().site_config(open_file_cache)
        listen = f"listen 127.0.0.1:{self.port};"
        tls = os.path.join(self.tmp, "tls")
        return site.replace(listen, f"listen 127.0.0.1:{self.port} ssl;\n"
                                    f"    ssl_certificate {tls}/server.pem;\n"
                                    f"    ssl_certificate_key {tls}/server.key;")


def deploy(h, blog, ca_file=None):
    args = [h.vira, "deploy", "public", "--assets", "media", "--commit", COMMIT, "--theme", f"main={COMMIT}",
            "--url", f"https://localhost:{h.port}", "--json"]
    if ca_file:
        args += ["--ca-file", ca_file]
    env = dict(h.env, ROZAZEZ_RAZ_TOKEN=h.token, TMPDIR=blog)
    return subprocess.run(args, cwd=blog, env=env, capture_output=True, text=True, timeout=120)


def requests_seen(h):
    return sum(1 for line in read_text(h.vira_log).splitlines()
               if line.startswith("{") and json.loads(line).get("msg") == "request completed")


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    vira, source_dir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    for program in ("nginx", "curl", "openssl"):
        if not find_program(program):
            print(f"SKIP: {program} is not installed (scripts/setup installs it)")
            return SKIP

    tmp = tempfile.mkdtemp(prefix="vira-tls-")
    os.chmod(tmp, 0o711)
    tls = os.path.join(tmp, "tls")
    os.makedirs(tls)
    h = TLSHarness(vira, source_dir, tmp)
    try:
        make_ca("ca", tls)
        make_ca("other", tls)
        make_server_cert("ca", tls)
        blog = os.path.join(tmp, "blog")
        write(os.path.join(blog, "public/index.html"), "<h1>over TLS</h1>")
        write(os.path.join(blog, "media/logo.png"), os.urandom(2048))

        h.start_vira()
        h.start_nginx(open_file_cache=False)

        before = requests_seen(h)
        for ca_file, what in ((os.path.join(tls, "other.pem"), "another CA"), (None, "the system's CAs")):
            wrong = deploy(h, blog, ca_file)
            if wrong.returncode != 1 or "certificate verify failed" not in wrong.stderr or wrong.stdout:
                raise Failure(f"deploy trusting {what}: exit {wrong.returncode}, stdout {wrong.stdout!r}, "
                              f"stderr {wrong.stderr!r}")
        if requests_seen(h) != before:
            raise Failure("a deploy that failed the certificate check reached vira")
        print("another CA and the system's CAs: refused, nothing sent")

        done = deploy(h, blog, os.path.join(tls, "ca.pem"))
        if done.returncode != 0:
            raise Failure(f"deploy through TLS: exit {done.returncode}: {done.stderr}")
        result = json.loads(done.stdout)
        if not result.get("published") or result.get("assetsUploaded") != 1:
            raise Failure(f"deploy through TLS: {done.stdout}")
        page = read_text(os.path.join(h.data_dir, "current/index.html"))
        if page != "<h1>over TLS</h1>":
            raise Failure(f"current/index.html after the deploy: {page!r}")
        print(f"deploy through nginx TLS: release {result['releaseId']} published")
        h.stop_all()
        return 0
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
        print(read_text(os.path.join(tmp, "vira.log"))[-3000:], file=sys.stderr)
        return 1
    finally:
        try:
            h.stop_all()
        except Failure as e:
            print(f"FAIL: {e}", file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main())
