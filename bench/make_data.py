#!/usr/bin/env python3
"""Makes the benchmark's signature folders and corpus, deterministically (fixed seed).

Layout under OUT:
  sigs/clamav/   bench.hdb bench.hsb bench.mdb bench.ndb  (ClamAV's loose formats)
  sigs/yara/     bench.yar
  corpus/        ~20,000 files, ~2 GB
  expected.json  {path relative to corpus: [engine, ...]} for every planted file
A stamp file makes a second call with the same parameters a no-op.
"""
import argparse
import hashlib
import json
import math
import os
import random
import re
import shutil
import subprocess
import sys

SEED = 20261216
GEN_VERSION = 4
TESTFILES = "/usr/share/clamav-testfiles"
MB = 1 << 20


def hexs(b):
    return b.hex()


class Rng(random.Random):
    def bytes_(self, n):
        return self.randbytes(n)


# ---------------------------------------------------------------- body signatures

def body_signature(rng, i):
    """One ndb line of a realistic form, and bytes that match it (or None when it is not planted)."""
    lits = [rng.bytes_(rng.randint(6, 14)) for _ in range(3)]
    form = i % 10
    sample = None
    if form in (0, 1, 2):  # plain hex
        pat = hexs(lits[0] + lits[1])
        sample = lits[0] + lits[1]
    elif form == 3:  # single-byte wildcards
        pat = hexs(lits[0]) + "????" + hexs(lits[1])
        sample = lits[0] + b"\x00\x11" + lits[1]
    elif form == 4:  # bounded gap
        pat = hexs(lits[0]) + "{4-16}" + hexs(lits[1])
        sample = lits[0] + b"\x22" * 9 + lits[1]
    elif form == 5:  # alternation
        alt = rng.bytes_(2)
        pat = hexs(lits[0]) + "(" + hexs(alt) + "|" + hexs(rng.bytes_(2)) + ")" + hexs(lits[1])
        sample = lits[0] + alt + lits[1]
    elif form == 6:  # unbounded gap
        pat = hexs(lits[0]) + "*" + hexs(lits[1])
        sample = lits[0] + b"filler" + lits[1]
    elif form == 7:  # nibble wildcards
        pat = hexs(lits[0]) + "a?" + "?b" + hexs(lits[1])
        sample = lits[0] + b"\xa3\x4b" + lits[1]
    elif form == 8:  # open gap and a short gap
        pat = hexs(lits[0]) + "{2}" + hexs(lits[1]) + "{10-}" + hexs(lits[2])
        sample = lits[0] + b"\x01\x02" + lits[1] + b"\x33" * 12 + lits[2]
    else:  # negative gap
        pat = hexs(lits[0]) + "{-8}" + hexs(lits[1])
        sample = lits[0] + b"\x44\x44\x44" + lits[1]
    # Offsets: mostly anywhere; some fixed, ranged or from the end. Planted files put the sample at 0
    # for fixed and ranged offsets and at the end for EOF.
    o = rng.random()
    if o < 0.85:
        offset, where = "*", "any"
    elif o < 0.92:
        offset, where = "0", "start"
    elif o < 0.97:
        offset, where = "0,64", "start"
    else:
        offset, where = "EOF-%d" % len(sample), "end"
    target = "1" if rng.random() < 0.1 else "0"
    return "Bench.Body.%d:%s:%s:%s" % (i, target, offset, pat), sample, where, target


# ---------------------------------------------------------------- YARA rules

TOKEN = "abcdefghijklmnopqrstuvwxyzQXZJ0123456789"


def token(rng, n=12):
    return "".join(rng.choice(TOKEN) for _ in range(n))


def yara_rule(rng, i):
    """One rule of a usual kind and bytes that satisfy it."""
    a, b = token(rng), token(rng)
    h = rng.bytes_(8)
    form = i % 6
    meta = 'meta:\n    author = "bench"\n    license = "DRL 1.1"\n    reference = "https://example.invalid/%d"\n' % i
    if form == 0:
        strings, cond, sample = '$a = "%s"\n    $b = "%s" nocase' % (a, b), "any of them", a.encode()
    elif form == 1:
        strings, cond = '$a = "%s"\n    $b = "%s"' % (a, b), "all of them"
        sample = (a + " " + b).encode()
    elif form == 2:
        strings = "$h = { %s [2-6] %s }" % (h[:4].hex(" "), h[4:].hex(" "))
        cond, sample = "$h", h[:4] + b"xyz" + h[4:]
    elif form == 3:
        strings = '$a = "%s" wide ascii' % a
        cond, sample = "#a >= 1 and filesize < 200MB", a.encode("utf-16-le")
    elif form == 4:
        strings = "$r = /%s[0-9]{2,4}%s/" % (a[:6], b[:6])
        cond, sample = "$r", (a[:6] + "123" + b[:6]).encode()
    else:
        strings = '$a = "%s"\n    $h = { %s ?? %s }' % (a, h[:3].hex(" "), h[3:6].hex(" "))
        cond, sample = "2 of them", a.encode() + b" " + h[:3] + b"!" + h[3:6]
    text = "rule bench_%d {\n  %s  strings:\n    %s\n  condition:\n    %s\n}\n" % (i, meta, strings, cond)
    return text, sample


