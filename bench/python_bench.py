#!/usr/bin/python3
"""60 s of stereo audio at 48 kHz through a Debian effect in 512-frame blocks, through
the Python package (a helper process, shared memory) and through the same adapter in
this machine's process with the core library (inprocess_render, built from tests/python/), and the
ratio of the two. Target: at most 1.1.

Usage: PYTHONPATH=build/python bench/python_bench.py [build dir] [plug-in path] [rounds]
"""

import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import orvane_plugin_host as oph

RATE = 48000
BLOCK = 512
TARGET = 1.1


def in_process_seconds(render, path, plugin_id, audio):
    """Wall time of the in-process run's processing, as the renderer measures it."""
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "in.f32")
        audio.tofile(source)
        out = subprocess.run([render, path, plugin_id, str(RATE), str(BLOCK), source,
                              os.path.join(folder, "out.f32"), "--realtime"],
                             check=True, capture_output=True, text=True).stdout
        return float(out)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    path = sys.argv[2] if len(sys.argv) > 2 else "/usr/lib/vst/ZamComp-vst.so"
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    render = os.path.join(build, "bin", "inprocess_render")
    audio = np.random.default_rng(3).uniform(-0.5, 0.5, (2, 60 * RATE)).astype(np.float32)

    # The helper's workers run at a real-time priority where the system grants it, and
    # so does the in-process loop; this thread, which hands them the blocks, too.
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(40))
        priority = "real-time priority"
    except OSError:
        priority = "ordinary priority (no real-time scheduling granted)"
    plugin = oph.load(path)
    plugin.process(audio[:, :RATE], RATE, buffer_size=BLOCK)  # opens the processor
    hosted, floor = [], []
    # Alternating rounds, best of each: both sides see the same machine load.
    for _ in range(rounds):
        began = time.perf_counter()
        plugin.process(audio, RATE, buffer_size=BLOCK)
        hosted.append(time.perf_counter() - began)
        floor.append(in_process_seconds(render, path, plugin.info.id, audio))
    best_hosted, best_floor = min(hosted), min(floor)
    print(f"{plugin.info.name} ({path}), 60 s stereo at {RATE} Hz in {BLOCK}-frame blocks, "
          f"best of {rounds}, {priority}:")
    print(f"  orvane_plugin_host:   {best_hosted * 1000:8.1f} ms "
          f"({60 / best_hosted:.0f}x real time)")
    print(f"  in process (core):    {best_floor * 1000:8.1f} ms")
    ratio = best_hosted / best_floor
    print(f"  ratio {ratio:.3f} (target <= {TARGET}) "
          f"{'met' if ratio <= TARGET else 'NOT met'}")
    print(f"  per block: {(best_hosted - best_floor) / (60 * RATE / BLOCK) * 1e6:.1f} us "
          f"above the floor")


if __name__ == "__main__":
    main()
