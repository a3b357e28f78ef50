"""Fixtures and models shared by the package's tests."""

import math
import os
import subprocess
import tempfile

import numpy as np
import pytest

import orvane_plugin_host as oph

MOCK = "orvane-mock"
RATE = 48000.0
# A Debian VST2 effect (zam-plugins): deterministic, stereo in and out.
DEBIAN_EFFECT = "/usr/lib/vst/ZamComp-vst.so"
SANITIZED = os.environ.get("ORVANE_SANITIZED") == "1"


@pytest.fixture(autouse=True)
def own_crash_record(tmp_path, monkeypatch):
    """Each test's hosts keep their crash record (and so their quarantine) to itself."""
    monkeypatch.setenv("XDG_STATE_HOME", str(tmp_path / "state"))


@pytest.fixture
def debian_effect():
    if SANITIZED:
        pytest.skip("third-party plug-ins are not run under the sanitizers")
    if not os.path.exists(DEBIAN_EFFECT):
        pytest.skip(DEBIAN_EFFECT + " is not installed")
    return DEBIAN_EFFECT


def noise(channels, frames, seed_value=1):
    return np.random.default_rng(seed_value).uniform(-0.5, 0.5, (channels, frames)).astype(np.float32)


def sine_model(frames, note_on, note_off, level=0.5, rate=RATE):
    """Mock Sine playing key 69 at velocity 1 from frame note_on to note_off."""
    gain = np.float32(level + level)
    out = np.zeros(frames, np.float32)
    phase = 0.0
    active = False
    for j in range(frames):
        if j == note_on:
            active, phase = True, 0.0
        if j == note_off:
            active = False
        if active:
            out[j] = np.float32(np.float32(math.sin(2.0 * math.pi * phase)) * gain)
            phase += 440.0 / rate
            phase -= math.trunc(phase)
    return out


def render_in_process(path, plugin_id, audio, block, settings=()):
    """The same adapter run in this machine's process through the core library, and
    the seconds its processor took."""
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "in.f32")
        target = os.path.join(folder, "out.f32")
        np.ascontiguousarray(audio, np.float32).tofile(source)
        args = [os.environ["ORVANE_INPROCESS_RENDER"], path, plugin_id, str(RATE), str(block),
                source, target] + ["%d=%r" % s for s in settings]
        seconds = float(subprocess.run(args, check=True, capture_output=True, text=True).stdout)
        return np.fromfile(target, np.float32).reshape(2, -1), seconds