# ---------------------------------------------------------------- corpus content

WORDS = ("the of and to in is it that for on was with as be by this from at are or an which have not "
         "one had but all were when there can more if no out so said what up its about into than them "
         "only other new some could time these two may then do first any my now such like our over man "
         "me even most made after also did many before must through back years where much your way well "
         "down should because each just those people how too little state good very make world still own "
         "see men work long get here between both life being under never day same another know while last "
         "might us great old year off come since against go came right used take three").split()


def text_pool(rng, n):
    out, size = [], 0
    while size < n:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 14))) + ".\n"
        out.append(line)
        size += len(line)
    return "".join(out).encode()[:n]


def exe_header(rng):
    """An executable-like start: an MZ or ELF header with random body bytes."""
    if rng.random() < 0.5:
        return b"MZ\x90\x00" + rng.bytes_(56) + b"This program cannot be run in DOS mode.\r\r\n$" + rng.bytes_(64)
    return b"\x7fELF\x02\x01\x01" + bytes(9) + rng.bytes_(48)


def file_sizes(rng, count, total):
    """Sizes like a real disk: median a few KB, a handful over 32 MB, the sum near `total`."""
    big = [int(m * MB * min(1.0, total / (2000 * MB))) for m in (100, 80, 64, 48, 40, 36)]
    rest = count - len(big)
    raw = [min(int(math.exp(rng.gauss(math.log(4096), 2.4))), 24 * MB) + 1 for _ in range(rest)]
    budget = total - sum(big)
    scale = budget / sum(raw)
    # Scale the large ones only, so small files stay small.
    sizes = [s if s < 64 * 1024 else min(int(s * scale), 30 * MB) for s in raw]
    return big + sizes


