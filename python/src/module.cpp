// The Python module orvane_plugin_host._native: the Python face of host.h. Checks
// every argument before anything reaches a helper, so bad input is a ValueError or a
// KeyError with a message, and runs audio without the interpreter lock.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "host.h"

namespace py = pybind11;
namespace python = orvane::python;
using orvane::format_name;
using orvane::PluginInfo;
using orvane::Result;
using orvane::python::Failure;
using orvane::python::Host;
using orvane::python::Plugin;

namespace {

// The largest buffer_size `process` accepts, in frames; the range check below keeps the later cast
// to `std::uint32_t` lossless.
constexpr std::int64_t kLargestBlock = 65536;

// One parameter as Python sees it.
struct Parameter {
  // What `parameters` builds for each parameter; it is handed to Python read-only, so changing a
  // value goes through `Plugin.set`, not through this object.
  std::uint32_t id = 0;
  std::string name;
  double value = 0.0;
  std::string text;
  std::optional<std::uint32_t> steps;
  // Exposed to Python as `default`.
  double default_value = 0.0;
  bool hidden = false;
};

// Thrown as a `Failure`, so the translator registered in the module turns it into a ValueError.
[[noreturn]] void value_error(const std::string& message) { throw Failure(Failure::Kind::Value, message); }

// The bytes of a bytes-like object.
std::string bytes_of(const py::handle& object) {
  // Accepts bytes, bytearray, memoryview and other buffer or int-iterable objects; on failure the
  // Python error is already set and is rethrown as `error_already_set` for the caller to catch.
  PyObject* bytes = PyBytes_FromObject(object.ptr());
  if (bytes == nullptr) throw py::error_already_set();
  // Stealing takes ownership of the new reference, so it is released when the temporary goes away.
  return py::reinterpret_steal<py::bytes>(bytes).cast<std::string>();
}

// NumPy's tuple form of the shape: a 1-D array of 5 gives "(5,)", a 2-D one of 3 by 4 gives "(3,
// 4)", a 0-d one gives "()".
std::string shape_text(const py::array& array) {
  std::string text = "(";
  for (py::ssize_t i = 0; i < array.ndim(); ++i) {
    text += (i ? ", " : "") + std::to_string(array.shape(i));
  }
  return text + (array.ndim() == 1 ? ",)" : ")");
}

// The MIDI messages of `midi` (an iterable of (seconds, bytes)) at their frames, in
// time order.
std::vector<python::MidiEvent> midi_events(const py::object& midi, double sample_rate) {
  std::vector<python::MidiEvent> events;
  // None means no MIDI at all, not an error.
  if (midi.is_none()) return events;
  // A str is iterable too, so it is rejected explicitly rather than read character by character.
  if (!py::isinstance<py::iterable>(midi) || py::isinstance<py::str>(midi)) {
    value_error("midi must be a list of (seconds, bytes) pairs");
  }
  for (const auto item : midi) {
    py::tuple pair;
    try {
      // Anything that does not cast to a tuple, or a tuple of the wrong length just below, gives
      // the same message, which shows the offending item.
      pair = py::cast<py::tuple>(item);
    } catch (const py::cast_error&) {
      value_error("each MIDI event is a (seconds, bytes) pair, got " + py::repr(item).cast<std::string>());
    }
    if (pair.size() != 2) {
      value_error("each MIDI event is a (seconds, bytes) pair, got " + py::repr(item).cast<std::string>());
    }
    double seconds = 0.0;
    std::string bytes;
    try {
      // A time that is not a number raises `cast_error`; bytes that `bytes_of` cannot read raise
      // `error_already_set`; both become one ValueError.
      seconds = pair[0].cast<double>();
      bytes = bytes_of(pair[1]);
    } catch (const py::error_already_set&) {
      value_error("each MIDI event is a (seconds, bytes) pair, got " + py::repr(item).cast<std::string>());
    } catch (const py::cast_error&) {
      value_error("each MIDI event is a (seconds, bytes) pair, got " + py::repr(item).cast<std::string>());
    }
    if (!std::isfinite(seconds) || seconds < 0.0) {
      value_error("a MIDI event's time must be a finite number of seconds from 0 on");
    }
    if (bytes.empty() || bytes.size() > 3) {
      value_error("a MIDI message has 1 to 3 bytes, got " + std::to_string(bytes.size()));
    }
    python::MidiEvent event;
    // Seconds become a frame from the start of the call, rounded to nearest: 0.5 s at 48000 Hz is
    // frame 24000, 0.00001 s is 0.48 and so frame 0.
    event.frame = std::llround(seconds * sample_rate);
    // Bytes past the message's length keep their zero initial value.
    std::copy(bytes.begin(), bytes.end(), event.bytes);
    events.push_back(event);
  }
  // Stable, so events on the same frame keep their input order (a note-off before a note-on at one
  // frame stays that way), giving the frame order `ProcessCall::midi` asks for.
  std::stable_sort(events.begin(), events.end(),
                   [](const auto& a, const auto& b) { return a.frame < b.frame; });
  return events;
}

py::array_t<float> process(Plugin& plugin, const py::object& audio, double sample_rate,
                           std::int64_t buffer_size, const py::object& midi, bool reset,
                           std::optional<std::int64_t> frames) {
  // Accepts rates in (0, 1e6] Hz; NaN and infinities fail `isfinite`.
  if (!std::isfinite(sample_rate) || sample_rate <= 0.0 || sample_rate > 1e6) {
    value_error("sample_rate must be a positive number of Hz");
  }
  if (buffer_size < 1 || buffer_size > kLargestBlock) {
    value_error("buffer_size must be 1 to " + std::to_string(kLargestBlock) + " frames");
  }
  python::ProcessCall call;
  call.sample_rate = sample_rate;
  call.block = static_cast<std::uint32_t>(buffer_size);
  call.reset = reset;
  py::array input;  // kept alive for the call: the blocks are read straight from it
  if (audio.is_none()) {
    // frames=0 is allowed and yields an empty (2, 0) result.
    if (!frames || *frames < 0) value_error("without audio, give frames= (how many to render)");
    call.frames = *frames;
  } else {
    if (!py::isinstance<py::array>(audio)) {
      value_error("audio must be a float32 NumPy array of shape (channels, frames), got " +
                  py::repr(py::type::of(audio)).cast<std::string>());
    }
    // A new reference to the caller's array, not a copy.
    input = py::reinterpret_borrow<py::array>(audio);
    if (!input.dtype().equal(py::dtype::of<float>())) {
      value_error("audio must be float32, got " + py::str(input.dtype()).cast<std::string>() +
                  " (use audio.astype(numpy.float32))");
    }
    // Only mono or stereo input, channels first.
    if (input.ndim() != 2 || input.shape(0) < 1 || input.shape(0) > 2) {
      value_error("audio must have the shape (channels, frames) with 1 or 2 channels, got " +
                  shape_text(input));
    }
    // frames= is optional with audio, but when given it must agree with the array.
    if (frames && *frames != input.shape(1)) {
      value_error("frames= is " + std::to_string(*frames) + " but audio holds " +
                  std::to_string(input.shape(1)));
    }
    // Rows whose samples are not adjacent are the one case that needs a copy here.
    if (input.strides(1) != static_cast<py::ssize_t>(sizeof(float))) {
      // Only the samples within a row must be adjacent, since each row gets its own pointer; a
      // view such as audio[:, ::2] has a stride of 8 bytes and is copied here into a contiguous
      // float32 array held by `input`.
      input = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(input);
    }
    call.frames = input.shape(1);
    call.left = static_cast<const float*>(input.data(0, 0));
    // For mono input the last row is row 0, so `right` points at the same samples as `left` and
    // the one channel feeds both inputs.
    call.right = static_cast<const float*>(input.data(input.shape(0) - 1, 0));
  }
  call.midi = midi_events(midi, sample_rate);

  // Always two channels, C-ordered, so row 1 starts `frames` floats after row 0.
  py::array_t<float> output({py::ssize_t{2}, static_cast<py::ssize_t>(call.frames)});
  call.out_left = output.mutable_data(0, 0);
  call.out_right = output.mutable_data(1, 0);
  // Returns before taking the lock or touching the plug-in, so an empty call never checks that it
  // is alive.
  if (call.frames == 0) return output;

  // The processing lock is waited for with the interpreter lock released: a thread that already
  // holds it needs the interpreter lock for `begin_process` or `process_failed`, and waiting for
  // it while holding that lock could deadlock.
  std::unique_lock lock(plugin.processing(), std::defer_lock);
  {
    py::gil_scoped_release unlocked;
    lock.lock();
  }
  // Runs with the interpreter lock held, as `begin_process` requires; a failure here throws and
  // the `unique_lock` releases the processing lock.
  plugin.begin_process(call);
  auto health = orvane::app::BlockHealth::Done;
  {
    py::gil_scoped_release unlocked;
    // Other Python threads run meanwhile; `input` and `output` stay referenced by this frame, so
    // the pointers in `call` stay valid.
    health = plugin.run_process(call);
  }
  // `process_failed` never returns: it throws the matching Failure with the interpreter lock held
  // again.
  if (health != orvane::app::BlockHealth::Done) plugin.process_failed(health);
  return output;
}

// Reads each value and its text from the plug-in; names are the keys, so a later parameter with a
// duplicate name replaces an earlier one.
py::dict parameters(Plugin& plugin) {
  py::dict out;
  for (const auto& param : plugin.params()) {
    Parameter view{param.id, param.name, plugin.value(param.id), "", param.steps,
                   param.default_value, param.hidden};
    // The text shown is the plug-in's own rendering of the value just read.
    view.text = plugin.text(param.id, view.value);
    out[py::str(param.name)] = py::cast(std::move(view));
  }
  return out;
}

std::uint32_t parameter_key(Plugin& plugin, const py::object& key) {
  if (py::isinstance<py::str>(key)) return plugin.param_id(key.cast<std::string>());
  // bool is a subclass of int in Python, so it is excluded: True must not name parameter 1.
  if (py::isinstance<py::int_>(key) && !py::isinstance<py::bool_>(key)) {
    return plugin.param_id(key.cast<std::int64_t>());
  }
  throw Failure(Failure::Kind::Key, "a parameter is named by its name or its id, not by " +
                                        py::repr(key).cast<std::string>());
}

}  // namespace

