#!/usr/bin/env python3
"""Writes gzip-compressed tar archives with Python's tarfile, as described by
JSON recipes, including the hostile forms a release archive must be refused
for. Used by extract_test.cpp at test time.

usage: make_archive.py RECIPES_JSON

RECIPES_JSON is a list of recipes, so one interpreter start serves a whole
table of cases. Recipe members (all optional but out):
  out      the file to write
  format   "gnu" (default), "pax" or "ustar"
  global   PAX records for a global header at the start (implies "pax")
  entries  list of {name, repeat, type, data, zeros, random, link, pax}; type is
           one of file (default), dir, symlink, hardlink, fifo, char, block,
           contiguous, sparse; data is text, zeros/random a byte count;
           repeat [text, count] puts text count times in front of the name;
           chain [type, count, n] puts count extended headers of type ("K",
           "L" or "x") in front of the entry, each with an n-byte name or comment
  end      "exact" (two zero blocks, default), "record" (tarfile's own padding
           to 10240-byte records), "none", "one-zero", "zero-then-data"
  cut      keep only this many bytes of the tar stream (before compressing)
  corrupt  offset of a tar byte to flip after writing (breaks a checksum)
  gzip     "ok" (default), "bad-crc", "bad-length", "second-member", "garbage",
           "truncated" (last 20 compressed bytes dropped)
  raw      hex bytes written as the whole file instead (no tar, no gzip)
"""
import gzip
import io
import json
import random
import sys
import tarfile

TYPES = {
    "file": tarfile.REGTYPE,
    "dir": tarfile.DIRTYPE,
    "symlink": tarfile.SYMTYPE,
    "hardlink": tarfile.LNKTYPE,
    "fifo": tarfile.FIFOTYPE,
    "char": tarfile.CHRTYPE,
    "block": tarfile.BLKTYPE,
    "contiguous": tarfile.CONTTYPE,
    "sparse": tarfile.GNUTYPE_SPARSE,
}
FORMATS = {"gnu": tarfile.GNU_FORMAT, "pax": tarfile.PAX_FORMAT, "ustar": tarfile.USTAR_FORMAT}


def extended_header(kind, n):
    """One extended header as tarfile writes them: a GNU long name or link
    name of n bytes, or a PAX header with an n-byte comment."""
    if kind == "x":
        return tarfile.TarInfo._create_pax_generic_header({"comment": "c" * n}, tarfile.XHDTYPE, "utf-8")
    return tarfile.TarInfo._create_gnu_long_header("n" * n, kind.encode(), "utf-8", "strict")


def tar_bytes(recipe):
    buf = io.BytesIO()
    fmt = "pax" if "global" in recipe else recipe.get("format", "gnu")
    kwargs = {"format": FORMATS[fmt]}
    if "global" in recipe:
        kwargs["pax_headers"] = recipe["global"]
    tar = tarfile.open(fileobj=buf, mode="w", **kwargs)
    rng = random.Random(7)
    for entry in recipe.get("entries", []):
        text, count = entry.get("repeat", ["", 0])
        info = tarfile.TarInfo(text * count + entry["name"])
        info.type = TYPES[entry.get("type", "file")]
        info.mode = 0o755 if info.type == tarfile.DIRTYPE else 0o644
        info.mtime = 1700000000
        info.linkname = entry.get("link", "")
        if "pax" in entry:
            info.pax_headers = entry["pax"]
        if "zeros" in entry:
            data = bytes(entry["zeros"])
        elif "random" in entry:
            data = rng.randbytes(entry["random"])
        else:
            data = entry.get("data", "").encode()
        if "chain" in entry:
            kind, count, n = entry["chain"]
            raw = b"".join(extended_header(kind, n) for _ in range(count))
            buf.seek(tar.offset)
            buf.write(raw)
            tar.offset += len(raw)
        if info.type in (tarfile.REGTYPE, tarfile.CONTTYPE, tarfile.GNUTYPE_SPARSE):
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
        else:
            tar.addfile(info)
    body = buf.getvalue()[: tar.offset]  # the members, without any end marker
    if recipe.get("end", "exact") == "record":
        tar.close()
        body = buf.getvalue()
    else:
        end = recipe.get("end", "exact")
        body += {
            "exact": bytes(1024),
            "none": b"",
            "one-zero": bytes(512),
            "zero-then-data": bytes(512) + b"x" * 512,
        }[end]
    if "cut" in recipe:
        body = body[: recipe["cut"]]
    if "corrupt" in recipe:
        b = bytearray(body)
        b[recipe["corrupt"]] ^= 0x01
        body = bytes(b)
    return body


def compress(body, mode):
    data = bytearray(gzip.compress(body, mtime=0))
    if mode == "bad-crc":
        data[-8] ^= 0xFF
    elif mode == "bad-length":
        data[-4] ^= 0xFF
    elif mode == "second-member":
        data += gzip.compress(b"not part of the release", mtime=0)
    elif mode == "garbage":
        data += b"garbage after the member"
    elif mode == "truncated":
        data = data[:-20]
    return bytes(data)


def main():
    for recipe in json.loads(sys.argv[1]):
        if "raw" in recipe:
            data = bytes.fromhex(recipe["raw"])
        else:
            data = compress(tar_bytes(recipe), recipe.get("gzip", "ok"))
        with open(recipe["out"], "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