def make(out, files, total, scale):
    rng = Rng(SEED)
    sigs = os.path.join(out, "sigs")
    corpus = os.path.join(out, "corpus")
    for d in (sigs, corpus):
        shutil.rmtree(d, ignore_errors=True)
    os.makedirs(os.path.join(sigs, "clamav"))
    os.makedirs(os.path.join(sigs, "yara"))
    os.makedirs(corpus)
    expected = {}

    pool = rng.bytes_(64 * MB)
    tpool = text_pool(rng, 16 * MB)
    sizes = file_sizes(rng, files, total)
    names = []
    for i, size in enumerate(sizes):
        sub = os.path.join("d%02d" % (i % 40), "s%02d" % (i // 40 % 25))
        names.append(os.path.join(sub, "f%05d.%s" % (i, rng.choice(["bin", "txt", "dat", "exe", "log"]))))

    def content(i, size):
        kind = i % 5
        src = tpool if kind in (1, 4) else pool
        parts, left = [], size
        if kind == 3:
            head = exe_header(rng)[:left]
            parts.append(head)
            left -= len(head)
        while left > 0:
            n = min(left, len(src) // 2)
            start = rng.randrange(0, len(src) - n + 1)
            parts.append(src[start:start + n])
            left -= n
        return b"".join(parts)

    # Plain files; the first few hundred small ones are turned into planted files below.
    planted_idx = [i for i, s in enumerate(sizes) if 2048 <= s <= 256 * 1024][:400]
    planted = set(planted_idx)
    for i, size in enumerate(sizes):
        if i in planted:
            continue
        path = os.path.join(corpus, names[i])
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content(i, size))

    def plant(i, data, engine):
        path = os.path.join(corpus, names[i])
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        expected.setdefault(names[i], []).append(engine)

    it = iter(planted_idx)

    def take():
        # A small corpus (the smoke run) plants fewer files.
        return next(it, None)
    # Whole-file MD5 and SHA-256.
    hdb, hsb = [], []
    for count, digest, lines, kind in ((100, hashlib.md5, hdb, "Md5"), (60, hashlib.sha256, hsb, "Sha256")):
        for k in range(count):
            i = take()
            if i is None:
                break
            data = content(i, sizes[i])
            plant(i, data, "clamav")
            lines.append("%s:%d:Bench.Planted.%s.%d" % (digest(data).hexdigest(), len(data), kind, k))
    # PE sections: the PE test files, with their section digests as sigtool prints them.
    mdb = []
    pes = sorted(f for f in os.listdir(TESTFILES) if f.endswith(".exe")) if os.path.isdir(TESTFILES) else []
    for k, name in enumerate(pes):
        src = os.path.join(TESTFILES, name)
        # sigtool reports the sections it hashes on its debug stream.
        err = subprocess.run(["sigtool", "--mdb", src], capture_output=True, text=True).stderr
        sections = re.findall(r"Section\{\d+\}: (\d+):([0-9a-f]{32})", err)
        if not sections:
            continue
        for size, md5 in sections:
            mdb.append("%s:%s:Bench.Planted.Section.%d" % (size, md5, k))
        i = take()
        if i is None:
            break
        with open(src, "rb") as f:
            plant(i, f.read(), "clamav-section")
    # Body signatures: every tenth of the first 800 is planted.
    ndb = []
    for k in range(int(150000 * scale)):
        line, sample, where, target = body_signature(rng, k)
        ndb.append(line)
        i = take() if k < 800 and k % 10 == 0 and target == "0" else None
        if i is not None:
            data = content(i, sizes[i])
            if where == "end":
                data = data[: len(data) - len(sample)] + sample
            elif where == "start":
                data = sample + data[len(sample):]
            else:
                mid = len(data) // 2
                data = data[:mid] + sample + data[mid + len(sample):]
            plant(i, data, "clamav-body")
    # YARA.
    rules = []
    for k in range(max(200, int(1200 * scale))):
        text, sample = yara_rule(rng, k)
        rules.append(text)
        i = take() if k < 200 and k % 5 == 0 else None
        if i is not None:
            data = content(i, sizes[i])
            mid = len(data) // 3
            plant(i, data[:mid] + sample + data[mid + len(sample):], "yara")

    # Candidates left over stay ordinary files.
    for i in it:
        path = os.path.join(corpus, names[i])
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content(i, sizes[i]))

    # The bulk signatures: random digests that match nothing.
    with open(os.path.join(sigs, "clamav", "bench.hdb"), "w") as f:
        f.write("\n".join(hdb) + "\n")
        for k in range(int(4000000 * scale) - len(hdb)):
            f.write("%032x:%d:Bench.Md5.%d\n" % (rng.getrandbits(128), rng.randint(100, 5000000), k))
    with open(os.path.join(sigs, "clamav", "bench.hsb"), "w") as f:
        f.write("\n".join(hsb) + "\n")
        for k in range(int(1500000 * scale) - len(hsb)):
            f.write("%064x:%d:Bench.Sha256.%d\n" % (rng.getrandbits(256), rng.randint(100, 5000000), k))
    with open(os.path.join(sigs, "clamav", "bench.mdb"), "w") as f:
        f.write("\n".join(mdb) + "\n")
        for k in range(int(500000 * scale) - len(mdb)):
            f.write("%d:%032x:Bench.Section.%d\n" % (rng.randint(512, 400000), rng.getrandbits(128), k))
    with open(os.path.join(sigs, "clamav", "bench.ndb"), "w") as f:
        f.write("\n".join(ndb) + "\n")
    with open(os.path.join(sigs, "yara", "bench.yar"), "w") as f:
        f.write("\n".join(rules))
    with open(os.path.join(out, "expected.json"), "w") as f:
        json.dump(expected, f, indent=1, sort_keys=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--files", type=int, default=20000)
    ap.add_argument("--total-mb", type=int, default=2000)
    ap.add_argument("--sig-scale", type=float, default=1.0, help="fraction of the full signature counts")
    args = ap.parse_args()
    stamp = os.path.join(args.out, "stamp.json")
    want = {"seed": SEED, "version": GEN_VERSION, "files": args.files, "total_mb": args.total_mb,
            "sig_scale": args.sig_scale}
    try:
        with open(stamp) as f:
            if json.load(f) == want:
                return
    except (OSError, ValueError):
        pass
    os.makedirs(args.out, exist_ok=True)
    if os.path.exists(stamp):
        os.remove(stamp)
    make(args.out, args.files, args.total_mb * MB, args.sig_scale)
    with open(stamp, "w") as f:
        json.dump(want, f)


if __name__ == "__main__":
    sys.exit(main())