PYBIND11_MODULE(_native, m) {
  m.doc() = "Plug-ins hosted out of process by orvane-plugin-host";

  // PluginError derives from RuntimeError, and PluginCrashed and PluginHung from PluginError, so
  // catching PluginError also catches both; they are static because the capture-free translator
  // below refers to them after init returns.
  static py::exception<Failure> plugin_error(m, "PluginError", PyExc_RuntimeError);
  static py::exception<Failure> crashed(m, "PluginCrashed", plugin_error.ptr());
  static py::exception<Failure> hung(m, "PluginHung", plugin_error.ptr());
  // Only `Failure` is handled; any other exception escapes this translator and goes on to
  // pybind11's other translators.
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const Failure& failure) {
      switch (failure.kind()) {
        case Failure::Kind::Crashed: crashed(failure.what()); break;
        case Failure::Kind::Hung: hung(failure.what()); break;
        case Failure::Kind::Value: PyErr_SetString(PyExc_ValueError, failure.what()); break;
        case Failure::Kind::Key: PyErr_SetString(PyExc_KeyError, failure.what()); break;
        case Failure::Kind::FileNotFound:
          PyErr_SetString(PyExc_FileNotFoundError, failure.what());
          break;
        case Failure::Kind::Plugin: plugin_error(failure.what()); break;
      }
    }
  });

  py::class_<PluginInfo>(m, "PluginInfo")
      .def_property_readonly("name", [](const PluginInfo& i) { return i.plugin.name; })
      .def_property_readonly("vendor", [](const PluginInfo& i) { return i.plugin.vendor; })
      .def_property_readonly("id", [](const PluginInfo& i) { return i.plugin.id; })
      .def_property_readonly("format",
                             [](const PluginInfo& i) { return std::string(format_name(i.plugin.format)); })
      .def_property_readonly("path", [](const PluginInfo& i) { return i.plugin.path; })
      .def_property_readonly("instrument", [](const PluginInfo& i) { return i.instrument; })
      .def_property_readonly("midi_input", [](const PluginInfo& i) { return i.midi_input; })
      .def_property_readonly("version", [](const PluginInfo& i) { return i.version; })
      .def_property_readonly("category", [](const PluginInfo& i) { return i.category; })
      .def("__repr__", [](const PluginInfo& i) {
        // For example "<PluginInfo Name (format id) in path>".
        return "<PluginInfo " + i.plugin.name + " (" + std::string(format_name(i.plugin.format)) +
               " " + i.plugin.id + ") in " + i.plugin.path + ">";
      });

  py::class_<Parameter>(m, "Parameter")
      .def_readonly("id", &Parameter::id)
      .def_readonly("name", &Parameter::name)
      .def_readonly("value", &Parameter::value)
      .def_readonly("text", &Parameter::text)
      .def_readonly("steps", &Parameter::steps)
      .def_readonly("default", &Parameter::default_value)
      .def_readonly("hidden", &Parameter::hidden)
      .def("__repr__", [](const Parameter& p) {
        // `std::to_string` prints six decimals, so a value of 0.5 shows as 0.500000.
        return "<Parameter " + std::to_string(p.id) + " " + p.name + " = " +
               std::to_string(p.value) + " (" + p.text + ")>";
      });

  // Held by shared_ptr because `Host::load` returns one, so Python and C++ share each instance.
  py::class_<Plugin, std::shared_ptr<Plugin>>(m, "Plugin")
      .def_property_readonly("info", &Plugin::info)
      .def_property_readonly("parameters", &parameters)
      .def(
          "set",
          [](Plugin& p, const py::object& key, double value) { p.set(parameter_key(p, key), value); },
          py::arg("key"), py::arg("value"))
      .def("process", &process, py::arg("audio"), py::arg("sample_rate"),
           py::arg("buffer_size") = 512, py::arg("midi") = py::none(), py::arg("reset") = true,
           py::kw_only(), py::arg("frames") = py::none())
      .def_property(
          "state", [](Plugin& p) { const auto s = p.state(); return py::bytes(reinterpret_cast<const char*>(s.data()), s.size()); },
          [](Plugin& p, const py::object& state) {
            // Stricter than `bytes_of` alone, which would also take, say, a list of ints.
            if (!py::isinstance<py::bytes>(state) && !py::isinstance<py::bytearray>(state) &&
                !py::isinstance<py::memoryview>(state)) {
              throw Failure(Failure::Kind::Value, "a state is bytes, not " +
                                                      py::repr(py::type::of(state)).cast<std::string>());
            }
            const auto bytes = bytes_of(state);
            p.set_state(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
          })
      .def_property_readonly("latency", &Plugin::latency)
      .def_property_readonly("alive", &Plugin::alive)
      .def_property_readonly("helper_pid", &Plugin::helper_pid)
      .def("restart",
           [](Plugin& p) {
             // The same lock order as `process`: the processing lock is taken with the interpreter
             // lock released, so a restart never overlaps a run of this plug-in.
             std::unique_lock lock(p.processing(), std::defer_lock);
             {
               py::gil_scoped_release unlocked;
               lock.lock();
             }
             p.restart();
           })
      .def("__repr__", [](Plugin& p) {
        // Asks the plug-in whether it is alive each time it is shown.
        return "<Plugin " + p.info().plugin.name + (p.alive() ? "" : " (not alive)") + ">";
      });

  py::class_<Host>(m, "Host")
      .def(py::init([](const std::string& placement, double hang_timeout,
                       const std::optional<std::string>& crash_record) {
             // No crash_record gives an empty path, which `Host` takes as the user's own record;
             // an unknown placement name becomes a ValueError from `placement_from`.
             return Host(Host::placement_from(placement), hang_timeout, crash_record.value_or(""));
           }),
           py::arg("placement") = "shared", py::arg("hang_timeout") = 2.0,
           py::arg("crash_record") = py::none())
      .def("load", &Host::load, py::arg("path"), py::arg("id") = py::none(),
           py::arg("name") = py::none())
      .def_property_readonly("hang_timeout", &Host::hang_timeout)
      .def_property_readonly("crash_record_path", &Host::crash_record_path)
      .def_property_readonly("crash_record",
                             [](const Host& host) {
                               py::dict out;
                               for (const auto& [key, counts] : host.crash_record()) {
                                 // Each plug-in key maps to a dict of its crash and hang counts.
                                 out[py::str(key)] = py::dict(py::arg("crashes") = counts.crashes,
                                                              py::arg("hangs") = counts.hangs);
                               }
                               return out;
                             })
      .def("clear_quarantine", &Host::clear_quarantine, py::arg("info"));

  // Scanning needs no Host, so it is a module-level function.
  m.def("scan", &python::scan, py::arg("path"));
  m.def("helper_path", &python::helper_path);
}
