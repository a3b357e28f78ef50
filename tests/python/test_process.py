"""Scanning, parameters, state and processing through the helper, with exact models."""

import numpy as np
import pytest

import orvane_plugin_host as oph
from conftest import MOCK, RATE, noise, render_in_process, sine_model


def test_scan_lists_the_mocks_and_refuses_a_missing_file():
    gain, sine = oph.scan(MOCK)
    assert (gain.name, gain.vendor, gain.id, gain.format, gain.path, gain.instrument) == (
        "Mock Gain", "Orvane", "orvane.mock.gain", "Clap", MOCK, False)
    assert (sine.name, sine.instrument) == ("Mock Sine", True)
    with pytest.raises(FileNotFoundError, match="/no/such/plugin.so"):
        oph.scan("/no/such/plugin.so")


@pytest.mark.parametrize("channels,frames,block", [(2, 4800, 512), (1, 1000, 64), (2, 7, 3), (2, 300, 1)])
def test_mock_gain_scales_every_sample_exactly(channels, frames, block):
    gain = oph.load(MOCK)
    gain.set("Gain", 0.25)  # 2 x 0.25: half
    audio = noise(channels, frames)
    out = gain.process(audio, RATE, buffer_size=block)
    assert out.dtype == np.float32 and out.shape == (2, frames)
    assert np.array_equal(out[0], audio[0] * np.float32(0.5))
    assert np.array_equal(out[1], audio[-1] * np.float32(0.5)), "mono feeds both channels"


def test_parameters_read_and_set_by_name_or_id():
    host = oph.Host()
    gain = host.load(MOCK, id="orvane.mock.gain")
    params = gain.parameters
    assert list(params)[:2] == ["Gain", "Latency"]
    assert (params["Gain"].id, params["Gain"].value, params["Gain"].text, params["Gain"].steps) == (
        0, 0.5, "1.00x", None)
    assert params["Latency"].steps == 1
    gain.set(0, 0.75)
    assert gain.parameters["Gain"].text == "1.50x"
    assert gain.latency == 0
    gain.set("Latency", 1.0)
    assert gain.latency == 64
    assert gain.info.name == "Mock Gain" and gain.alive


def test_instrument_renders_midi_at_its_frames():
    sine = oph.load(MOCK, name="Mock Sine")
    # Note on 10 ms in, off 30 ms in, across 64-frame blocks.
    midi = [(0.010, b"\x90\x45\x7f"), (0.030, bytes([0x80, 0x45, 0]))]
    out = sine.process(None, RATE, buffer_size=64, midi=midi, frames=2400)
    expected = sine_model(2400, 480, 1440)
    assert np.array_equal(out[0], expected) and np.array_equal(out[1], expected)


def test_reset_false_continues_where_the_last_call_stopped():
    sine = oph.load(MOCK, name="Mock Sine")
    whole = sine_model(1000, 0, 10**9)
    first = sine.process(None, RATE, midi=[(0.0, b"\x90\x45\x7f")], frames=600)
    rest = sine.process(None, RATE, reset=False, frames=400)
    assert np.array_equal(np.concatenate([first[0], rest[0]]), whole)
    # A reset silences the note.
    assert not sine.process(None, RATE, frames=100).any()


def test_other_rate_or_larger_block_keeps_the_values():
    gain = oph.load(MOCK)
    gain.set("Gain", 0.125)
    audio = noise(2, 3000)
    for rate, block in [(48000.0, 256), (44100.0, 256), (44100.0, 2048), (96000.0, 32)]:
        out = gain.process(audio, rate, buffer_size=block)
        assert np.array_equal(out, audio * np.float32(0.25)), (rate, block)


def test_state_round_trip_restores_values():
    gain = oph.load(MOCK)
    gain.set("Gain", 0.25)
    state = gain.state
    assert state[:4] == b"MOCK" and len(state) == 20
    gain.set("Gain", 0.9)
    gain.state = state
    assert gain.parameters["Gain"].value == 0.25
    other = oph.load(MOCK)
    other.state = bytearray(state)
    audio = noise(2, 100)
    assert np.array_equal(other.process(audio, RATE), audio * np.float32(0.5))


