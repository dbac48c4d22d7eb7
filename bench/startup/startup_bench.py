#!/usr/bin/env python3
"""Start-up time to first paint and idle memory of the tomeweave program.

    xvfb-run -a -s "-screen 0 1600x1200x24" python3 bench/startup/startup_bench.py \
        build/desktop/tomeweave [runs]

Each run starts the program with a fresh home, watches its main window from outside (X11 window
dumps) until the page has drawn something, then lets it idle and sums the memory of the program
and every process it started (the web and network processes). RSS counts shared pages once per
process; PSS shares them out and is the fairer total.

On a machine busy with other work the times scatter by hundreds of milliseconds; run as root under
`chrt -r 10` (xvfb-run included), the program and the X server get the CPUs they ask for.
"""
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

IDLE_SECONDS = 5


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def prepare_home(root):
    env = dict(os.environ)
    for name, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                      ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "runtime")):
        path = os.path.join(root, sub)
        os.makedirs(path, mode=0o700)
        env[name] = path
    data = os.path.join(env["XDG_DATA_HOME"], "Corvallo")
    os.makedirs(data)
    with open(os.path.join(data, "settings.json"), "w") as f:
        json.dump({"http_port": free_port(), "open_folder_after_conversion": False}, f)
    env.update(WEBKIT_DISABLE_DMABUF_RENDERER="1", LIBGL_ALWAYS_SOFTWARE="1", NO_AT_BRIDGE="1",
               NO_PROXY="127.0.0.1,localhost", no_proxy="127.0.0.1,localhost")
    return env


def window_of(pid):
    """The id of the program's mapped top-level window, found by the pid GTK puts on it."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True)
    for line in tree.stdout.splitlines():
        line = line.strip()
        if not line.startswith("0x") or '"Tomeweave"' not in line:
            continue
        wid = line.split()[0]
        props = subprocess.run(["xprop", "-id", wid, "_NET_WM_PID"], capture_output=True,
                               text=True).stdout
        state = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        if props.strip().endswith(f"= {pid}") and "IsViewable" in state:
            return wid
    return None


def painted(wid):
    """True once the window's pixels are no longer one flat colour."""
    dump = subprocess.run(["xwd", "-silent", "-id", wid], capture_output=True).stdout
    pixels = dump[-1200 * 800 * 4:]
    if len(pixels) < 4:
        return False
    first = pixels[0:4]
    step = 4 * 997  # a prime stride samples the whole window without reading every pixel
    return any(pixels[i:i + 4] != first for i in range(0, len(pixels) - 4, step))


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def memory_kib(pid, field):
    """Sum of `field` (Rss or Pss, from smaps_rollup) over the process tree, and the names."""
    total, names = 0, []
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                names.append(f.read().strip())
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith(field + ":"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total, names


def one_run(exe):
    root = tempfile.mkdtemp(prefix="tw-startup-bench-")
    try:
        env = prepare_home(root)
        started = time.monotonic()
        program = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        wid = None
        mapped = None
        first_paint = None
        deadline = started + 60
        while time.monotonic() < deadline and first_paint is None:
            if wid is None:
                wid = window_of(program.pid)
                if wid is not None:
                    mapped = time.monotonic() - started
            elif painted(wid):
                first_paint = time.monotonic() - started
            else:
                time.sleep(0.01)
        if first_paint is None:
            program.kill()
            raise RuntimeError("the main window never painted")
        time.sleep(IDLE_SECONDS)
        rss, names = memory_kib(program.pid, "Rss")
        pss, _ = memory_kib(program.pid, "Pss")
        program.terminate()
        try:
            program.wait(timeout=30)
        except subprocess.TimeoutExpired:
            program.kill()
        return mapped, first_paint, rss, pss, names
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    if not os.environ.get("DISPLAY"):
        print("no DISPLAY: run under xvfb-run -a")
        return 2
    exe = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    maps, paints, rsses, psses = [], [], [], []
    for i in range(runs):
        mapped, first_paint, rss, pss, names = one_run(exe)
        maps.append(mapped)
        paints.append(first_paint)
        rsses.append(rss)
        psses.append(pss)
        print(f"run {i + 1}: window mapped after {mapped * 1000:.0f} ms, "
              f"first paint after {first_paint * 1000:.0f} ms; idle memory "
              f"RSS {rss / 1024:.1f} MiB, PSS {pss / 1024:.1f} MiB over {len(names)} processes "
              f"({', '.join(sorted(set(names)))})")
    with open("/proc/loadavg") as f:
        print(f"load average while measuring: {f.read().split()[0]} on {os.cpu_count()} CPUs")
    print(f"median of {runs}: window mapped {statistics.median(maps) * 1000:.0f} ms, "
          f"first paint {statistics.median(paints) * 1000:.0f} ms, "
          f"idle RSS {statistics.median(rsses) / 1024:.1f} MiB, "
          f"idle PSS {statistics.median(psses) / 1024:.1f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
