#!/usr/bin/env python3
"""Runs the benchmark: our scanner side by side with the digest limit, clamscan, clamd and yara,
on the same signatures and files. Prints one table and writes build/bench/latest.json."""
import argparse
import json
import os
import platform
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MB = 1 << 20


def run(cmd, env=None, stdin=subprocess.DEVNULL, capture=True):
    """Runs a command; returns (seconds, peak resident MB, stdout).

    The peak comes from GNU time's own child: a child of this process starts its peak at this
    process's size (Linux keeps the peak across the exec), which would put a floor of the
    benchmark's own memory under every figure."""
    with tempfile.NamedTemporaryFile("r") as peak:
        start = time.monotonic()
        proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak.name] + list(cmd), env=env, stdin=stdin,
                                stdout=subprocess.PIPE if capture else subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        out = proc.stdout.read() if capture else b""
        proc.wait()
        seconds = time.monotonic() - start
        lines = peak.read().split()
    # time writes "Command exited with non-zero status N" before the figure on a failure.
    return seconds, int(lines[-1]) / 1024.0 if lines else 0.0, out, proc.returncode


class Figures:
    def __init__(self):
        self.data = {}

    def add(self, name, values, unit):
        self.data[name] = {"median": statistics.median(values), "min": min(values), "max": max(values), "unit": unit}
        return self.data[name]["median"]


def interleaved(rounds, steps):
    """Runs the steps in turn, round after round (ours, then each peer, then ours again ...), so
    that the figures of one round see the same machine. `steps` is a list of (name, callable); a
    first untimed round fills the file cache. Returns {name: [result of each round]}."""
    for _, step in steps:
        step()
    out = {name: [] for name, _ in steps}
    for _ in range(rounds):
        for name, step in steps:
            out[name].append(step())
    return out


def target(name, ratios, goal):
    """A target from one ratio per round: its median, its spread (min and max) and whether the
    median meets the goal ("<= 1.2", ">= 30", "< 1.0", or "-" for a figure shown without one)."""
    t = {"name": name, "ratio": statistics.median(ratios), "min": min(ratios), "max": max(ratios), "goal": goal}
    if goal == "-":
        t["met"] = None
    else:
        op, bound = goal.split()
        t["met"] = {">=": t["ratio"] >= float(bound), "<": t["ratio"] < float(bound),
                    "<=": t["ratio"] <= float(bound)}[op]
    return t


def tree_bytes(root):
    """Bytes of the regular files under `root`, links not followed."""
    total = 0
    for d, _, names in os.walk(root):
        for n in names:
            try:
                st = os.lstat(os.path.join(d, n))
            except OSError:
                continue
            if (st.st_mode & 0o170000) == 0o100000:
                total += st.st_size
    return total


def tree_bytes_of(files):
    """Bytes of the given files."""
    return sum(os.lstat(p).st_size for p in files)


def make_home(base, name, sigs, parts):
    """A data home holding the chosen signature folders (hard links, so nothing is copied)."""
    home = os.path.join(base, name)
    shutil.rmtree(home, ignore_errors=True)
    for part in parts:
        src = os.path.join(sigs, part)
        dst = os.path.join(home, "db", part)
        os.makedirs(dst)
        for f in os.listdir(src):
            os.link(os.path.join(src, f), os.path.join(dst, f))
    return home


BIG_FILE = 32 * MB  # above this a file is read and scanned only while it holds the big-file lock


def split_tree(root):
    """Splits the tree under `root` (links not followed) into its big files and the fewest roots
    that hold every other regular file: folders without a big file below them, and the regular
    files beside a big one. Returns (big files, roots of the rest, regular files of the rest)."""
    big, roots, rest = [], [], []

    def walk(folder):
        """Whether `folder` holds a big file; its own rest goes to the caller's roots if not."""
        here_roots, here_files, found = [], [], False
        try:
            entries = list(os.scandir(folder))
        except OSError:
            return False, [folder], []
        for e in entries:
            try:
                if e.is_dir(follow_symlinks=False):
                    has_big, sub_roots, sub_files = walk(e.path)
                    found |= has_big
                    here_roots += sub_roots
                    here_files += sub_files
                elif e.is_file(follow_symlinks=False):
                    if e.stat(follow_symlinks=False).st_size > BIG_FILE:
                        big.append(e.path)
                        found = True
                    else:
                        here_roots.append(e.path)
                        here_files.append(e.path)
            except OSError:
                continue
        return found, (here_roots if found else [folder]), here_files

    has_big, roots, rest = walk(root)
    return sorted(big), roots, rest


def one_at_a_time_limit(big, rest_roots, rest_list, yara_rules, digest_limit, threads):
    """What a scan can reach when big files go one at a time: for each big file its slowest
    single stream (yara on one thread, or the one-core digest, whichever is longer), plus the
    rest on all cores (the slower of yara -p N and the digest limit). Returns seconds."""
    total = 0.0
    for path in big:
        one_yara = run(["yara", "-p", "1", "-N"] + yara_rules + [path], capture=False)[0]
        one_digest = json.loads(run([digest_limit, path, "-j", "1"])[2])["seconds"]
        total += max(one_yara, one_digest)
    if rest_roots:
        all_yara = run(["yara", "-p", str(threads), "-N", "--scan-list"] + yara_rules + [rest_list],
                       capture=False)[0]
        all_digest = json.loads(run([digest_limit] + rest_roots)[2])["seconds"]
        total += max(all_yara, all_digest)
    return total


def write_list(path, files):
    with open(path, "w") as f:
        f.writelines(p + "\n" for p in files)
    return path


def processor_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown processor"


