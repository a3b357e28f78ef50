"""The example of docs/python.md runs as written."""

import os
import re
import subprocess
import sys
import wave

import numpy as np
import pytest

from conftest import SANITIZED


def test_the_documented_example_runs(tmp_path):
    if SANITIZED:
        pytest.skip("third-party plug-ins are not run under the sanitizers")
    for plugin in ("/usr/lib/vst/ZamComp-vst.so", "/usr/lib/vst/3BandEQ-vst.so"):
        if not os.path.exists(plugin):
            pytest.skip(plugin + " is not installed")
    text = open(os.path.join(os.environ["ORVANE_SOURCE_DIR"], "docs", "python.md")).read()
    example = re.search(r"```python\n(.*?)```", text, re.S).group(1)
    (tmp_path / "example.py").write_text(example)
    tone = np.sin(2 * np.pi * 220 * np.arange(24000) / 48000) * 0.5
    samples = (np.stack([tone, -tone]).T * 32767).astype("<i2")
    with wave.open(str(tmp_path / "input.wav"), "wb") as f:
        f.setnchannels(2)
        f.setsampwidth(2)
        f.setframerate(48000)
        f.writeframes(samples.tobytes())

    run = subprocess.run([sys.executable, "example.py"], cwd=tmp_path, capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert "caught: Mock Gain crashed" in run.stdout
    assert "alive: False True True" in run.stdout
    assert "after the restart the mock passes 24000 frames" in run.stdout
    with wave.open(str(tmp_path / "output.wav"), "rb") as f:
        assert (f.getnchannels(), f.getnframes()) == (2, 24000)
