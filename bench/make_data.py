#!/usr/bin/env python3
"""Makes the benchmark's signature folders and corpus, deterministically (fixed seed).

Layout under OUT:
  sigs/clamav/   bench.hdb bench.hsb bench.mdb bench.ndb  (ClamAV's loose formats)
  sigs/yara/     bench.yar
  corpus/        ~20,000 files, ~2 GB
  expected.json  {path relative to corpus: [engine, ...]} for every planted file
  big/           corpus/ of 24 files of 40 to 400 MB, sigs/ with their planted lines, expected.json
  zero/          corpus/ of zero-heavy files, sigs/clamav/zero.ndb, expected.json
A stamp file in each part makes a second call with the same parameters a no-op.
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


# ---------------------------------------------------------------- big files and zero runs

BIG_VERSION = 1


def executables(limit):
    """Bytes of the machine's own executables and libraries, in a fixed order, up to `limit`."""
    parts, size = [], 0
    for folder in ("/usr/bin", "/usr/lib/x86_64-linux-gnu", "/usr/libexec", "/usr/lib"):
        if not os.path.isdir(folder):
            continue
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            try:
                with open(path, "rb") as f:
                    head = f.read(4)
                    if head != b"\x7fELF":
                        continue
                    data = head + f.read(limit - size - 4)
            except OSError:
                continue
            parts.append(data)
            size += len(data)
            if size >= limit:
                return b"".join(parts)
    return b"".join(parts)


def planted_lines(rng, prefix, count):
    """Body lines and YARA rules with the bytes that match them, for planting into big files."""
    ndb, rules, samples = [], [], []
    for k in range(count):
        a, b = rng.bytes_(10), rng.bytes_(10)
        ndb.append("%s.Body.%d:0:*:%s{2-8}%s" % (prefix, k, a.hex(), b.hex()))
        samples.append(("clamav-body", a + b"\x01\x02\x03" + b))
        t = token(rng, 16)
        rules.append('rule %s_yara_%d {\n  strings:\n    $a = "%s"\n  condition:\n    $a\n}\n' % (prefix.lower().replace(".", "_"), k, t))
        samples.append(("yara", t.encode()))
    return ndb, rules, samples


def fresh_case(out, parts):
    """Empty corpus/ and sigs/<part>/ folders under `out`; returns their paths."""
    corpus, sigs = os.path.join(out, "corpus"), os.path.join(out, "sigs")
    for d in (corpus, sigs):
        shutil.rmtree(d, ignore_errors=True)
    os.makedirs(corpus)
    for part in parts:
        os.makedirs(os.path.join(sigs, part))
    return corpus, sigs


def write_case(out, files, expected):
    """Writes the case's signature files ({path under out: lines}) and its expected.json."""
    for path, lines in files.items():
        with open(os.path.join(out, path), "w") as f:
            f.write("\n".join(lines) + "\n")
    with open(os.path.join(out, "expected.json"), "w") as f:
        json.dump(expected, f, indent=1, sort_keys=True)