def test_bad_input_raises_clear_errors():
    gain = oph.load(MOCK)
    audio = noise(2, 64)
    cases = [
        (dict(audio=audio.astype(np.float64)), ValueError, "float32"),
        (dict(audio=audio.T.copy()), ValueError, r"\(channels, frames\)"),
        (dict(audio=noise(3, 64)), ValueError, "1 or 2 channels"),
        (dict(audio=audio[0]), ValueError, r"got \(64,\)"),
        (dict(audio=[[0.0] * 4] * 2), ValueError, "NumPy array"),
        (dict(audio=None), ValueError, "frames="),
        (dict(audio=audio, frames=10), ValueError, "frames="),
        (dict(audio=audio, sample_rate=0.0), ValueError, "sample_rate"),
        (dict(audio=audio, buffer_size=0), ValueError, "buffer_size"),
        (dict(audio=audio, midi=[(0.0,)]), ValueError, "pair"),
        (dict(audio=audio, midi=[(0.0, b"")]), ValueError, "1 to 3 bytes"),
        (dict(audio=audio, midi=[(-1.0, b"\x90\x40\x40")]), ValueError, "seconds"),
        (dict(audio=audio, midi="notes"), ValueError, "list"),
    ]
    for kwargs, error, message in cases:
        call = dict(sample_rate=RATE)
        call.update(kwargs)
        with pytest.raises(error, match=message):
            gain.process(call.pop("audio"), call.pop("sample_rate"), **call)
    with pytest.raises(KeyError, match="no parameter named 'Volume'"):
        gain.set("Volume", 0.5)
    with pytest.raises(KeyError, match="id 7"):
        gain.set(7, 0.5)
    with pytest.raises(ValueError, match="0..1"):
        gain.set("Gain", 1.5)
    with pytest.raises(oph.PluginError, match="not a mock state"):
        gain.state = b"LVS2 another plug-in's state"
    with pytest.raises(ValueError, match="bytes"):
        gain.state = "MOCK"
    with pytest.raises(ValueError, match="placement"):
        oph.Host(placement="everywhere")
    with pytest.raises(ValueError, match="hang_timeout"):
        oph.Host(hang_timeout=0)
    with pytest.raises(KeyError, match="Mock Saw"):
        oph.load(MOCK, name="Mock Saw")
    # Nothing of that broke the plug-in.
    assert np.array_equal(gain.process(audio, RATE), audio)


def test_debian_plugin_matches_its_adapter_in_process(debian_effect):
    comp = oph.load(debian_effect)
    assert comp.info.format == "Vst2"
    audio = noise(2, 48000)
    threshold = [p for p in comp.parameters.values() if not p.hidden][0]
    comp.set(threshold.id, 0.2)
    out = comp.process(audio, RATE, buffer_size=512)
    expected, _ = render_in_process(debian_effect, comp.info.id, audio, 512, [(threshold.id, 0.2)])
    assert np.array_equal(out, expected)
    assert np.abs(out).max() > 0.01


def test_debian_plugin_state_round_trip(debian_effect):
    comp = oph.load(debian_effect)
    names = [name for name, p in comp.parameters.items() if not p.hidden][:3]
    for name in names:
        comp.set(name, 0.3)
    state = comp.state
    before = {name: comp.parameters[name].value for name in names}
    for name in names:
        comp.set(name, 0.8)
    comp.state = state
    assert {name: comp.parameters[name].value for name in names} == before
    assert comp.state == state
    fresh = oph.Host().load(debian_effect)
    fresh.state = state
    audio = noise(2, 4096)
    assert np.array_equal(fresh.process(audio, RATE), comp.process(audio, RATE))
    with pytest.raises(oph.PluginError):
        oph.load(MOCK).state = state
