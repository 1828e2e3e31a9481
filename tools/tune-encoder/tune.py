#!/usr/bin/env python3
"""Tuning sweeps for the encoder parameter file (data/vy_enc.dat).

Converts test clips of every content type through kobalt-convert, at every
use x size x quality, with a given parameter file, and reports per conversion
the movie size against its use's budget, the coded pictures per second and
the luma PSNR of the decoded movie against the source scaled the way the
converter scales it (stretched to the picture size, area averaging):
  psnr  over the coded pictures only (each against the source picture shown
        at its time),
  held  over every source picture at 29.97/s, each against the coded picture
        on screen at that time (what a viewer sees, motion included).

  tune.py prepare WORK                 make the clips and references in WORK
  tune.py measure WORK PARAMS [--bin DIR] [--only USE:SIZE:Q,...]
                          [--contents a,b] [--jobs 8] [--json OUT]
  tune.py summary RESULT.json [RESULT.json]   worst case per use x size x q
                                              (two files: before / after)
  tune.py compare RESULT.json...       per use x size x q, side by side: the
                                       largest movie, mean pictures/s, mean
                                       and lowest PSNR, mean PSNR as shown
  tune.py set IN OUT [--keys K1[:K2],...] [--buffer N] [--occupancy N]
              [--intervals I0,s1,o1,s2,o2,I3] [--qp Q0,Q15[,CURVE]]
                                       a variant of a parameter file: the
                                       named records changed (all without
                                       --keys); --qp makes a QP table from
                                       QP at index 0 and 15 (values past 31
                                       saturate earlier) and the curvature
                                       (the squared term, 0 for a straight line)
A sweep: set a few variants, measure each, compare them.

The record layout is read and written by read_params/write_params, so sweep
scripts can import this module, vary records and call measure().
"""
import argparse
import concurrent.futures as cf
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MEDIA = "/work/shared/media"
RATE = 30000 / 1001
SECONDS = 30

# use -> (duration limit s, budget bytes, audio bytes per 20 ms)
USES = {"mail": (20, 100000, 17), "streaming": (30, 140000, 17), "download": (30, 240000, 35)}
SIZES = {"S": (96, 80), "M": (128, 96), "L": (176, 144)}
CONTENTS = ["still", "foreman", "echo", "testsrc2", "mandel", "noise"]


def combos():
    out = []
    for use in USES:
        for size in "SML":
            if use == "mail" and size == "L":
                continue
            for q in range(3):
                out.append((use, size, q))
    return out