def processor_flags():
    """The flags the processor advertises (its first entry in /proc/cpuinfo)."""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def has_sha_instructions():
    """Whether the processor advertises the SHA extensions (the digests run several times faster)."""
    return "sha_ni" in processor_flags()


def has_avx512():
    """Whether the processor advertises AVX-512 (its foundation and byte/word instructions)."""
    return {"avx512f", "avx512bw"} <= processor_flags()


def make_cost_cases(base, lines, file_mb, seed=20261216):
    """Signature folders whose cost once grew with the file or with the number of lines, and a file.

    range: lines with a Range offset over the first kilobytes; star: the same lines anywhere (the
    baseline); shared: lines whose anchors share their first four bytes. Every anchor occurs in the
    file and no line matches, so every line is a candidate that must be checked and rejected."""
    import random
    rng = random.Random(seed)
    anchors = [rng.randbytes(8) for _ in range(lines)]
    tails = [rng.randbytes(8).hex() for _ in range(lines)]
    prefix = bytes.fromhex("a1b2c3d4")
    cases = {
        "range": ["Bench.Range.%d:0:%d,4096:%s{0-32}%s" % (k, rng.randrange(0, 4096), a.hex(), t)
                  for k, (a, t) in enumerate(zip(anchors, tails))],
        "star": ["Bench.Star.%d:0:*:%s{0-32}%s" % (k, a.hex(), t) for k, (a, t) in enumerate(zip(anchors, tails))],
        "shared": ["Bench.Shared.%d:0:*:%s%s{0-32}%s" % (k, prefix.hex(), a.hex(), t)
                   for k, (a, t) in enumerate(zip(anchors, tails))],
    }
    homes = {}
    for name, body in cases.items():
        home = os.path.join(base, "home-cost-" + name)
        shutil.rmtree(home, ignore_errors=True)
        os.makedirs(os.path.join(home, "db", "clamav"))
        with open(os.path.join(home, "db", "clamav", name + ".ndb"), "w") as f:
            f.write("\n".join(body) + "\n")
        homes[name] = home
    # One random megabyte, repeated: the anchors after its first 8 KiB, the shared prefix every 4099 bytes.
    chunk = bytearray(rng.randbytes(MB))
    planted = b"".join(anchors)[: MB - 16384]
    chunk[8192:8192 + len(planted)] = planted
    for at in range(8192 + len(planted), MB - 4, 4099):
        chunk[at:at + 4] = prefix
    big = os.path.join(base, "cost-file.bin")
    with open(big, "wb") as f:
        for _ in range(file_mb):
            f.write(chunk)
    return homes, big


def pe_with_sections(size, overlapping):
    """A PE of `size` bytes whose 96 sections lie end to end, or each start 512 bytes after the last
    and run to the end of the file."""
    import random
    count, first = 96, 4096
    pe = bytearray(random.Random(7).randbytes(size))
    pe[:first] = bytes(first)
    pe[0:2] = b"MZ"
    pe[60:64] = (64).to_bytes(4, "little")
    pe[64:68] = b"PE\0\0"
    pe[70:72] = count.to_bytes(2, "little")
    share = (size - first) // count
    for i in range(count):
        h = 88 + 40 * i
        at = first + 512 * i if overlapping else first + share * i
        pe[h + 16:h + 20] = (size - at if overlapping else share).to_bytes(4, "little")
        pe[h + 20:h + 24] = at.to_bytes(4, "little")
    return bytes(pe)


