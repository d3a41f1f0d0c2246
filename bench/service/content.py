"""Test content: random files, a site with its assets, release documents."""

import hashlib
import http.client
import json
import os
import random

from procs import curl, sh

MIB = 1 << 20
ASSET_EXTENSIONS = ["png", "jpg", "webp", "woff2", "pdf"]
WORDS = ("the of and to in is was for on that with as by at from his an were are which this be "
         "release asset build theme page post image site blog archive server tag draft").split()


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


def write_random(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 4 * MIB)
            f.write(os.urandom(n))
            left -= n


def make_page(rng, size):
    """HTML-like text that compresses about as well as a real page."""
    parts, n = ["<!doctype html><html><body>"], 0
    while n < size:
        line = "<p>" + " ".join(rng.choice(WORDS) for _ in range(14)) + f" {rng.randrange(10**6)}</p>\n"
        parts.append(line)
        n += len(line)
    return "".join(parts).encode()


def make_site(root, pages, blobs, page_bytes, blob_bytes, seed=7):
    """pages text files and blobs random files spread over 40 directories."""
    rng = random.Random(seed)
    for i in range(pages):
        d = os.path.join(root, f"posts/{i % 40:02d}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"page-{i}.html"), "wb") as f:
            f.write(make_page(rng, page_bytes))
    for i in range(blobs):
        d = os.path.join(root, f"static/{i % 40:02d}")
        os.makedirs(d, exist_ok=True)
        write_random(os.path.join(d, f"blob-{i}.bin"), blob_bytes)
    with open(os.path.join(root, "index.html"), "wb") as f:
        f.write(make_page(rng, 2048))


def make_assets(directory, count, min_bytes, max_bytes, seed=11):
    """count random assets named <sha256>.<ext>; returns manifest entries."""
    rng = random.Random(seed)
    os.makedirs(directory)
    entries = []
    for i in range(count):
        body = os.urandom(rng.randrange(min_bytes, max_bytes))
        digest = hashlib.sha256(body).hexdigest()
        ext = ASSET_EXTENSIONS[i % len(ASSET_EXTENSIONS)]
        with open(os.path.join(directory, f"{digest}.{ext}"), "wb") as f:
            f.write(body)
        entries.append({"key": f"{digest[:2]}/{digest}.{ext}", "sha256": digest,
                        "extension": ext, "size": len(body)})
    entries.sort(key=lambda e: e["key"])
    return entries


class Release:
    """The three parts of a release upload, written beside each other."""

    def __init__(self, directory, site, assets, gzip="gzip"):
        os.makedirs(directory)
        self.archive = os.path.join(directory, "site.tar.gz")
        # -b1: the archive must end at the end marker, not a 10 KiB record.
        # Sorted, the pages come before the large files: vira refuses a file
        # that declares more than maxCompressionRatio times the compressed
        # bytes read before its header, so a large incompressible file
        # must not come first.
        sh(f"tar --sort=name -b1 -I {gzip!r} -cf {self.archive} -C {site} .")
        self.manifest = os.path.join(directory, "manifest.json")
        with open(self.manifest, "w") as f:
            json.dump({"schemaVersion": 1, "assets": assets}, f, separators=(",", ":"))
        self.metadata = os.path.join(directory, "metadata.json")
        with open(self.metadata, "w") as f:
            json.dump({
                "schemaVersion": 1, "blogCommit": "a" * 40, "themeCommits": {"main": "b" * 40},
                "razVersion": "1.0.0", "buildDurationMs": 1200, "dirty": False, "dirtySources": [],
                "manifestSha256": sha256_file(self.manifest), "manifestSize": os.path.getsize(self.manifest),
                "archiveSha256": sha256_file(self.archive), "archiveSize": os.path.getsize(self.archive),
            }, f)

    def size(self):
        return os.path.getsize(self.archive)

    def publish_args(self, url, header_file):
        """curl's arguments for the multipart publish to the vira at url,
        with the Authorization header in header_file."""
        return (f"-H @{header_file} -F 'metadata=@{self.metadata};type=application/json'"
                f" -F 'manifest=@{self.manifest};type=application/json'"
                f" -F 'archive=@{self.archive};type=application/gzip' {url}/api/v1/releases")

    def publish_command(self, vira):
        """curl of the multipart publish; fails unless vira answers 201."""
        return curl(self.publish_args(vira.url, vira.header_file), 201)


def upload_assets(vira, directory, names=None):
    """PUTs every file of directory (named <sha256>.<ext>), or those of them
    named, over one connection."""
    conn = http.client.HTTPConnection(*vira.addr.rsplit(":", 1))
    try:
        for name in sorted(os.listdir(directory)) if names is None else names:
            with open(os.path.join(directory, name), "rb") as f:
                body = f.read()
            conn.request("PUT", f"/api/v1/assets/{name}", body, {
                "Authorization": f"Bearer {vira.token}", "Content-Type": "application/octet-stream"})
            answer = conn.getresponse()
            answer.read()
            if answer.status != 201:
                raise RuntimeError(f"PUT {name} answered {answer.status}")
    finally:
        conn.close()
