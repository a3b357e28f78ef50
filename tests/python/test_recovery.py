"""Crashes and hangs: the culprit is named, the interpreter and the other plug-ins go on."""

import os
import signal
import threading

import numpy as np
import pytest

import orvane_plugin_host as oph
from conftest import MOCK, RATE, noise, sine_model


def test_crash_in_a_shared_helper_names_the_culprit_and_restores_the_others():
    host = oph.Host(placement="shared")
    culprit = host.load(MOCK, name="Mock Gain")
    sine = host.load(MOCK, name="Mock Sine")
    sine.set("Level", 0.25)  # set, never saved
    saved = host.load(MOCK, name="Mock Gain")
    saved.set("Gain", 0.25)
    state = saved.state
    saved.set("Gain", 0.125)  # set after the save
    assert culprit.helper_pid == sine.helper_pid == saved.helper_pid
    old_pid = culprit.helper_pid

    culprit.set("Crash", 1.0)
    audio = noise(2, 2048)
    with pytest.raises(oph.PluginCrashed, match="Mock Gain crashed.*status 70"):
        culprit.process(audio, RATE)
    assert not culprit.alive and sine.alive and saved.alive
    assert sine.helper_pid != old_pid

    out = sine.process(None, RATE, midi=[(0.0, b"\x90\x45\x7f")], frames=1000)
    assert np.array_equal(out[0], sine_model(1000, 0, 10**9, level=0.25))
    assert np.array_equal(saved.process(audio, RATE), audio * np.float32(0.25))
    assert saved.state == state[:4] + np.float64(0.125).tobytes() + state[12:]

    with pytest.raises(oph.PluginError, match="not alive"):
        culprit.process(audio, RATE)
    culprit.restart()
    assert culprit.alive
    culprit.set("Crash", 0.0)  # the restart brought back every value set, this one too
    assert np.array_equal(culprit.process(audio, RATE), audio)


@pytest.mark.parametrize("placement,shared", [("shared", True), ("vendor", True), ("plugin", False),
                                              ("instance", False)])
def test_placement_decides_who_goes_down_with_the_culprit(placement, shared):
    host = oph.Host(placement=placement)
    culprit = host.load(MOCK, name="Mock Gain")
    sine = host.load(MOCK, name="Mock Sine")
    twin = host.load(MOCK, name="Mock Gain")
    assert (culprit.helper_pid == sine.helper_pid) == shared
    assert (culprit.helper_pid == twin.helper_pid) == (placement != "instance")
    before = sine.helper_pid
    culprit.set("Crash", 1.0)
    with pytest.raises(oph.PluginCrashed):
        culprit.process(noise(2, 64), RATE)
    assert (sine.helper_pid == before) == (not shared)
    assert sine.alive and twin.alive


def test_helper_killed_between_calls_comes_back_on_the_next_call():
    gain = oph.Host().load(MOCK)
    gain.set("Gain", 0.25)
    pid = gain.helper_pid
    os.kill(pid, signal.SIGKILL)
    # The host sees the exit on its own thread and restarts the helper; nobody is to
    # blame, since no call was in it.
    for _ in range(500):
        if gain.helper_pid not in (pid, -1):
            break
        threading.Event().wait(0.01)
    assert gain.alive
    assert gain.parameters["Gain"].value == 0.25
    audio = noise(2, 512)
    assert np.array_equal(gain.process(audio, RATE), audio * np.float32(0.5))


def test_crash_record_quarantines_the_culprit_for_later_hosts(tmp_path):
    record = str(tmp_path / "crashes.json")
    host = oph.Host(crash_record=record)
    culprit = host.load(MOCK, name="Mock Gain")
    culprit.set("Crash", 1.0)
    with pytest.raises(oph.PluginCrashed):
        culprit.process(noise(2, 64), RATE)
    key = "Clap:orvane.mock.gain:orvane-mock"
    assert host.crash_record == {key: {"crashes": 1, "hangs": 0}}

    later = oph.Host(placement="shared", crash_record=record)
    gain = later.load(MOCK, name="Mock Gain")
    sine = later.load(MOCK, name="Mock Sine")
    assert gain.helper_pid != sine.helper_pid, "a plug-in that crashed is placed alone"
    later.clear_quarantine(gain.info)
    assert later.crash_record == {}
    again = later.load(MOCK, name="Mock Gain")
    assert again.helper_pid == sine.helper_pid


def test_hang_raises_after_the_timeout_while_other_threads_go_on():
    host = oph.Host(placement="instance", hang_timeout=10.0)
    hung = host.load(MOCK, name="Mock Gain")
    other = host.load(MOCK, name="Mock Sine")
    hung.set("Hang", 1.0)
    outcome = {}
    started = threading.Event()

    def run():
        started.set()
        try:
            hung.process(noise(2, 512), RATE)
        except Exception as error:  # noqa: BLE001 - the test looks at it
            outcome["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    started.wait()
    # The hung call holds no interpreter lock: this thread processes meanwhile.
    for _ in range(20):
        out = other.process(None, RATE, midi=[(0.0, b"\x90\x45\x7f")], frames=256)
        assert np.array_equal(out[0], sine_model(256, 0, 10**9))
    assert thread.is_alive(), "the hung call ends only at its time-out"
    thread.join()
    assert isinstance(outcome.get("error"), oph.PluginHung)
    assert "Mock Gain hung" in str(outcome["error"]) and "10 s" in str(outcome["error"])
    assert not hung.alive and other.alive
    hung.restart()
    hung.set("Hang", 0.0)
    audio = noise(2, 512)
    assert np.array_equal(hung.process(audio, RATE), audio)


def test_threads_process_at_once_with_exact_results():
    host = oph.Host()
    plugins = [host.load(MOCK) for _ in range(4)]
    for index, plugin in enumerate(plugins):
        plugin.set("Gain", 0.125 * (index + 1))
    audio = noise(2, 48000)
    results = {}
    errors = []

    def run(index, plugin):
        try:
            for round_ in range(5):
                results[(index, round_)] = plugin.process(audio, RATE, buffer_size=256)
        except Exception as error:  # noqa: BLE001
            errors.append(error)

    # Two threads share the first plug-in: its calls take turns.
    threads = [threading.Thread(target=run, args=(i, p)) for i, p in enumerate(plugins)]
    threads.append(threading.Thread(target=run, args=(0, plugins[0])))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    for (index, _), out in results.items():
        assert np.array_equal(out, audio * np.float32(0.25 * (index + 1))), index