def make_big(out, scale):
    """24 files of 40 to 400 MB (times `scale`): real executables concatenated, compressed data and
    regions of zero bytes, each with a planted body signature and YARA rule, one of them across a
    4 MiB border, where the search of a big file is split."""
    import zlib
    rng = Rng(SEED + 1)
    corpus, _ = fresh_case(out, ["clamav", "yara"])
    sizes = [int(MB * scale * 40 * (10 ** (k / 23))) for k in range(24)]  # 40 to 400 MB, log-spaced
    rng.shuffle(sizes)
    exe = executables(256 * MB)
    # Compressed data: a text compressed in 1 MiB blocks, which look random to every engine.
    text = text_pool(rng, 24 * MB)
    packed = b"".join(zlib.compress(text[i:i + MB], 6) for i in range(0, len(text), MB))
    ndb, rules, samples = planted_lines(rng, "Bench.Big", 24)
    expected = {}
    for k, size in enumerate(sizes):
        kind = k % 3
        src = exe if kind == 0 else packed
        data = bytearray()
        while len(data) < size:
            if kind == 2 or rng.random() < 0.25:
                data += bytes(min(size - len(data), rng.randint(1, 48) * MB))  # a zero region
            n = min(size - len(data), rng.randint(1, 32) * MB, len(src))
            at = rng.randrange(0, len(src) - n + 1)
            data += src[at:at + n]
        engine_b, body = samples[2 * k]
        engine_y, rule = samples[2 * k + 1]
        at = (size // 2) // (4 * MB) * (4 * MB) - len(body) // 2  # across a 4 MiB border
        data[at:at + len(body)] = body
        at = rng.randrange(0, size - len(rule))
        data[at:at + len(rule)] = rule
        name = "big%02d.%s" % (k, ("bin", "gz", "img")[kind])
        with open(os.path.join(corpus, name), "wb") as f:
            f.write(data)
        expected[name] = [engine_b, engine_y]
    write_case(out, {"sigs/clamav/big.ndb": ndb, "sigs/yara/big.yar": rules}, expected)


def make_zero(out, scale):
    """Sparse-like files (long runs of zero bytes around islands of data) and body lines of which a
    third begin with zero bytes, as many real lines do; each file holds one planted match."""
    rng = Rng(SEED + 2)
    corpus, _ = fresh_case(out, ["clamav"])
    lines, planted = [], []
    for k in range(3000):
        a, b = rng.bytes_(8), rng.bytes_(8)
        if k % 3 == 0:
            a = bytes(rng.randint(4, 16)) + a  # zero-prefixed
        form = k % 4
        if form == 0:
            pat, sample = a.hex() + b.hex(), a + b
        elif form == 1:
            pat, sample = a.hex() + "{4-32}" + b.hex(), a + b"\x07" * 6 + b
        elif form == 2:
            pat, sample = a.hex() + "??" + b.hex(), a + b"\x05" + b
        else:
            pat, sample = a.hex() + "*" + b.hex(), a + b"\x09" * 40 + b
        lines.append("Bench.Zero.%d:0:*:%s" % (k, pat))
        planted.append(sample)
    expected = {}
    island = rng.bytes_(4 * MB)
    for k in range(16):
        size = int(rng.randint(24, 96) * MB * scale)
        data = bytearray(size)
        at = 0
        while at < size:
            at += rng.randint(1, 16) * MB  # a zero run
            n = min(size - at, rng.randint(4, 256) * 1024)
            if n > 0:
                start = rng.randrange(0, len(island) - n)
                data[at:at + n] = island[start:start + n]
            at += max(n, 0)
        sample = planted[k * 21 % len(planted)]  # a zero-prefixed line of each form
        where = rng.randrange(0, size - len(sample))
        data[where:where + len(sample)] = sample
        name = "zero%02d.img" % k
        with open(os.path.join(corpus, name), "wb") as f:
            f.write(data)
        expected[name] = ["clamav-body"]
    write_case(out, {"sigs/clamav/zero.ndb": lines}, expected)


def stamped(folder, want, build):
    """Runs `build` unless the stamp in `folder` says it made this data already."""
    stamp = os.path.join(folder, "stamp.json")
    try:
        with open(stamp) as f:
            if json.load(f) == want:
                return
    except (OSError, ValueError):
        pass
    os.makedirs(folder, exist_ok=True)
    if os.path.exists(stamp):
        os.remove(stamp)
    build()
    with open(stamp, "w") as f:
        json.dump(want, f)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--files", type=int, default=20000)
    ap.add_argument("--total-mb", type=int, default=2000)
    ap.add_argument("--sig-scale", type=float, default=1.0, help="fraction of the full signature counts")
    ap.add_argument("--big-scale", type=float, default=1.0, help="size of the big files, 1 = 40 to 400 MB")
    ap.add_argument("--zero-scale", type=float, default=1.0, help="size of the zero-heavy files")
    ap.add_argument("--only", choices=["main", "big", "zero"], action="append",
                    help="make only these parts (default: all)")
    args = ap.parse_args()
    parts = args.only or ["main", "big", "zero"]
    if "big" in parts:
        stamped(os.path.join(args.out, "big"), {"seed": SEED, "version": BIG_VERSION, "scale": args.big_scale},
                lambda: make_big(os.path.join(args.out, "big"), args.big_scale))
    if "zero" in parts:
        stamped(os.path.join(args.out, "zero"), {"seed": SEED, "version": BIG_VERSION, "scale": args.zero_scale},
                lambda: make_zero(os.path.join(args.out, "zero"), args.zero_scale))
    if "main" not in parts:
        return
    want = {"seed": SEED, "version": GEN_VERSION, "files": args.files, "total_mb": args.total_mb,
            "sig_scale": args.sig_scale}
    stamped(args.out, want, lambda: make(args.out, args.files, args.total_mb * MB, args.sig_scale))


if __name__ == "__main__":
    sys.exit(main())