def key_of(use, size, q):
    """The (key1, key2) the converter forms for a conversion."""
    w = SIZES[size][0]
    rate = 26000 if use != "download" else (32000 if w <= 96 else 44000)
    k = 63 if w >= 176 else (95 if w <= 96 else -1)
    mode = (rate // 8000 + k) * 16 - q + 2
    return (mode >> 4, mode & 15)


def run(cmd, **kw):
    return subprocess.run(cmd, shell=isinstance(cmd, str), check=True, capture_output=True, **kw)


def fit(sw, sh, w, h):
    """Where the converter's scaler puts a sw x sh picture in w x h: it keeps
    the aspect ratio and centres the picture between black bands, the odd
    row of band at the top (it scales bottom-up rows)."""
    s, d = sw / sh, w / h
    cols, rows, left, top = w, h, 0, 0
    if s > d:
        rows = min(h, max(1, int(w / s + 0.5)))
        top = h - rows - (h - rows) // 2
    elif s < d:
        cols = min(w, max(1, int(s * h + 0.5)))
        left = (w - cols) // 2
    return cols, rows, left, top


# ---- clips ------------------------------------------------------------------

def prepare(work):
    """Clips of 30 s at 29.97/s with sound, and raw references per size."""
    os.makedirs(work, exist_ok=True)
    tone = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=30"
    enc = "-c:v mjpeg -q:v 2 -pix_fmt yuvj420p -c:a pcm_s16le"
    still = os.path.join(work, "still.png")
    srcs = {
        "testsrc2": f"-f lavfi -i testsrc2=size=352x288:rate=30000/1001:duration=30 {tone} -map 0:v -map 1:a",
        "mandel": f"-f lavfi -i mandelbrot=size=352x288:rate=30000/1001,trim=duration=30 {tone} -map 0:v -map 1:a",
        "noise": f"-f lavfi -i testsrc2=size=352x288:rate=30000/1001:duration=30,noise=alls=24:allf=t+u {tone} -map 0:v -map 1:a",
        "still": f"-loop 1 -framerate 30000/1001 -i {still} {tone} -map 0:v -map 1:a",
        "foreman": f"-stream_loop 20 -i {MEDIA}/foreman_cif_h264.mp4 {tone} -map 0:v -map 1:a",
        "echo": f"-i {MEDIA}/echo-hereweare.webm -vf fps=30000/1001 -map 0:v -map 0:a",
    }
    if not os.path.exists(still):
        run(f"ffmpeg -v error -y -i {MEDIA}/foreman_cif_h264.mp4 -frames:v 1 {still}")

    def make(name):
        avi = os.path.join(work, name + ".avi")
        if not os.path.exists(avi):
            run(f"ffmpeg -v error -y {srcs[name]} -t {SECONDS} {enc} {avi}.tmp.avi")
            os.replace(avi + ".tmp.avi", avi)
        sw, sh = (int(v) for v in run(f"ffprobe -v error -select_streams v -show_entries "
                                      f"stream=width,height -of csv=p=0 {avi}", text=True).stdout.split(","))
        for w, h in SIZES.values():
            ref = os.path.join(work, f"{name}_{w}x{h}.yuv")
            if not os.path.exists(ref):
                cols, rows, left, top = fit(sw, sh, w, h)
                run(f"ffmpeg -v error -y -i {avi} -vf format=rgb24,scale={cols}:{rows}:flags=area,"
                    f"format=rgb24,pad={w}:{h}:{left}:{top}:black,format=yuv420p -pix_fmt yuv420p -f rawvideo {ref}.tmp")
                os.replace(ref + ".tmp", ref)

    with cf.ThreadPoolExecutor(6) as ex:
        list(ex.map(make, CONTENTS))


# ---- parameter files ---------------------------------------------------------

def read_params(path):
    """{(key1, key2): [line1 (9 ints), line2 (6), line3 (6)]} in file order."""
    lines = [l.strip() for l in open(path)]
    lines = [l for l in lines if l and not l.startswith("/")]
    count = int(lines[0])
    recs = {}
    i = 1
    for _ in range(count):
        a, b, c = ([int(v) for v in lines[i + j].split()] for j in range(3))
        assert lines[i + 3].startswith("OK")
        recs[(a[0], a[1])] = [a, b, c]
        i += 4
    return recs


def read_header(path):
    """The comment lines before the record count."""
    out = []
    for line in open(path):
        if not line.startswith("/"):
            break
        out.append(line)
    return "".join(out) or HEADER


HEADER = """\
// vidraft encoder parameters, one record per key the converter forms.
// key1 = bit rate / 8000 + (63 at 176 wide, -1 at 128 wide, 95 at 96 wide); key2 = 2 - quality.
// line 1: key1 key2 size-code bit-rate buffer(x16384 bits) occupancy(/255) refresh(s) spare back-threshold
// line 2: I0 s1 o1 s2 o2 I3 (intervals in ticks of 1001/30000 s)
// line 3: QP table coefficients c0 c1 c2 c3 c4 c5
"""


def write_params(path, recs, header=HEADER):
    with open(path, "w") as f:
        f.write(header)
        f.write(f"{len(recs)}\n")
        for rec in recs.values():
            f.write("\n" + "\n".join(" ".join(str(v) for v in line) for line in rec) + "\nOK\n")


def qp_table(c):
    c0, c1, c2, c3, c4, c5 = c
    return [min(31, max(2, ((c0 * b - c2 + c3) * b + c1 - c4 + c5) >> 8)) for b in range(16)]


# ---- one conversion -----------------------------------------------------------

def qp_coeffs(q0, q15, curve=0):
    """c0..c5 of a QP table through q0 at index 0 and q15 at index 15."""
    c = q0 * 256 + 128
    b = (q15 * 256 + 128 - c - 225 * curve) // 15
    return [curve, c, 0, b, 0, 0]


def vary(recs, keys=None, buffer=None, occupancy=None, intervals=None, qp=None):
    out = {}
    for k, (l1, l2, l3) in recs.items():
        l1, l2, l3 = list(l1), list(l2), list(l3)
        if not keys or k in keys or (k[0], None) in keys:
            if buffer is not None:
                l1[4] = buffer
            if occupancy is not None:
                l1[5] = occupancy
            if intervals:
                l2 = list(intervals)
            if qp:
                l3 = qp_coeffs(*qp)
        out[k] = [l1, l2, l3]
    return out


def frames_of(path, w, h):
    size = w * h * 3 // 2
    data = open(path, "rb").read()
    return [data[i:i + size] for i in range(0, len(data) - size + 1, size)]


def luma_psnr(a_frames, b_frames, w, h, tmp):
    """Luma PSNR (of the mean squared error) of two equally long picture lists, by ffmpeg."""
    a, b = tmp + ".a.yuv", tmp + ".b.yuv"
    with open(a, "wb") as f:
        f.write(b"".join(a_frames))
    with open(b, "wb") as f:
        f.write(b"".join(b_frames))
    raw = ["-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", f"{w}x{h}", "-i"]
    r = run(["ffmpeg", "-nostats", "-hide_banner", *raw, a, *raw, b, "-lavfi", "psnr", "-f", "null", "-"],
            text=True)
    os.remove(a)
    os.remove(b)
    m = re.search(r"PSNR y:(\S+)", r.stderr)
    return float(m.group(1)) if m and m.group(1) != "inf" else 99.0


def sub_sse(a, b, n, step=11):
    """Squared luma difference over every step-th sample."""
    return sum((x - y) * (x - y) for x, y in zip(a[:n:step], b[:n:step]))


def convert_one(bindir, work, use, size, q, content, tmp, offset=0, n=0):
    w, h = SIZES[size]
    limit, budget, _ = USES[use]
    name = f"{n}-{use}-{size}-{q}-{content}"
    out = os.path.join(tmp, name + ".qvz")
    src = os.path.join(work, content + ".avi")
    r = subprocess.run([os.path.join(bindir, "kobalt-convert"), "--use", use, "--size", size,
                        "--quality", str(q), src, out], capture_output=True, text=True)
    if r.returncode != 0:
        return {"use": use, "size": size, "q": q, "content": content, "error": r.stderr.strip()}
    total = os.path.getsize(out)
    probe = run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                 "packet=pts_time,size", "-of", "csv=p=0", out], text=True).stdout.split()
    pts = [float(l.split(",")[0]) for l in probe]
    video = sum(int(l.split(",")[1]) for l in probe)
    dec = os.path.join(tmp, name + ".yuv")
    run(["ffmpeg", "-v", "error", "-y", "-i", out, "-map", "0:v", "-fps_mode", "passthrough",
         "-pix_fmt", "yuv420p", "-f", "rawvideo", dec])
    got = frames_of(dec, w, h)
    os.remove(dec)
    ref = frames_of(os.path.join(work, f"{content}_{w}x{h}.yuv"), w, h)
    shown = min(len(ref), int(limit * RATE))
    idx = [min(shown - 1, max(0, round(t * RATE) + offset)) for t in pts[:len(got)]]
    # A picture is compared with the source picture of its time or, where
    # the converter's times have drifted by a picture or two, the nearer
    # neighbour that it shows; the drift is counted.
    # Now and then a whole conversion comes out shifted by several pictures:
    # find that shift from a few pictures first.
    def best_near(i, j, reach):
        return min(range(max(0, j - reach), min(shown, j + reach + 1)),
                   key=lambda c: (sub_sse(got[i], ref[c], w * h), abs(c - j)))
    probes = [i for i in range(1, len(idx), max(1, len(idx) // 12))]
    shifts = sorted(best_near(i, idx[i], 45) - idx[i] for i in probes) or [0]
    shift = shifts[len(shifts) // 2]
    idx = [min(shown - 1, max(0, j + shift)) for j in idx]
    drift = 0
    for i, j in enumerate(idx):
        best = min(range(max(0, j - 2), min(shown, j + 3)),
                   key=lambda c: (sub_sse(got[i], ref[c], w * h), abs(c - j)))
        if best != j:
            drift += 1
            idx[i] = best
    base = os.path.join(tmp, name)
    coded = luma_psnr(got[:len(idx)], [ref[j] for j in idx], w, h, base)
    on_screen = []
    k = 0
    for j in range(shown):
        while k + 1 < len(idx) and idx[k + 1] <= j:
            k += 1
        on_screen.append(got[k])
    held = luma_psnr(on_screen, ref[:shown], w, h, base)
    duration = limit
    return {"use": use, "size": size, "q": q, "content": content, "bytes": total, "video": video,
            "budget": budget, "pictures": len(pts), "pps": len(pts) / duration,
            "psnr": round(coded, 2), "held": round(held, 2), "drift": drift, "shift": shift}


def bin_with_params(params, base_bin, into):
    """A program folder with kobalt-convert, the sound plug-in and PARAMS."""
    os.makedirs(into, exist_ok=True)
    shutil.copy2(os.path.join(base_bin, "kobalt-convert"), into)
    plugin = os.path.join(into, "libgstsonatap.so")
    if not os.path.exists(plugin):
        os.symlink(os.path.join(base_bin, "libgstsonatap.so"), plugin)
    shutil.copy2(params, os.path.join(into, "vy_enc.dat"))
    return into


def measure(work, params, base_bin=None, only=None, contents=None, jobs=8, offset=0):
    base_bin = base_bin or os.path.join(ROOT, "build-tune", "bin")
    tmp = tempfile.mkdtemp(prefix="tune-")
    try:
        bindir = bin_with_params(params, base_bin, os.path.join(tmp, "bin"))
        tasks = [(u, s, q, c) for (u, s, q) in (only or combos()) for c in (contents or CONTENTS)]
        with cf.ThreadPoolExecutor(jobs) as ex:
            res = list(ex.map(lambda t: convert_one(bindir, work, *t[1], tmp, offset, t[0]), enumerate(tasks)))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return res


# ---- reports ------------------------------------------------------------------

def worst(results):
    """Per use x size x q: the largest movie, the fewest pictures/s and the
    lowest PSNRs over the content types."""
    table = {}
    for r in results:
        if "error" in r:
            print("error:", r, file=sys.stderr)
            continue
        k = (r["use"], r["size"], r["q"])
        t = table.setdefault(k, {"bytes": 0, "pps": 1e9, "psnr": 1e9, "held": 1e9, "n": 0,
                                 "pps_sum": 0.0, "psnr_sum": 0.0, "held_sum": 0.0, "budget": r["budget"]})
        t["bytes"] = max(t["bytes"], r["bytes"])
        t["pps"] = min(t["pps"], r["pps"])
        t["psnr"] = min(t["psnr"], r["psnr"])
        t["held"] = min(t["held"], r["held"])
        t["n"] += 1
        t["pps_sum"] += r["pps"]
        t["psnr_sum"] += r["psnr"]
        t["held_sum"] += r["held"]
    return table


def print_detail(results, out=sys.stdout):
    print(f"{'use':10} {'size':4} {'q':1} {'content':9} {'bytes':>7} {'%':>5} {'pics/s':>6} "
          f"{'psnr':>6} {'held':>6} {'drift':>5} {'shift':>5}", file=out)
    for r in results:
        if "error" in r:
            print(r, file=out)
            continue
        print(f"{r['use']:10} {r['size']:4} {r['q']:1} {r['content']:9} {r['bytes']:7d} "
              f"{100 * r['bytes'] / r['budget']:5.1f} {r['pps']:6.2f} {r['psnr']:6.2f} {r['held']:6.2f} {r.get('drift', 0):5d} {r.get('shift', 0):5d}",
              file=out)


def print_summary(results, before=None, out=sys.stdout):
    tables = [worst(before)] if before else []
    tables.append(worst(results))
    print(("before: " if before else "") + "worst bytes (% of budget), fewest / mean pictures/s, "
          "lowest / mean PSNR of coded pictures, lowest / mean PSNR as shown at 29.97/s", file=out)
    for k in sorted(tables[-1], key=lambda k: (list(USES).index(k[0]), k[1] != "S", k[1], k[2])):
        cells = []
        for t in tables:
            v = t.get(k)
            if not v:
                cells.append("-")
                continue
            n = v["n"]
            cells.append(f"{v['bytes']:7d} ({100 * v['bytes'] / v['budget']:4.1f}%) "
                         f"{v['pps']:5.2f}/{v['pps_sum'] / n:5.2f} "
                         f"{v['psnr']:5.2f}/{v['psnr_sum'] / n:5.2f} {v['held']:5.2f}/{v['held_sum'] / n:5.2f}")
        print(f"{k[0]:10} {k[1]} q{k[2]}  " + "  |  ".join(cells), file=out)


def print_compare(files, out=sys.stdout):
    tabs = [worst(json.load(open(f))) for f in files]
    print(" " * 16 + "".join(f"{os.path.basename(f)[-30:]:>32}" for f in files), file=out)
    print(" " * 16 + "".join(f"{'max%':>7}{'pic/s':>6}{'psnr':>6}{'min':>6}{'held':>7}" for _ in files), file=out)
    for k in sorted(tabs[0], key=lambda k: (list(USES).index(k[0]), "SML".index(k[1]), k[2])):
        row = f"{k[0]:9} {k[1]} q{k[2]}  "
        for t in tabs:
            v = t.get(k)
            if not v:
                row += " " * 32
                continue
            n = v["n"]
            row += (f"{100 * v['bytes'] / v['budget']:7.1f}{v['pps_sum'] / n:6.2f}{v['psnr_sum'] / n:6.2f}"
                    f"{v['psnr']:6.2f}{v['held_sum'] / n:7.2f}")
        print(row, file=out)


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("prepare")
    p.add_argument("work")
    m = sub.add_parser("measure")
    m.add_argument("work")
    m.add_argument("params")
    m.add_argument("--bin")
    m.add_argument("--only")
    m.add_argument("--contents")
    m.add_argument("--jobs", type=int, default=8)
    m.add_argument("--offset", type=int, default=0)
    m.add_argument("--json")
    s = sub.add_parser("summary")
    s.add_argument("results", nargs="+")
    c = sub.add_parser("compare")
    c.add_argument("results", nargs="+")
    v = sub.add_parser("set")
    v.add_argument("src")
    v.add_argument("dst")
    v.add_argument("--keys")
    v.add_argument("--buffer", type=int)
    v.add_argument("--occupancy", type=int)
    v.add_argument("--intervals")
    v.add_argument("--qp")
    a = ap.parse_args()
    if a.cmd == "set":
        keys = None
        if a.keys:
            keys = set()
            for item in a.keys.split(","):
                k1, _, k2 = item.partition(":")
                keys.add((int(k1), int(k2) if k2 else None))
        ints = [int(x) for x in a.intervals.split(",")] if a.intervals else None
        qp = [int(x) for x in a.qp.split(",")] if a.qp else None
        write_params(a.dst, vary(read_params(a.src), keys, a.buffer, a.occupancy, ints, qp),
                     read_header(a.src))
        return
    if a.cmd == "compare":
        print_compare(a.results)
        return
    if a.cmd == "prepare":
        prepare(a.work)
    elif a.cmd == "measure":
        only = None
        if a.only:
            only = [(u, s, int(q)) for u, s, q in (c.split(":") for c in a.only.split(","))]
        contents = a.contents.split(",") if a.contents else None
        res = measure(a.work, a.params, a.bin, only, contents, min(8, a.jobs), a.offset)
        if a.json:
            json.dump(res, open(a.json, "w"), indent=0)
        print_detail(res)
        print()
        print_summary(res)
    else:
        res = [json.load(open(f)) for f in a.results]
        if len(res) == 2:
            print_summary(res[1], res[0])
        else:
            print_summary(res[0])


if __name__ == "__main__":
    main()