def make_hostile_cases(base, file_mb):
    """Hostile inputs whose cost is bounded, each with the file or folder it is run on.

    gap_*: one line spanning thousands of bytes, its gap spelled one way, on a file of its anchor
    byte (refused at load); gap_inside: the same just inside the bound (searched). zero10/zero100:
    anchors that begin with twelve zero bytes on a file of zeros (clamscan beside us). pe_sane and
    pe_overlap: 96 sections end to end or overlapping. chain: 16,000 nested folders. open_gap_live:
    a line with an open gap before a 700-byte one, on a MiB of two byte values at random that keep
    the gap's positions alive (RE2 would leave its DFA; the part is searched bit-parallel).
    open_gap_live_two_widths and open_gap_live_ranged: the same with a tail of two widths, and with
    a ranged gap before a 300-byte one. sparse_hashes: a plain hash list of 1 GiB of holes before its one line."""
    cases = {}

    def home_with(name, files):
        home = os.path.join(base, "home-hostile-" + name)
        shutil.rmtree(home, ignore_errors=True)
        os.makedirs(os.path.join(home, "db", "clamav"))
        for file_name, text in files.items():
            with open(os.path.join(home, "db", "clamav", file_name), "w") as f:
                f.write(text)
        return home

    def big_file(name, unit, mb):
        path = os.path.join(base, name)
        with open(path, "wb") as f:
            for _ in range(mb):
                f.write(unit * MB)
        return path

    a_file = big_file("anchor-bytes.bin", b"A", 16)
    head, tail = "41414141", "42424242"
    for name, gap in [("qq4000", "??" * 4000), ("qq20000", "??" * 20000), ("nibble4000", "4?" * 4000),
                      ("low_nibble4000", "?1" * 4000), ("alternatives2000", "(41|??)" * 2000),
                      ("inside", "??" * 700)]:
        # The hash line keeps a home whose one line is refused from being a home without signatures.
        files = {"gap.ndb": "Gap:0:*:%s%s%s\n" % (head, gap, tail), "never.hdb": "%s:4096:Never.Match-1\n" % ("0" * 32)}
        cases["gap_" + name] = (home_with("gap-" + name, files), [a_file])
    zeros = big_file("zeros.bin", b"\0", file_mb)
    for count in (10, 100):
        lines = "".join("Zero.%d:0:*:%s%08x\n" % (k, "00" * 12, 0x01020304 + k * 0x01010101) for k in range(count))
        cases["zero%d" % count] = (home_with("zero%d" % count, {"zero.ndb": lines}), [zeros])
    pe_home = home_with("pe", {"local.mdb": "4096:0123456789abcdef0123456789abcdef:Section.Never-1\n"})
    for name, overlapping in (("pe_sane", False), ("pe_overlap", True)):
        path = os.path.join(base, name + ".exe")
        with open(path, "wb") as f:
            f.write(pe_with_sections(48 * MB, overlapping))
        cases[name] = (pe_home, [path])
    live = os.path.join(base, "live-gaps.bin")
    with open(live, "wb") as f:
        f.write(b"AAAA" + bytes(b"BD"[b & 1] for b in os.urandom(MB - 4)))
    cases["open_gap_live"] = (home_with("open-gap-live", {"live.ndb": "Live:0:*:41414141*42%s43\n" % ("??" * 700)}),
                              [live])
    cases["open_gap_live_two_widths"] = (
        home_with("open-gap-live-two-widths", {"live.ndb": "Live:0:*:41414141*42%s(43|4343)\n" % ("??" * 700)}),
        [live])
    cases["open_gap_live_ranged"] = (
        home_with("open-gap-live-ranged", {"live.ndb": "Live:0:*:41414141*42{0-200}42%s43\n" % ("??" * 300)}),
        [live])
    sparse_home = home_with("sparse-hashes", {})
    os.makedirs(os.path.join(sparse_home, "db", "hashes"))
    with open(os.path.join(sparse_home, "db", "hashes", "sparse.txt"), "wb") as f:
        f.truncate(1 << 30)
        f.seek(1 << 30)
        f.write(b"\n" + b"0" * 64 + b" Sparse.Never\n")
    cases["sparse_hashes"] = (sparse_home, [live])
    chain = os.path.join(base, "chain")
    os.makedirs(chain, exist_ok=True)
    fd = os.open(chain, os.O_RDONLY)
    for _ in range(16000):
        os.mkdir("d", dir_fd=fd)
        fd_next = os.open("d", os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = fd_next
    os.close(fd)
    cases["chain"] = (pe_home, [chain])
    return cases


def make_walk_cases(base):
    """A chain of 4,095 folders with 255-character names (a path of 1 MB; made in well under a
    second by anyone who may write somewhere) and a flat tree with as many folders side by side, one
    small file at the bottom of each, with a home whose one signature never matches. The walk's
    cost must grow with the number of folders, not with the square of the depth."""
    home = os.path.join(base, "home-walk")
    os.makedirs(os.path.join(home, "db", "clamav"), exist_ok=True)
    with open(os.path.join(home, "db", "clamav", "never.hdb"), "w") as f:
        f.write("%s:4096:Never.Match-1\n" % ("0" * 32))
    chain = os.path.join(base, "deep-chain")
    os.makedirs(chain, exist_ok=True)
    fd = os.open(chain, os.O_RDONLY)
    for level in range(4095):
        name = "%03d" % (level % 1000) + "n" * 252
        os.mkdir(name, dir_fd=fd)
        fd_next = os.open(name, os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = fd_next
    with open(os.open("bottom.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "w") as f:
        f.write("clean\n")
    os.close(fd)
    flat = os.path.join(base, "flat-tree")
    os.makedirs(flat, exist_ok=True)
    for k in range(4095):
        os.mkdir(os.path.join(flat, "%04d" % k + "n" * 251))
    with open(os.path.join(flat, "%04d" % 4094 + "n" * 251, "bottom.txt"), "w") as f:
        f.write("clean\n")
    return home, chain, flat


def walk_cases(work, ours, figures, runs, log):
    """The deep chain beside the flat tree, run in turn so both see the same machine."""
    base = os.path.join(work, "walk")
    os.makedirs(base)
    home, chain, flat = make_walk_cases(base)
    rounds = interleaved(runs, [("chain", lambda: ours(home, [chain])[0]), ("flat", lambda: ours(home, [flat])[0])])
    chain_wall = figures.add("walk_deep_chain_wall", rounds["chain"], "s")
    flat_wall = figures.add("walk_flat_tree_wall", rounds["flat"], "s")
    log("walk: 4,095-deep chain %.3f s, flat tree of 4,095 folders %.3f s" % (chain_wall, flat_wall))
    subprocess.run(["rm", "-rf", base])
    return [target("4,095-deep chain of 255-character names / flat tree of as many folders",
                   [c / f for c, f in zip(rounds["chain"], rounds["flat"])], "<= 6")]


def only_walk(args):
    """The walk cases alone: no corpus, no peers."""
    work = tempfile.mkdtemp(prefix="quorlith-bench-")
    figures = Figures()

    def ours(home, roots):
        seconds, _, out, code = run([args.binary, "--scan-json"] + roots, env=dict(os.environ, QUORLITH_HOME=home))
        if code not in (0, 1):
            raise RuntimeError("quorlith failed (%d): %s" % (code, out[:500]))
        return seconds, json.loads(out)

    targets = walk_cases(work, ours, figures, args.runs, lambda text: print(text, file=sys.stderr, flush=True))
    return finish(args, work, figures, targets, [])


LARGEST_READ = 256 * MB  # what every scan passes as its size limit


def check_detections(report, corpus, expected, engines):
    """Every planted file of the loaded engines found, nothing else flagged; a file over the size
    limit reported as skipped instead. Returns a list of problems."""
    want = {os.path.join(corpus, p): set(e) & engines for p, e in expected.items()}
    want = {p: e for p, e in want.items() if e}
    too_big = {p for p in want if os.path.getsize(p) > LARGEST_READ}
    got, skipped = {}, set()
    for r in report["results"]:
        if r["detections"]:
            got[r["path"]] = {d["engine"] for d in r["detections"]}
        if (r.get("error") or "").startswith("skipped: larger than"):
            skipped.add(r["path"])
    problems = ["not reported as too big to read: %s" % p for p in sorted(too_big - skipped)]
    want = {p: e for p, e in want.items() if p not in too_big}
    for p, e in want.items():
        if p not in got:
            problems.append("missed %s (%s)" % (p, ",".join(sorted(e))))
        elif not e <= got[p]:
            problems.append("%s found by %s, expected %s" % (p, got[p], e))
    for p in got:
        if p not in want:
            problems.append("clean file flagged: %s %s" % (p, got[p]))
    return problems


class Clamd:
    """A private clamd over the benchmark's signature folder."""

    def __init__(self, work, db, threads):
        self.work = work
        self.sock = os.path.join(work, "clamd.sock")
        os.makedirs(os.path.join(work, "tmp"), exist_ok=True)
        conf = os.path.join(work, "clamd.conf")
        with open(conf, "w") as f:
            f.write("\n".join([
                "LocalSocket %s" % self.sock, "DatabaseDirectory %s" % db, "Foreground yes",
                "TemporaryDirectory %s" % os.path.join(work, "tmp"), "LogFile %s" % os.path.join(work, "clamd.log"),
                "ScanArchive no", "DisableCache yes", "MaxThreads %d" % threads, "MaxQueue 200",
                "MaxFileSize 256M", "MaxScanSize 256M", "StreamMaxLength 256M", "ReadTimeout 600",
                "CommandReadTimeout 600", "MaxConnectionQueueLength 30", ""]))
        self.proc = subprocess.Popen(["clamd", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def ask(self, command, timeout=3600):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.connect(self.sock)
        s.sendall(b"z" + command.encode() + b"\0")
        chunks = []
        while True:
            data = s.recv(65536)
            if not data:
                break
            chunks.append(data)
        s.close()
        return b"".join(chunks)

    def wait_ready(self, limit=900):
        start = time.monotonic()
        while time.monotonic() - start < limit:
            if self.proc.poll() is not None:
                raise RuntimeError("clamd ended while loading; see %s" % os.path.join(self.work, "clamd.log"))
            try:
                if self.ask("PING", 5).startswith(b"PONG"):
                    return time.monotonic() - start
            except OSError:
                pass
            time.sleep(0.2)
        raise RuntimeError("clamd did not answer")

    def stop(self):
        try:
            self.ask("SHUTDOWN", 10)
        except OSError:
            pass
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def real_tree_cases(args, work, ours, figures, log):
    """The big-file corpus, the zero-heavy case and the machine's own /usr, each side by side with
    yara -p N on the same rules and the digest limit on the same files, in interleaved rounds.
    Returns the targets and the detection problems."""
    threads = os.cpu_count()
    sigs = os.path.join(args.data, "sigs")
    targets, failures = [], []

    def yara(rule_files, root):
        # Links are not followed, as our walk does not follow them: the same files.
        return run(["yara", "-p", str(threads), "-N", "-r"] + rule_files + [root], capture=False)[0]

    def limit(root):
        return run([args.digest_limit, root], capture=False)[0]

    def scan(name, home, root, expected=None, engines=None):
        def step():
            s, rss, out = ours(home, root if isinstance(root, list) else [root])
            if expected is not None:
                problems = check_detections(out["report"], root, expected, engines)
                failures.extend("%s: %s" % (name, p) for p in problems[:20])
            return s, rss
        return step

    def record(name, rounds, root_bytes):
        walls = [s for s, _ in rounds["ours"]]
        figures.add(name + "_wall", walls, "s")
        figures.add(name + "_mb_per_s", [root_bytes / MB / w for w in walls], "MB/s")
        rss = figures.add(name + "_peak_rss", [r for _, r in rounds["ours"]], "MB")
        for peer in rounds:
            if peer != "ours":
                figures.add("%s_%s_wall" % (name, peer), rounds[peer], "s")
        log("%s: ours %.2f s, %s" % (name, statistics.median(walls), ", ".join(
            "%s %.2f s" % (p, statistics.median(v)) for p, v in rounds.items() if p != "ours")))
        return walls, rss

    rules = os.path.join(sigs, "yara", "bench.yar")

    # Big files: the main signatures and rules, plus the lines planted in the big files.
    big = os.path.join(args.data, "big")
    big_corpus = os.path.join(big, "corpus")
    with open(os.path.join(big, "expected.json")) as f:
        big_expected = json.load(f)
    home = make_home(work, "home-big", sigs, ["clamav", "yara"])
    for part in ("clamav", "yara"):
        for f in os.listdir(os.path.join(big, "sigs", part)):
            os.link(os.path.join(big, "sigs", part, f), os.path.join(home, "db", part, f))
    ours(home, [os.path.join(work, "empty.txt")])  # builds the index
    big_rules = [rules, os.path.join(big, "sigs", "yara", "big.yar")]
    big_files, big_roots, big_rest = split_tree(big_corpus)
    big_list = write_list(os.path.join(work, "big-rest.list"), big_rest)
    rounds = interleaved(args.runs, [
        ("ours", scan("big_files", home, big_corpus, big_expected, {"clamav-body", "yara"})),
        ("yara", lambda: yara(big_rules, big_corpus)), ("digest_limit", lambda: limit(big_corpus)),
        ("one_at_a_time", lambda: one_at_a_time_limit(big_files, big_roots, big_list, big_rules, args.digest_limit,
                                                      threads))])
    walls, rss = record("big_files", rounds, tree_bytes(big_corpus))
    # One big file is read at a time, so the goal is the one-at-a-time limit; against yara -p N,
    # which reads several at once, the figure shows what the lock costs.
    targets.append(target("big files / one-at-a-time limit",
                          [w / l for w, l in zip(walls, rounds["one_at_a_time"])], "<= 1.15"))
    targets.append(target("big files / yara -p N (the lock's cost)",
                          [w / y for w, y in zip(walls, rounds["yara"])], "-"))
    targets.append(target("big files peak memory / 1 GiB", [r / 1024.0 for _, r in rounds["ours"]], "< 1.0"))

    # Zero runs: lines of which a third begin with zero bytes, against clamscan on the same lines.
    zero = os.path.join(args.data, "zero")
    zero_corpus = os.path.join(zero, "corpus")
    with open(os.path.join(zero, "expected.json")) as f:
        zero_expected = json.load(f)
    home = make_home(work, "home-zero", os.path.join(zero, "sigs"), ["clamav"])
    ours(home, [os.path.join(work, "empty.txt")])
    zero_db = os.path.join(zero, "sigs", "clamav")
    rounds = interleaved(args.runs, [
        ("ours", scan("zero_runs", home, zero_corpus, zero_expected, {"clamav-body"})),
        ("clamscan", lambda: run(["clamscan", "--no-summary", "-i", "-r", "--max-filesize=256M",
                                  "--max-scansize=256M", "-d", zero_db, zero_corpus], capture=False)[0]),
        ("yara", lambda: yara([rules], zero_corpus)), ("digest_limit", lambda: limit(zero_corpus))])
    walls, rss = record("zero_runs", rounds, tree_bytes(zero_corpus))
    targets.append(target("zero runs / clamscan", [w / c for w, c in zip(walls, rounds["clamscan"])], "<= 1.0"))
    targets.append(target("zero runs peak memory / 1 GiB", [r / 1024.0 for _, r in rounds["ours"]], "< 1.0"))

    # The machine's own /usr, read as it is, with the main signatures and rules.
    usr_bytes = tree_bytes(args.usr)
    if usr_bytes < args.usr_min_gb * (1 << 30):
        note = "%s holds %.2f GB, under %g GB: the case is left out" % (args.usr, usr_bytes / (1 << 30), args.usr_min_gb)
        log(note)
        targets.append({"name": "real tree / yara -p N", "ratio": None, "goal": "<= 1.2", "met": None, "note": note})
        return targets, failures
    home = make_home(work, "home-usr", sigs, ["clamav", "yara"])
    ours(home, [os.path.join(work, "empty.txt")])
    usr_big, usr_roots, usr_rest = split_tree(args.usr)
    usr_list = write_list(os.path.join(work, "usr-rest.list"), usr_rest)
    log("real tree: %d files above 32 MiB, the rest under %d roots" % (len(usr_big), len(usr_roots)))
    rounds = interleaved(args.runs, [("ours", scan("real_tree", home, args.usr)),
                                     ("yara", lambda: yara([rules], args.usr)),
                                     ("digest_limit", lambda: limit(args.usr)),
                                     ("one_at_a_time", lambda: one_at_a_time_limit(
                                         usr_big, usr_roots, usr_list, [rules], args.digest_limit, threads))])
    walls, rss = record("real_tree", rounds, usr_bytes)
    targets.append(target("real tree (%s) / one-at-a-time limit" % args.usr,
                          [w / l for w, l in zip(walls, rounds["one_at_a_time"])], "<= 1.15"))
    targets.append(target("real tree (%s) / yara -p N (the lock's cost)" % args.usr,
                          [w / y for w, y in zip(walls, rounds["yara"])], "-"))
    targets.append(target("real tree peak memory / 1 GiB", [r / 1024.0 for _, r in rounds["ours"]], "< 1.0"))
    # The part without big files, where the lock plays no part: against yara -p N on the same files.
    if usr_roots:
        small = interleaved(args.runs, [
            ("ours", scan("real_tree_small", home, usr_roots)),
            ("yara", lambda: run(["yara", "-p", str(threads), "-N", "--scan-list", rules, usr_list],
                                 capture=False)[0])])
        small_walls, _ = record("real_tree_small", small, tree_bytes_of(usr_rest))
        targets.append(target("real tree (%s) files up to 32 MiB / yara -p N" % args.usr,
                              [w / y for w, y in zip(small_walls, small["yara"])], "<= 1.2"))
    return targets, failures


def finish(args, work, figures, targets, failures):
    """Writes the figures to the output file and prints the table; 1 when a detection check failed."""
    threads = os.cpu_count()
    corpus = os.path.join(args.data, "corpus")
    machine = {"cpus": threads, "platform": platform.platform(),
               "corpus_files": sum(len(ns) for _, _, ns in os.walk(corpus)), "corpus_mb": round(tree_bytes(corpus) / MB, 1),
               "memory_gb": round(os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / (1 << 30), 1),
               "processor": processor_name(), "sha_instructions": has_sha_instructions(), "avx512": has_avx512()}
    result = {"machine": machine, "figures": figures.data, "targets": targets}
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump(result, f, indent=2)

    # The ratios to the digest limit depend on how fast the processor hashes and sifts.
    print("machine: %d cores, %s, %s SHA instructions, %s AVX-512, %.0f GB" % (
        threads, machine["processor"], "with" if machine["sha_instructions"] else "without",
        "with" if machine["avx512"] else "without", machine["memory_gb"]))
    print()
    print("%-45s %12s %12s %12s %s" % ("figure", "median", "min", "max", "unit"))
    for name, v in figures.data.items():
        print("%-45s %12.3f %12.3f %12.3f %s" % (name, v["median"], v["min"], v["max"], v["unit"]))
    print()
    # A ratio is the median of one ratio per interleaved round; min and max are its spread.
    print("%-50s %8s %8s %8s %8s %s" % ("target", "ratio", "min", "max", "goal", "met"))
    for t in targets:
        if t["ratio"] is None:
            print("%-50s %8s %8s %8s %8s %s" % (t["name"], "-", "-", "-", t["goal"], t.get("note", "")))
            continue
        met = "" if t["met"] is None else "met" if t["met"] else "not met"
        print("%-50s %8.3f %8.3f %8.3f %8s %s" % (t["name"], t["ratio"], t["min"], t["max"], t["goal"], met))
    shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("\ndetection check failed:", file=sys.stderr)
        for line in failures:
            print("  " + line, file=sys.stderr)
        return 1
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--digest-limit", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cost-lines", type=int, default=20000, help="signature lines of each cost case")
    ap.add_argument("--cost-mb", type=int, default=100, help="size of the cost cases' file")
    ap.add_argument("--usr", default="/usr", help="the real tree of the last case, read as it is")
    ap.add_argument("--usr-min-gb", type=float, default=1.0, help="a smaller real tree is left out, with a note")
    ap.add_argument("--only-real-trees", action="store_true", help="run only the big-file, zero and real-tree cases")
    ap.add_argument("--only-walk", action="store_true", help="run only the deep chain beside the flat tree")
    ap.add_argument("--only-main", action="store_true",
                    help="run only the main corpus's scan against the digest limit, all cores and one")
    ap.add_argument("--out", default=os.path.join(ROOT, "build", "bench", "latest.json"))
    args = ap.parse_args()
    if args.only_walk:
        return only_walk(args)

    threads = os.cpu_count()
    sigs = os.path.join(args.data, "sigs")
    corpus = os.path.join(args.data, "corpus")
    with open(os.path.join(args.data, "expected.json")) as f:
        expected = json.load(f)
    corpus_bytes = sum(os.path.getsize(os.path.join(d, n)) for d, _, ns in os.walk(corpus) for n in ns)
    corpus_files = sum(len(ns) for _, _, ns in os.walk(corpus))
    work = tempfile.mkdtemp(prefix="quorlith-bench-")
    empty = os.path.join(work, "empty.txt")
    open(empty, "w").close()
    figures = Figures()
    failures = []
    runs = args.runs

    def ours(home, roots, pin_one=False):
        env = dict(os.environ, QUORLITH_HOME=home)
        cmd = [args.binary, "--scan-json"] + roots
        if pin_one:
            cmd = ["taskset", "-c", "0"] + cmd
        seconds, rss, out, code = run(cmd, env=env)
        if code not in (0, 1):
            raise RuntimeError("quorlith failed (%d): %s" % (code, out[:500]))
        return seconds, rss, json.loads(out)

    def log(text):
        print(text, file=sys.stderr, flush=True)

    if args.only_real_trees:
        targets, failures = real_tree_cases(args, work, ours, figures, log)
        return finish(args, work, figures, targets, failures)

    # Our index: build from the parse, then open.
    clam_home = make_home(work, "home-clamav", sigs, ["clamav"])
    build, opened, open_rss = [], [], []
    for _ in range(runs):
        shutil.rmtree(os.path.join(clam_home, "db", "index"), ignore_errors=True)
        build.append(ours(clam_home, [empty])[0])
    log("index build: %.2f s" % statistics.median(build))
    ours(clam_home, [empty])
    for _ in range(runs + 2):
        s, rss, _ = ours(clam_home, [empty])
        opened.append(s)
        open_rss.append(rss)
    figures.add("index_build", build, "s")
    open_s = figures.add("index_open_to_first_result", opened, "s")
    open_mb = figures.add("index_open_rss", open_rss, "MB")
    log("index open: %.3f s, %.0f MB" % (open_s, open_mb))

    # Our scan with the ClamAV signatures, all cores and one. Each of our runs is followed by the
    # peers its ratios compare it with, so both figures of a ratio see the same machine. Like ours,
    # a peer's time is its process's, from start to exit.
    def limit_step(*extra):
        return lambda: run([args.digest_limit, corpus] + list(extra), capture=False)[0]

    def yara_step():
        return run(["yara", "-p", str(threads), "-r", os.path.join(sigs, "yara", "bench.yar"), corpus],
                   capture=False)[0]

    def scan_series(name, home, engines, pin_one=False, n=runs, warm_up=True, peers=()):
        walls, rsses = [], []
        rounds = {peer: [] for peer, _ in peers}
        if warm_up:
            ours(home, [corpus], pin_one)
        for _ in range(n):
            s, rss, out = ours(home, [corpus], pin_one)
            problems = check_detections(out["report"], corpus, expected, engines)
            if problems:
                failures.extend("%s: %s" % (name, p) for p in problems[:20])
            walls.append(s)
            rsses.append(rss)
            for peer, step in peers:
                rounds[peer].append(step())
        wall = figures.add(name + "_wall", walls, "s")
        figures.add(name + "_mb_per_s", [corpus_bytes / MB / w for w in walls], "MB/s")
        figures.add(name + "_files_per_s", [corpus_files / w for w in walls], "files/s")
        rss = figures.add(name + "_peak_rss", rsses, "MB")
        log("%s: %.2f s, %.0f MB/s, %.0f MB" % (name, wall, corpus_bytes / MB / wall, rss))
        rounds["ours"] = walls
        return wall, rss, rounds

    def per_round(f, rounds, *names):
        return [f(*values) for values in zip(*(rounds[n] for n in names))]

    clam_engines = {"clamav", "clamav-section", "clamav-body"}
    clam_wall, _, clam_rounds = scan_series("scan_clamav", clam_home, clam_engines,
                                            peers=[("digest_limit", limit_step())])
    # One core takes long; the files are in the cache already.
    _, _, one_rounds = scan_series("scan_clamav_one_core", clam_home, clam_engines, pin_one=True,
                                   n=runs if args.only_main else 1, warm_up=False,
                                   peers=[("digest_limit", limit_step("-j", "1"))])
    # The same one-core scan without the body signatures: what their search, which reads every
    # byte, costs beside the digests.
    hashes_home = make_home(work, "home-hashes", sigs, ["clamav"])
    for name in os.listdir(os.path.join(hashes_home, "db", "clamav")):
        if name.endswith(".ndb"):
            os.remove(os.path.join(hashes_home, "db", "clamav", name))
    ours(hashes_home, [empty])  # builds the index
    _, _, hashes_rounds = scan_series("scan_without_body_one_core", hashes_home, {"clamav", "clamav-section"},
                                      pin_one=True, n=runs if args.only_main else 1, warm_up=False,
                                      peers=[("digest_limit", limit_step("-j", "1"))])
    main_targets = [
        target("scan throughput vs digest limit", per_round(lambda o, d: d / o, clam_rounds, "ours", "digest_limit"),
               ">= 0.85"),
        target("one-core throughput vs one-core digest limit",
               per_round(lambda o, d: d / o, one_rounds, "ours", "digest_limit"), ">= 0.9"),
        target("  the same without body signatures",
               per_round(lambda o, d: d / o, hashes_rounds, "ours", "digest_limit"), "-"),
    ]
    if args.only_main:
        return finish(args, work, figures, main_targets, failures)
    all_home = make_home(work, "home-all", sigs, ["clamav", "yara"])
    _, full_rss, all_rounds = scan_series("scan_all", all_home, clam_engines | {"yara"}, n=max(1, runs - 1),
                                          peers=[("yara", yara_step), ("digest_limit", limit_step())])
    yara_home = make_home(work, "home-yara", sigs, ["yara"])
    yara_only_wall, _, yara_rounds = scan_series("scan_yara_only", yara_home, {"yara"},
                                                 peers=[("yara", yara_step), ("digest_limit", limit_step())])
    # The rules' load: a run over an empty file is the compile and little else.
    figures.add("yara_rules_load", [ours(yara_home, [empty])[0] for _ in range(runs)], "s")
    log("YARA rules load: %.2f s" % figures.data["yara_rules_load"]["median"])

    # Cases whose cost once grew with the file or the number of lines: each stays visible here.
    cost_homes, cost_file = make_cost_cases(work, args.cost_lines, args.cost_mb)
    for name, home in cost_homes.items():
        ours(home, [empty])  # builds the index
        figures.add("cost_%s_wall" % name, [ours(home, [cost_file])[0] for _ in range(runs)], "s")
        log("cost case %s: %.2f s" % (name, figures.data["cost_%s_wall" % name]["median"]))
    os.remove(cost_file)

    # Hostile databases and trees: bounded whatever the spelling; zeros beside clamscan.
    hostile_work = os.path.join(work, "hostile")
    os.makedirs(hostile_work)
    for name, (home, roots) in make_hostile_cases(hostile_work, args.cost_mb).items():
        ours(home, [empty])  # builds the index
        results = [ours(home, roots) for _ in range(runs)]
        figures.add("hostile_%s_wall" % name, [r[0] for r in results], "s")
        figures.add("hostile_%s_peak_rss" % name, [r[1] for r in results], "MB")
        log("hostile case %s: %.2f s" % (name, figures.data["hostile_%s_wall" % name]["median"]))
        if name.startswith("zero"):
            db = os.path.join(home, "db", "clamav")
            figures.add("clamscan_%s_wall" % name, [run(["clamscan", "--no-summary", "-d", db] + roots,
                                                         capture=False)[0] for _ in range(runs)], "s")
    subprocess.run(["rm", "-rf", hostile_work])

    # The digest limit.
    limit = []
    run([args.digest_limit, corpus])
    for _ in range(runs):
        limit.append(run([args.digest_limit, corpus], capture=False)[0])
    limit_wall = figures.add("digest_limit_wall", limit, "s")
    figures.add("digest_limit_mb_per_s", [corpus_bytes / MB / w for w in limit], "MB/s")
    log("digest limit: %.2f s" % limit_wall)
    limit_one = figures.add("digest_limit_one_core_wall",
                            [run([args.digest_limit, corpus, "-j", "1"], capture=False)[0]], "s")
    log("digest limit, one core: %.2f s" % limit_one)

    # clamscan: load alone, then load plus scan.
    clamdb = os.path.join(sigs, "clamav")
    loads, load_rss, open_rounds = [], [], []
    for _ in range(runs):
        open_rounds.append(ours(clam_home, [empty])[0])
        s, rss, _, _ = run(["clamscan", "--no-summary", "-d", clamdb, empty], capture=False)
        loads.append(s)
        load_rss.append(rss)
    clamscan_load = figures.add("clamscan_load", loads, "s")
    clamscan_rss = figures.add("clamscan_load_rss", load_rss, "MB")
    log("clamscan load: %.2f s, %.0f MB" % (clamscan_load, clamscan_rss))
    # clamscan reads on one thread at a few MB/s: it scans a fixed sample (every 20th file up to
    # 32 MiB, hard links), which keeps the whole benchmark within its time.
    sample = os.path.join(work, "sample")
    sample_bytes = 0
    for k, path in enumerate(sorted(os.path.join(d, n) for d, _, ns in os.walk(corpus) for n in ns)):
        if k % 20 == 0 and os.path.getsize(path) <= 32 * MB:
            os.makedirs(sample, exist_ok=True)
            os.link(path, os.path.join(sample, "%05d" % k))
            sample_bytes += os.path.getsize(path)
    s, _, _, _ = run(["clamscan", "--no-summary", "-i", "-r", "--max-filesize=256M", "--max-scansize=256M",
                      "-d", clamdb, sample], capture=False)
    figures.add("clamscan_load_and_scan_sample", [s], "s")
    figures.add("clamscan_scan_sample_mb_per_s", [sample_bytes / MB / max(s - clamscan_load, 1e-3)], "MB/s")
    log("clamscan load and scan of a %.0f MB sample: %.1f s" % (sample_bytes / MB, s))

    # clamd MULTISCAN, started privately.
    clamd = Clamd(os.path.join(work, "clamd"), clamdb, threads)
    try:
        figures.add("clamd_load", [clamd.wait_ready()], "s")
        walls, ours_walls = [], []
        for _ in range(max(1, runs - 2)):
            ours_walls.append(ours(clam_home, [corpus])[0])
            start = time.monotonic()
            clamd.ask("MULTISCAN %s" % corpus)
            walls.append(time.monotonic() - start)
        clamd_wall = figures.add("clamd_multiscan_wall", walls, "s")
        figures.add("clamd_multiscan_mb_per_s", [corpus_bytes / MB / w for w in walls], "MB/s")
        log("clamd multiscan: %.1f s" % clamd_wall)
    finally:
        clamd.stop()

    # yara over the same rules and files.
    yara_runs = []
    rules = os.path.join(sigs, "yara", "bench.yar")
    run(["yara", "-p", str(threads), "-r", rules, corpus], capture=False)
    for _ in range(runs):
        yara_runs.append(run(["yara", "-p", str(threads), "-r", rules, corpus], capture=False)[0])
    yara_wall = figures.add("yara_wall", yara_runs, "s")
    log("yara: %.2f s" % yara_wall)

    targets = [
        main_targets[0],
        target("throughput vs clamd MULTISCAN", [c / o for o, c in zip(ours_walls, walls)], ">= 30"),
        target("clamscan load time / index open time", [c / o for o, c in zip(open_rounds, loads)], ">= 50"),
        target("index open memory / clamscan memory", [open_mb / clamscan_rss], "< 0.10"),
        target("YARA-only time / (yara -p N + digest limit)",
               per_round(lambda o, y, d: o / (y + d), yara_rounds, "ours", "yara", "digest_limit"), "<= 1.0"),
        target("full scan peak memory / 1 GiB", [full_rss / 1024.0], "< 1.0"),
        target("whole scan / (yara -p N + digest limit)",
               per_round(lambda o, y, d: o / (y + d), all_rounds, "ours", "yara", "digest_limit"), "<= 1.15"),
        main_targets[1],
        main_targets[2],
        target("Range lines / the same lines anywhere",
               [figures.data["cost_range_wall"]["median"] / figures.data["cost_star_wall"]["median"]], "-"),
        target("shared-prefix lines / distinct lines",
               [figures.data["cost_shared_wall"]["median"] / figures.data["cost_star_wall"]["median"]], "-"),
        target("100 zero anchors / 10 on zeros",
               [figures.data["hostile_zero100_wall"]["median"] / figures.data["hostile_zero10_wall"]["median"]], "<= 2"),
        target("10 zero anchors on zeros / clamscan",
               [figures.data["hostile_zero10_wall"]["median"] / figures.data["clamscan_zero10_wall"]["median"]], "<= 1"),
        target("100 zero anchors on zeros / clamscan",
               [figures.data["hostile_zero100_wall"]["median"] / figures.data["clamscan_zero100_wall"]["median"]],
               "<= 1"),
        target("overlapping PE sections / sane ones",
               [figures.data["hostile_pe_overlap_wall"]["median"] / figures.data["hostile_pe_sane_wall"]["median"]],
               "<= 2"),
        target("16,000-deep chain peak memory / 200 MB", [figures.data["hostile_chain_peak_rss"]["median"] / 200.0],
               "< 1.0"),
        target("sparse 1 GiB hash list peak memory / 200 MB",
               [figures.data["hostile_sparse_hashes_peak_rss"]["median"] / 200.0], "< 1.0"),
        target("open gap on live gap positions, s per MiB", [figures.data["hostile_open_gap_live_wall"]["median"]],
               "< 2.0"),
        target("the same with a tail of two widths, s per MiB",
               [figures.data["hostile_open_gap_live_two_widths_wall"]["median"]], "< 2.0"),
        target("the same with a ranged gap, s per MiB", [figures.data["hostile_open_gap_live_ranged_wall"]["median"]],
               "< 2.0"),
    ]
    targets += walk_cases(work, ours, figures, runs, log)
    real_targets, real_failures = real_tree_cases(args, work, ours, figures, log)
    failures.extend(real_failures)
    return finish(args, work, figures, targets + real_targets, failures)

if __name__ == "__main__":
    sys.exit(main())
