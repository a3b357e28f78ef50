// VST3 test plug-ins compiled against the official interface headers, so that they
// check our own declarations against the real ones. One source, one bundle per variant:
//   OrvaneGain        a single-object effect: stereo main in and out, parameter 1
//                     "Gain" (gain = 4 x value, sample-accurate), a latency of one
//                     millisecond at the sample rate of the setup, the gain as state
//   OrvaneMono        the same with one-channel main buses (it refuses stereo)
//   OrvaneSideChain   stereo main in and out, a one-channel side chain "Side" (it
//                     refuses stereo) and a stereo "Extra" aux input; out = main + side
//                     on both channels, plus both extra channels on the right
//   OrvaneRecorder    an instrument with a separate controller (connected, with a
//                     message sent on connect), an event input, a stereo output of
//                     0.25, a MIDI map and the tuning and brightness note expressions
//   OrvaneRecorderPlain  the same without note expressions
// The recorders write a text log of each process call (and of their setProcessing
// calls) to the file ORVANE_TEST_RECORDER_LOG names, and keep it for
// `orvane_test_recorder_log`. They echo their input parameter changes and note events
// as output; parameter 9 "Emit" makes them send one of each legacy MIDI output event,
// 10 "Fail" makes process fail (after writing outputs), 11 "Crash" crashes the process.
// MIDI map: controllers 1, 7, 74, 128 (aftertouch), 129 (pitch bend) and 130 (program
// change) on channel c drive parameter 65536 + 256 x c + controller; nothing else.
// Setting parameter 12 "Remap" on the controller moves the map to 131072 + ... and
// drops the note expressions (1) or brings both back (0), announced by a restart.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define INIT_CLASS_IID
#include "pluginterfaces/base/funknown.h"
#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstevents.h"
#include "pluginterfaces/vst/ivsthostapplication.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "pluginterfaces/vst/ivstmidicontrollers.h"
#include "pluginterfaces/vst/ivstnoteexpression.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "pluginterfaces/vst/ivstprocesscontext.h"
#include "pluginterfaces/vst/vstspeaker.h"

// Gives the entry points C linkage and default visibility, so a host's loader can find
// ModuleEntry, ModuleExit, GetPluginFactory and orvane_test_recorder_log by their plain names even
// when the build hides symbols by default.
#define EXPORT extern "C" __attribute__((visibility("default")))

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

// The order must follow the build's TEST_VARIANT numbers, because kKind is a plain cast of that
// number: 0 Gain, 1 Mono, 2 SideChain, 3 Recorder, 4 RecorderPlain.
enum class Kind { Gain, Mono, SideChain, Recorder, RecorderPlain };
constexpr Kind kKind = static_cast<Kind>(TEST_VARIANT);
// Chooses the two-class layout (component plus separate controller) for both recorder variants.
// Everywhere else it picks between the recorder and effect forms of a shared value.
constexpr bool kRecorder = kKind == Kind::Recorder || kKind == Kind::RecorderPlain;

// Class ids: "ORVTEST" + variant, component and controller.
const TUID kComponentId = INLINE_UID(0x4F525654, 0x45535400 + TEST_VARIANT, 0x436F6D70, 0x00000001);
// Registered by the factory only when kRecorder holds. It is also what
// RecorderComponent::getControllerClassId hands out.
const TUID kControllerId =
    INLINE_UID(0x4F525654, 0x45535400 + TEST_VARIANT, 0x4374726C, 0x00000002);

// Both ids are 1 because they name the one parameter ControllerPart exposes, under the effect's
// and the recorder's names. ControllerPart's getParamNormalized and setParamNormalized compare
// against the literal 1.
constexpr ParamID kGain = 1;
constexpr ParamID kLevel = 1;
// Ids 9 to 12 are not announced by getParameterInfo, which reports a count of 1. Only
// RecorderComponent::process and RecorderController::setParamNormalized react to them.
constexpr ParamID kEmit = 9;
constexpr ParamID kFail = 10;
constexpr ParamID kCrash = 11;
constexpr ParamID kRemap = 12;

// Rises with each ModuleEntry call and falls with each ModuleExit call. Nothing else in this file
// reads it.
std::atomic<int> ENTERED{0};

// Widens each byte to one char16 and stops after 127 characters, so the target must hold 128
// units, as String128 does. The terminator is always written, so an empty input gives an empty
// string.
void copy_ascii(char16* out, const char* text) {
  int i = 0;
  for (; text[i] != '\0' && i < 127; ++i) out[i] = static_cast<char16>(text[i]);
  out[i] = 0;
}

// Compares a raw TUID, as passed to queryInterface, with an interface's FUID by converting the
// FUID to its TUID form.
bool same(const TUID a, const FUID& b) {
  return FUnknownPrivate::iidEqual(a, b.toTUID());
}

/// A reference count shared by every interface of one object.
class RefCounted {
 public:
  // Virtual, so that drop() deletes the most derived object (Effect, RecorderComponent or
  // RecorderController) through this base.
  virtual ~RefCounted() = default;
  // Every interface base of an object routes here through REFCOUNT_METHODS, so all of them share
  // one count.
  uint32 add() { return ++count_; }
  // When the count reaches zero the object deletes itself. Callers must not touch it after a
  // release that returns 0.
  uint32 drop() {
    const uint32 left = --count_;
    if (left == 0) delete this;
    return left;
  }

 private:
  // Starts at 1 for the creator. Factory::createInstance gives that reference up after
  // queryInterface has added the caller's, so a failed query brings the count to 0 and frees the
  // object.
  std::atomic<uint32> count_{1};
};

// One addRef/release pair overrides the pure virtuals inherited through every interface base at
// once, and sends them all to the single RefCounted count.
#define REFCOUNT_METHODS                 \
  uint32 PLUGIN_API addRef() override {  \
    return add();                        \
  }                                      \
  uint32 PLUGIN_API release() override { \
    return drop();                       \
  }

// Adds a reference before handing the pointer out, as queryInterface must. Callers pass the
// pointer already cast to the wanted base, so *obj points at that interface's own subobject.
template <class T>
tresult answer(T* interface, void** obj) {
  interface->addRef();
  *obj = interface;
  return kResultOk;
}

// ---- the recorder's log ----

constexpr std::size_t kLogSize = 64 * 1024;

// A fixed buffer reused on every process call, so logging allocates nothing on the audio thread.
// The text is kept as one C string.
struct Log {
  char text[kLogSize];
  std::size_t length = 0;

  // Writes the terminator as well, so text is a valid empty string straight after construction and
  // after each clear.
  void clear() {
    length = 0;
    text[0] = '\0';
  }
  // The format attribute counts the implicit this as argument 1, so the format is argument 2 and
  // the variadic arguments start at 3.
  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    // vsnprintf never writes past the buffer and returns the untruncated length. For example, with
    // length 65530 and a 10-character message it stores 5 characters plus the terminator and
    // returns 10.
    const int n = std::vsnprintf(text + length, kLogSize - length, format, args);
    va_end(args);
    // Clamps at kLogSize - 1, so the example above ends at 65535. Once the buffer is full, later
    // adds have room for the terminator only. A negative (error) or zero result leaves length as
    // it is.
    if (n > 0) length = std::min(kLogSize - 1, length + static_cast<std::size_t>(n));
  }
  // Rewrites the whole file on each call (O_TRUNC), so the file holds only the latest entry. It
  // does nothing when the variable is unset or the file cannot be opened.
  void publish() const {
    const char* path = std::getenv("ORVANE_TEST_RECORDER_LOG");
    if (path == nullptr) return;
    // O_CLOEXEC keeps the descriptor from passing to child processes while it is open. Mode 0600
    // applies only when the file is created.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)::write(fd, text, length);
    ::close(fd);
  }
};

// Points at the log of the most recently constructed RecorderComponent. orvane_test_recorder_log
// reads it, and it goes back to null only when that same instance is destroyed.
std::atomic<Log*> LAST_LOG{nullptr};

// ---- buses ----

struct BusDef {
  const char* name;
  BusType type;
  SpeakerArrangement arrangement;
  // Checked in Effect::setBusArrangements: a fixed bus keeps its arrangement and makes the call
  // return kResultFalse.
  bool fixed;  // refuses any other arrangement
};

// Stereo main buses are not fixed, so a host may switch them to any arrangement. Mono buses and
// both side-chain aux buses are fixed.
const BusDef kStereoIn[] = {{"Input", kMain, SpeakerArr::kStereo, false}};
const BusDef kStereoOut[] = {{"Output", kMain, SpeakerArr::kStereo, false}};
const BusDef kMonoIn[] = {{"Input", kMain, SpeakerArr::kMono, true}};
const BusDef kMonoOut[] = {{"Output", kMain, SpeakerArr::kMono, true}};
const BusDef kSideChainIn[] = {{"Input", kMain, SpeakerArr::kStereo, false},
                               {"Side", kAux, SpeakerArr::kMono, true},
                               {"Extra", kAux, SpeakerArr::kStereo, true}};

// defs and count never change after init_buses. arrangement is the per-instance current layout and
// starts as each def's arrangement. Three slots fit the largest table, kSideChainIn.
struct Buses {
  const BusDef* defs = nullptr;
  int32 count = 0;
  SpeakerArrangement arrangement[3] = {};
};

// Picks the bus tables from kKind. Both recorder variants fall to the default case, which gives no
// audio input and one stereo output.
void init_buses(Buses& in, Buses& out) {
  const auto set = [](Buses& b, const BusDef* defs, int32 count) {
    b.defs = defs;
    b.count = count;
    for (int32 i = 0; i < count; ++i) b.arrangement[i] = defs[i].arrangement;
  };
  switch (kKind) {
    case Kind::Gain:
      set(in, kStereoIn, 1);
      set(out, kStereoOut, 1);
      break;
    case Kind::Mono:
      set(in, kMonoIn, 1);
      set(out, kMonoOut, 1);
      break;
    case Kind::SideChain:
      set(in, kSideChainIn, 3);
      set(out, kStereoOut, 1);
      break;
    default:
      set(in, nullptr, 0);
      set(out, kStereoOut, 1);
      break;
  }
}

// ---- the controller (a separate object for the recorders, a base of the effects) ----

class ControllerPart : public IEditController {
 public:
  // Reads a double in native byte order, the form Effect::getState writes. A failed or short read,
  // such as the recorder's 4-byte state, leaves the value alone and still returns kResultOk.
  tresult PLUGIN_API setComponentState(IBStream* state) override {
    if (state == nullptr) return kInvalidArgument;
    double value = 0.0;
    int32 read = 0;
    if (state->read(&value, sizeof value, &read) == kResultOk && read == sizeof value) {
      values_[0] = value;
    }
    return kResultOk;
  }
  // The controller keeps no state of its own, so saving and loading it does nothing.
  tresult PLUGIN_API setState(IBStream*) override { return kResultOk; }
  tresult PLUGIN_API getState(IBStream*) override { return kResultOk; }
  int32 PLUGIN_API getParameterCount() override { return 1; }
  // Both forms use id 1. The effect default of 0.25 is the plain gain 1.0 (4 x 0.25) and matches
  // the initial gain_.
  tresult PLUGIN_API getParameterInfo(int32 index, ParameterInfo& info) override {
    if (index != 0) return kInvalidArgument;
    std::memset(&info, 0, sizeof info);
    info.id = kRecorder ? kLevel : kGain;
    copy_ascii(info.title, kRecorder ? "Level" : "Gain");
    copy_ascii(info.shortTitle, kRecorder ? "Lvl" : "Gain");
    info.defaultNormalizedValue = kRecorder ? 0.0 : 0.25;
    info.flags = ParameterInfo::kCanAutomate;
    return kResultOk;
  }
  // Shows the plain gain for any id. For example, 0.5 becomes "2.00 x".
  tresult PLUGIN_API getParamStringByValue(ParamID, ParamValue value, String128 text) override {
    char ascii[32];
    std::snprintf(ascii, sizeof ascii, "%.2f x", value * 4.0);
    copy_ascii(text, ascii);
    return kResultOk;
  }
  // Text entry of values is not supported, so hosts get kResultFalse.
  tresult PLUGIN_API getParamValueByString(ParamID, TChar*, ParamValue&) override {
    return kResultFalse;
  }
  // A linear mapping between normalized 0..1 and plain 0..4, applied to every id.
  ParamValue PLUGIN_API normalizedParamToPlain(ParamID, ParamValue v) override { return v * 4.0; }
  ParamValue PLUGIN_API plainParamToNormalized(ParamID, ParamValue v) override { return v / 4.0; }
  ParamValue PLUGIN_API getParamNormalized(ParamID id) override {
    return id == 1 ? values_[0] : 0.0;
  }
  // Only id 1 is stored. Any other id is accepted and dropped.
  tresult PLUGIN_API setParamNormalized(ParamID id, ParamValue value) override {
    if (id == 1) values_[0] = value;
    return kResultOk;
  }
  // Adds a reference to the new handler before releasing the old one, so passing the same handler
  // twice cannot drop it to zero in between. Passing null clears it.
  tresult PLUGIN_API setComponentHandler(IComponentHandler* handler) override {
    if (handler != nullptr) handler->addRef();
    if (handler_ != nullptr) handler_->release();
    handler_ = handler;
    return kResultOk;
  }
  IPlugView* PLUGIN_API createView(FIDString) override { return nullptr; }

 protected:
  // Protected, so only a derived object's own deletion (through RefCounted::drop) ends it. Any
  // handler still held is released here.
  ~ControllerPart() {
    if (handler_ != nullptr) handler_->release();
  }
  // Matches defaultNormalizedValue in getParameterInfo.
  double values_[1] = {kRecorder ? 0.0 : 0.25};
  IComponentHandler* handler_ = nullptr;
};

// ---- the effects: one object that is component, processor and controller ----

class Effect final : public RefCounted,
                     public IComponent,
                     public IAudioProcessor,
                     public ControllerPart {
 public:
  // Each instance gets its own copy of the bus layout, so arrangement changes stay within one
  // object.
  Effect() { init_buses(in_, out_); }

  // FUnknown and IPluginBase both answer through the IComponent base, so every query for the
  // object's identity returns the same pointer. IEditController comes from ControllerPart, the
  // same object, because getControllerClassId names no separate class.
  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
    if (obj == nullptr) return kInvalidArgument;
    if (same(iid, FUnknown::iid) || same(iid, IPluginBase::iid) || same(iid, IComponent::iid)) {
      return answer(static_cast<IComponent*>(this), obj);
    }
    if (same(iid, IAudioProcessor::iid)) return answer(static_cast<IAudioProcessor*>(this), obj);
    if (same(iid, IEditController::iid)) return answer(static_cast<IEditController*>(this), obj);
    *obj = nullptr;
    return kNoInterface;
  }
  REFCOUNT_METHODS

  // IPluginBase, shared by the component and the controller.
  tresult PLUGIN_API initialize(FUnknown* context) override {
    // Requires a context but keeps no reference to it.
    return context != nullptr ? kResultOk : kInvalidArgument;
  }
  tresult PLUGIN_API terminate() override { return kResultOk; }

  // IComponent
  tresult PLUGIN_API getControllerClassId(TUID) override { return kResultFalse; }
  tresult PLUGIN_API setIoMode(IoMode) override { return kResultOk; }
  // Has audio buses only, so every event bus count is 0.
  int32 PLUGIN_API getBusCount(MediaType type, BusDirection dir) override {
    if (type != kAudio) return 0;
    return dir == kInput ? in_.count : out_.count;
  }
  // channelCount follows the current arrangement rather than the def. For example, after a host
  // sets mono on the stereo main output, it reports 1.
  tresult PLUGIN_API getBusInfo(MediaType type, BusDirection dir, int32 index,
                                BusInfo& bus) override {
    const Buses& buses = dir == kInput ? in_ : out_;
    if (type != kAudio || index < 0 || index >= buses.count) return kInvalidArgument;
    std::memset(&bus, 0, sizeof bus);
    bus.mediaType = kAudio;
    bus.direction = dir;
    bus.channelCount = SpeakerArr::getChannelCount(buses.arrangement[index]);
    copy_ascii(bus.name, buses.defs[index].name);
    bus.busType = buses.defs[index].type;
    bus.flags = BusInfo::kDefaultActive;
    return kResultOk;
  }
  tresult PLUGIN_API getRoutingInfo(RoutingInfo&, RoutingInfo&) override { return kResultFalse; }
  tresult PLUGIN_API activateBus(MediaType, BusDirection, int32, TBool) override {
    return kResultOk;
  }
  tresult PLUGIN_API setActive(TBool) override { return kResultOk; }
  // Because the component and controller are one object, loading updates both the processing gain
  // and the value the controller reports.
  tresult PLUGIN_API setState(IBStream* state) override {
    if (state == nullptr) return kInvalidArgument;
    double value = 0.0;
    int32 read = 0;
    if (state->read(&value, sizeof value, &read) != kResultOk || read != sizeof value) {
      return kResultFalse;
    }
    gain_.store(value);
    values_[0] = value;
    return kResultOk;
  }
  // Saves the gain as it stands, including the last automation point process applied.
  tresult PLUGIN_API getState(IBStream* state) override {
    if (state == nullptr) return kInvalidArgument;
    double value = gain_.load();
    int32 written = 0;
    return state->write(&value, sizeof value, &written) == kResultOk && written == sizeof value
               ? kResultOk
               : kResultFalse;
  }

  // IAudioProcessor
  tresult PLUGIN_API setBusArrangements(SpeakerArrangement* inputs, int32 num_ins,
                                        SpeakerArrangement* outputs, int32 num_outs) override {
    // The counts must match exactly, since apply indexes the arrays up to the plugin's own counts.
    if (num_ins != in_.count || num_outs != out_.count) return kResultFalse;
    bool all = true;
    // Every non-fixed bus takes the wanted arrangement even when another bus refuses. For example,
    // SideChain offered stereo on all three inputs takes stereo on main and Extra, keeps mono on
    // Side, and returns kResultFalse.
    const auto apply = [&](Buses& buses, const SpeakerArrangement* wanted) {
      for (int32 i = 0; i < buses.count; ++i) {
        if (buses.defs[i].fixed && wanted[i] != buses.defs[i].arrangement) {
          all = false;
        } else {
          buses.arrangement[i] = wanted[i];
        }
      }
    };
    apply(in_, inputs);
    apply(out_, outputs);
    return all ? kResultOk : kResultFalse;
  }
  tresult PLUGIN_API getBusArrangement(BusDirection dir, int32 index,
                                       SpeakerArrangement& arr) override {
    const Buses& buses = dir == kInput ? in_ : out_;
    // Both directions share this check. A missing bus gives kInvalidArgument.
    if (index < 0 || index >= buses.count) return kInvalidArgument;
    arr = buses.arrangement[index];
    return kResultOk;
  }
  tresult PLUGIN_API canProcessSampleSize(int32 size) override {
    return size == kSample32 ? kResultOk : kResultFalse;
  }
  // One millisecond rounded to whole samples: 44100 Hz gives 44.1, so 44, and 48000 Hz gives 48.
  // Before setupProcessing the rate is 0, so the latency is 0.
  uint32 PLUGIN_API getLatencySamples() override {
    return static_cast<uint32>(std::lround(sample_rate_ / 1000.0));
  }
  tresult PLUGIN_API setupProcessing(ProcessSetup& setup) override {
    // Rejects 64-bit processing and rates of zero or below, keeping the previous rate.
    if (setup.symbolicSampleSize != kSample32 || setup.sampleRate <= 0.0) return kResultFalse;
    sample_rate_ = setup.sampleRate;
    return kResultOk;
  }
  tresult PLUGIN_API setProcessing(TBool) override { return kResultOk; }
  tresult PLUGIN_API process(ProcessData& data) override;
  uint32 PLUGIN_API getTailSamples() override { return kNoTail; }

 private:
  Buses in_, out_;
  // Atomic because process stores into it while setState and getState may run on another thread.
  std::atomic<double> gain_{0.25};
  double sample_rate_ = 0.0;
};

// A channel pointer of a bus, or null when the bus or channel is absent.
Sample32* channel(const AudioBusBuffers* buses, int32 count, int32 bus, int32 ch) {
  // Returns null when the host gave no buffers, fewer buses than asked for, or fewer channels, so
  // callers can treat an absent input as silence and skip an absent output.
  if (buses == nullptr || bus >= count || ch >= buses[bus].numChannels) return nullptr;
  return buses[bus].channelBuffers32[ch];
}

// When several queues carry parameter id 1, the last one found is used.
tresult Effect::process(ProcessData& data) {
  // Gain points of this block, applied sample-accurately.
  IParamValueQueue* queue = nullptr;
  if (IParameterChanges* changes = data.inputParameterChanges) {
    for (int32 i = 0; i < changes->getParameterCount(); ++i) {
      IParamValueQueue* q = changes->getParameterData(i);
      if (q != nullptr && q->getParameterId() == kGain) queue = q;
    }
  }
  const int32 points = queue != nullptr ? queue->getPointCount() : 0;
  int32 next_point = 0;
  double gain = gain_.load();
  // Clamps the output bus count to both what the host passed and what the plugin has.
  const int32 outs = std::min(data.numOutputs, std::max(out_.count, 0));
  const auto in = [&](int32 bus, int32 ch) {
    return static_cast<const Sample32*>(channel(data.inputs, data.numInputs, bus, ch));
  };
  int32 frame = 0;
  // Cuts the block at each point. With 64 samples and points (0, 0.5) and (32, 1.0), frames 0..31
  // use gain 2 and frames 32..63 use gain 4.
  while (frame < data.numSamples) {
    // The gain holds from one point to the next.
    int32 end = data.numSamples;
    while (next_point < points) {
      int32 offset = 0;
      ParamValue value = 0.0;
      // A point that cannot be read is skipped, and the previous gain holds.
      if (queue->getPoint(next_point, offset, value) != kResultOk) {
        ++next_point;
        continue;
      }
      // A point at or before the current frame takes effect at once. A point past the block ends
      // the segment at numSamples without being applied, so gain_ keeps the earlier value.
      if (offset > frame) {
        end = std::min(offset, data.numSamples);
        break;
      }
      gain = value;
      ++next_point;
    }
    const float g = static_cast<float>(gain * 4.0);
    // Only channels 0 and 1 of output bus 0 are written. A mono output has no channel 1, so
    // channel() returns null for it and the loop skips it.
    for (int32 ch = 0; ch < 2; ++ch) {
      Sample32* out = channel(data.outputs, outs, 0, ch);
      if (out == nullptr) continue;
      const Sample32* main = in(0, ch);
      // The side-chain variant applies no gain: left is main + side, and right also adds both
      // Extra channels.
      if (kKind == Kind::SideChain) {
        const Sample32* side = in(1, 0);
        const Sample32* extra_l = ch == 1 ? in(2, 0) : nullptr;
        const Sample32* extra_r = ch == 1 ? in(2, 1) : nullptr;
        for (int32 i = frame; i < end; ++i) {
          float sample = (main ? main[i] : 0.0f) + (side ? side[i] : 0.0f);
          if (extra_l != nullptr) sample += extra_l[i];
          if (extra_r != nullptr) sample += extra_r[i];
          out[i] = sample;
        }
      } else {
        // A missing input channel produces silence on that output channel.
        for (int32 i = frame; i < end; ++i) out[i] = (main ? main[i] : 0.0f) * g;
      }
    }
    frame = end;
  }
  // Carries the last applied value into the next block and into getState.
  gain_.store(gain);
  return kResultOk;
}

// ---- the recorders: a component and a separate controller ----

class RecorderComponent final : public RefCounted,
                                public IComponent,
                                public IAudioProcessor,
                                public IConnectionPoint {
 public:
  // Makes this instance's log the one orvane_test_recorder_log returns, so the newest recorder
  // wins.
  RecorderComponent() {
    init_buses(in_, out_);
    log_.clear();
    LAST_LOG.store(&log_);
  }
  // compare_exchange clears the pointer only if it still names this log, so destroying an older
  // recorder leaves a newer one's log visible.
  ~RecorderComponent() override {
    Log* expected = &log_;
    LAST_LOG.compare_exchange_strong(expected, nullptr);
  }

  // Offers no IEditController, because the controller is a separate object made from
  // kControllerId.
  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
    if (obj == nullptr) return kInvalidArgument;
    if (same(iid, FUnknown::iid) || same(iid, IPluginBase::iid) || same(iid, IComponent::iid)) {
      return answer(static_cast<IComponent*>(this), obj);
    }
    if (same(iid, IAudioProcessor::iid)) return answer(static_cast<IAudioProcessor*>(this), obj);
    if (same(iid, IConnectionPoint::iid)) return answer(static_cast<IConnectionPoint*>(this), obj);
    *obj = nullptr;
    return kNoInterface;
  }
  REFCOUNT_METHODS

  tresult PLUGIN_API initialize(FUnknown* context) override {
    return context != nullptr ? kResultOk : kInvalidArgument;
  }
  tresult PLUGIN_API terminate() override { return kResultOk; }
  // Tells the host which class to create as this component's controller through the factory.
  tresult PLUGIN_API getControllerClassId(TUID id) override {
    std::memcpy(id, kControllerId, sizeof(TUID));
    return kResultOk;
  }
  tresult PLUGIN_API setIoMode(IoMode) override { return kResultOk; }
  // Reports one event bus for either direction. Audio buses come from in_ and out_: none in and
  // one out for both recorders.
  int32 PLUGIN_API getBusCount(MediaType type, BusDirection dir) override {
    if (type == kEvent) return 1;
    return dir == kInput ? in_.count : out_.count;
  }
  // The header fields are filled before the index check, so a rejected call still leaves bus
  // partly set.
  tresult PLUGIN_API getBusInfo(MediaType type, BusDirection dir, int32 index,
                                BusInfo& bus) override {
    std::memset(&bus, 0, sizeof bus);
    bus.mediaType = type;
    bus.direction = dir;
    bus.busType = kMain;
    bus.flags = BusInfo::kDefaultActive;
    if (type == kEvent) {
      if (index != 0) return kInvalidArgument;
      bus.channelCount = 16;
      copy_ascii(bus.name, dir == kInput ? "Events In" : "Events Out");
      return kResultOk;
    }
    const Buses& buses = dir == kInput ? in_ : out_;
    if (index < 0 || index >= buses.count) return kInvalidArgument;
    bus.channelCount = SpeakerArr::getChannelCount(buses.arrangement[index]);
    copy_ascii(bus.name, buses.defs[index].name);
    return kResultOk;
  }
  tresult PLUGIN_API getRoutingInfo(RoutingInfo&, RoutingInfo&) override { return kResultFalse; }
  tresult PLUGIN_API activateBus(MediaType, BusDirection, int32, TBool) override {
    return kResultOk;
  }
  tresult PLUGIN_API setActive(TBool) override { return kResultOk; }
  // Accepts any stream without reading it.
  tresult PLUGIN_API setState(IBStream* state) override {
    return state != nullptr ? kResultOk : kInvalidArgument;
  }
  // Writes a 4-byte tag and passes the stream's result through. The written count is not
  // requested.
  tresult PLUGIN_API getState(IBStream* state) override {
    if (state == nullptr) return kInvalidArgument;
    char bytes[4] = {'R', 'E', 'C', '1'};
    return state->write(bytes, 4, nullptr);
  }

  // Only a layout of no inputs and one output is accepted. Any output arrangement is taken, since
  // the recorder output is not checked as fixed.
  tresult PLUGIN_API setBusArrangements(SpeakerArrangement*, int32 num_ins,
                                        SpeakerArrangement* outputs, int32 num_outs) override {
    if (num_ins != 0 || num_outs != 1) return kResultFalse;
    out_.arrangement[0] = outputs[0];
    return kResultOk;
  }
  tresult PLUGIN_API getBusArrangement(BusDirection dir, int32 index,
                                       SpeakerArrangement& arr) override {
    if (dir != kOutput || index != 0) return kInvalidArgument;
    arr = out_.arrangement[0];
    return kResultOk;
  }
  tresult PLUGIN_API canProcessSampleSize(int32 size) override {
    return size == kSample32 ? kResultOk : kResultFalse;
  }
  uint32 PLUGIN_API getLatencySamples() override { return 0; }
  tresult PLUGIN_API setupProcessing(ProcessSetup&) override { return kResultOk; }
  // Counts on and off calls separately. The counts appear in the header line of the next process
  // log.
  tresult PLUGIN_API setProcessing(TBool state) override {
    (state ? processing_on_ : processing_off_).fetch_add(1);
    return kResultOk;
  }
  tresult PLUGIN_API process(ProcessData& data) override;
  uint32 PLUGIN_API getTailSamples() override { return kNoTail; }

  // IConnectionPoint
  tresult PLUGIN_API connect(IConnectionPoint* other) override {
    return other != nullptr ? kResultOk : kInvalidArgument;
  }
  tresult PLUGIN_API disconnect(IConnectionPoint*) override { return kResultOk; }
  // Stores "ID/n": the controller's greeting gives "hello/7", and a message without an n attribute
  // gives "ID/-1". snprintf cuts the text at 63 characters.
  tresult PLUGIN_API notify(IMessage* message) override {
    if (message == nullptr || message->getMessageID() == nullptr) return kInvalidArgument;
    int64 n = -1;
    if (IAttributeList* attributes = message->getAttributes()) attributes->getInt("n", n);
    std::snprintf(message_, sizeof message_, "%s/%lld", message->getMessageID(),
                  static_cast<long long>(n));
    return kResultOk;
  }

 private:
  void log_event(const Event& e);

  Buses in_, out_;
  Log log_;
  std::atomic<int> processing_on_{0}, processing_off_{0};
  // Shows "none" in the process log until a message has arrived.
  char message_[64] = "none";
};

// Writes one line per event: shared fields first, then the fields of its type.
void RecorderComponent::log_event(const Event& e) {
  log_.add("event bus=%d t=%d ppq=%.17g flags=%u ", e.busIndex, e.sampleOffset, e.ppqPosition,
           e.flags);
  switch (e.type) {
    case Event::kNoteOnEvent:
      log_.add("note_on ch=%d pitch=%d vel=%.9g tuning=%g len=%d id=%d\n", e.noteOn.channel,
               e.noteOn.pitch, e.noteOn.velocity, e.noteOn.tuning, e.noteOn.length,
               e.noteOn.noteId);
      break;
    case Event::kNoteOffEvent:
      log_.add("note_off ch=%d pitch=%d vel=%.9g tuning=%g id=%d\n", e.noteOff.channel,
               e.noteOff.pitch, e.noteOff.velocity, e.noteOff.tuning, e.noteOff.noteId);
      break;
    case Event::kPolyPressureEvent:
      log_.add("poly_pressure ch=%d pitch=%d pressure=%.9g id=%d\n", e.polyPressure.channel,
               e.polyPressure.pitch, e.polyPressure.pressure, e.polyPressure.noteId);
      break;
    case Event::kNoteExpressionValueEvent:
      log_.add("expression type=%u id=%d value=%.17g\n", e.noteExpressionValue.typeId,
               e.noteExpressionValue.noteId, e.noteExpressionValue.value);
      break;
    // Other event types are logged by their type number only.
    default:
      log_.add("type=%u\n", e.type);
      break;
  }
}

tresult RecorderComponent::process(ProcessData& data) {
  // Cleared first, so the log and the published file describe only this block.
  log_.clear();
  log_.add("process on=%d off=%d message=%s mode=%d size=%d n=%d ins=%d outs=%d",
           processing_on_.load(), processing_off_.load(), message_, data.processMode,
           data.symbolicSampleSize, data.numSamples, data.numInputs, data.numOutputs);
  // Lists each output bus's channel count the host passed.
  for (int32 i = 0; i < data.numOutputs; ++i) log_.add(" out%d=%d", i, data.outputs[i].numChannels);
  log_.add("\n");
  // The transport line appears only when the host supplies a process context.
  if (const ProcessContext* c = data.processContext) {
    log_.add(
        "context state=%#x rate=%g samples=%lld cont=%lld music=%.17g bar=%.17g cycle=%g..%g "
        "tempo=%g sig=%d/%d\n",
        c->state, c->sampleRate, static_cast<long long>(c->projectTimeSamples),
        static_cast<long long>(c->continousTimeSamples), c->projectTimeMusic, c->barPositionMusic,
        c->cycleStartMusic, c->cycleEndMusic, c->tempo, c->timeSigNumerator, c->timeSigDenominator);
  }
  // Each flag is set if any point of its parameter in this block exceeds 0.5.
  bool emit = false, fail = false, crash = false;
  IParameterChanges* out_changes = data.outputParameterChanges;
  if (IParameterChanges* changes = data.inputParameterChanges) {
    for (int32 i = 0; i < changes->getParameterCount(); ++i) {
      IParamValueQueue* q = changes->getParameterData(i);
      if (q == nullptr) continue;
      const ParamID id = q->getParameterId();
      log_.add("param id=%u", id);
      IParamValueQueue* echo = nullptr;
      // Used only as an out slot for addParameterData and then addPoint. Its value is never read.
      int32 index = 0;
      if (out_changes != nullptr) echo = out_changes->addParameterData(id, index);
      for (int32 p = 0; p < q->getPointCount(); ++p) {
        int32 offset = 0;
        ParamValue value = 0.0;
        if (q->getPoint(p, offset, value) != kResultOk) continue;
        log_.add(" %d@%.17g", offset, value);
        if (echo != nullptr) echo->addPoint(offset, value, index);
        emit |= id == kEmit && value > 0.5;
        fail |= id == kFail && value > 0.5;
        crash |= id == kCrash && value > 0.5;
      }
      log_.add("\n");
    }
  }
  // Publishes before crashing, so the file keeps the header and parameter lines that led to the
  // crash. Events are not yet logged at this point.
  if (crash) {
    log_.publish();
    *static_cast<volatile int*>(nullptr) = 1;
  }
  // Only note-on and note-off events are echoed to the output list. Every event is logged.
  IEventList* out_events = data.outputEvents;
  if (IEventList* events = data.inputEvents) {
    for (int32 i = 0; i < events->getEventCount(); ++i) {
      Event e{};
      if (events->getEvent(i, e) != kResultOk) continue;
      log_event(e);
      if (out_events != nullptr &&
          (e.type == Event::kNoteOnEvent || e.type == Event::kNoteOffEvent)) {
        out_events->addEvent(e);
      }
    }
  }
  if (emit && out_events != nullptr) {
    // Each legacy event goes out at sample offset 7 with the given controller, channel and two
    // values.
    const auto cc = [&](uint8 controller, int8 channel, int8 value, int8 value2) {
      Event e{};
      e.sampleOffset = 7;
      e.type = Event::kLegacyMIDICCOutEvent;
      e.midiCCOut.controlNumber = controller;
      e.midiCCOut.channel = channel;
      e.midiCCOut.value = value;
      e.midiCCOut.value2 = value2;
      out_events->addEvent(e);
    };
    cc(7, 1, 100, 0);
    cc(kAfterTouch, 2, 50, 0);
    cc(kPitchBend, 3, 0x12, 0x34);
    cc(kCtrlProgramChange, 4, 5, 0);
    cc(kCtrlPolyPressure, 5, 60, 70);  // has no MIDI output form
    // A data event with all fields zeroed, sent after the five controller events.
    Event data_event{};
    data_event.type = Event::kDataEvent;
    out_events->addEvent(data_event);
  }
  // Bus 0, channels 0 and 1, are filled with 0.25 for the whole block. This happens even when Fail
  // is set, before the failure is returned.
  for (int32 ch = 0; ch < 2; ++ch) {
    if (Sample32* out = channel(data.outputs, data.numOutputs, 0, ch)) {
      std::fill(out, out + data.numSamples, 0.25f);
    }
  }
  // Published on every call, so the file always holds the latest block.
  log_.publish();
  return fail ? kResultFalse : kResultOk;
}

class RecorderController final : public RefCounted,
                                 public ControllerPart,
                                 public IMidiMapping,
                                 public INoteExpressionController,
                                 public IConnectionPoint {
 public:
  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
    if (obj == nullptr) return kInvalidArgument;
    if (same(iid, FUnknown::iid) || same(iid, IPluginBase::iid) ||
        same(iid, IEditController::iid)) {
      return answer(static_cast<IEditController*>(this), obj);
    }
    if (same(iid, IMidiMapping::iid)) return answer(static_cast<IMidiMapping*>(this), obj);
    // Only the Recorder variant answers for note expressions. RecorderPlain reports kNoInterface.
    if (kKind == Kind::Recorder && same(iid, INoteExpressionController::iid)) {
      return answer(static_cast<INoteExpressionController*>(this), obj);
    }
    if (same(iid, IConnectionPoint::iid)) return answer(static_cast<IConnectionPoint*>(this), obj);
    *obj = nullptr;
    return kNoInterface;
  }
  REFCOUNT_METHODS

  tresult PLUGIN_API initialize(FUnknown* context) override {
    if (context == nullptr) return kInvalidArgument;
    context->addRef();
    host_ = context;
    return kResultOk;
  }
  tresult PLUGIN_API terminate() override {
    if (host_ != nullptr) host_->release();
    host_ = nullptr;
    return kResultOk;
  }

  tresult PLUGIN_API setParamNormalized(ParamID id, ParamValue value) override {
    // Remap is not stored in values_. It only switches the MIDI map and note expressions and
    // announces both changes through the handler, when one is set.
    if (id != kRemap) return ControllerPart::setParamNormalized(id, value);
    remapped_ = value > 0.5;
    if (handler_ != nullptr) {
      handler_->restartComponent(kMidiCCAssignmentChanged | kNoteExpressionChanged);
    }
    return kResultOk;
  }

  tresult PLUGIN_API getMidiControllerAssignment(int32 bus, int16 channel, CtrlNumber number,
                                                 ParamID& id) override {
    // Only event bus 0 and channels 0..15 are mapped.
    if (bus != 0 || channel < 0 || channel > 15) return kResultFalse;
    switch (number) {
      case 1:
      case 7:
      case 74:
      case kAfterTouch:
      case kPitchBend:
      case kCtrlProgramChange:
        // For example, channel 2 and controller 74 give 65536 + 512 + 74 = 66122, or 131658 after
        // remapping.
        id = (remapped_ ? 131072 : 65536) + 256 * static_cast<ParamID>(channel) +
             static_cast<ParamID>(number);
        return kResultOk;
      default:
        return kResultFalse;
    }
  }

  int32 PLUGIN_API getNoteExpressionCount(int32 bus, int16 channel) override {
    // Two expressions on every valid channel of bus 0, and none once remapped.
    return bus == 0 && channel >= 0 && channel < 16 && !remapped_ ? 2 : 0;
  }
  tresult PLUGIN_API getNoteExpressionInfo(int32 bus, int16, int32 index,
                                           NoteExpressionTypeInfo& info) override {
    // Refuses while remapped, to match the count of 0.
    if (bus != 0 || index < 0 || index > 1 || remapped_) return kInvalidArgument;
    std::memset(&info, 0, sizeof info);
    info.typeId = index == 0 ? kTuningTypeID : kBrightnessTypeID;
    copy_ascii(info.title, index == 0 ? "Tuning" : "Brightness");
    // memset leaves the minimum at 0, so both types span 0..1. Tuning defaults to the middle.
    info.valueDesc.maximum = 1.0;
    info.valueDesc.defaultValue = index == 0 ? 0.5 : 0.0;
    return kResultOk;
  }
  // Value text is not supported in either direction.
  tresult PLUGIN_API getNoteExpressionStringByValue(int32, int16, NoteExpressionTypeID,
                                                    NoteExpressionValue, String128) override {
    return kResultFalse;
  }
  tresult PLUGIN_API getNoteExpressionValueByString(int32, int16, NoteExpressionTypeID,
                                                    const TChar*, NoteExpressionValue&) override {
    return kResultFalse;
  }

  // On connect the controller greets the component through a host-made message.
  tresult PLUGIN_API connect(IConnectionPoint* other) override {
    // Without a host application, or if it cannot make a message, connect still succeeds and sends
    // nothing, so the component logs "none".
    if (other == nullptr) return kInvalidArgument;
    IHostApplication* app = nullptr;
    if (host_ == nullptr ||
        host_->queryInterface(IHostApplication::iid, reinterpret_cast<void**>(&app)) != kResultOk ||
        app == nullptr) {
      return kResultOk;
    }
    TUID message_id;
    // The message interface id serves as both class id and interface id in the createInstance
    // call.
    std::memcpy(message_id, IMessage::iid, sizeof message_id);
    IMessage* message = nullptr;
    if (app->createInstance(message_id, message_id, reinterpret_cast<void**>(&message)) ==
            kResultOk &&
        message != nullptr) {
      message->setMessageID("hello");
      if (IAttributeList* attributes = message->getAttributes()) attributes->setInt("n", 7);
      other->notify(message);
      // Gives up this reference after notify returns. A receiver that wants to keep the message
      // must add its own.
      message->release();
    }
    app->release();
    return kResultOk;
  }
  tresult PLUGIN_API disconnect(IConnectionPoint*) override { return kResultOk; }
  tresult PLUGIN_API notify(IMessage*) override { return kResultOk; }

 private:
  // Held from initialize to terminate.
  FUnknown* host_ = nullptr;
  // Read by the MIDI map and the note-expression methods. Only setParamNormalized for parameter 12
  // changes it.
  bool remapped_ = false;
};

// ---- the factory ----

const char* class_name() {
  // The same name is used for the component and, in recorders, the controller class.
  switch (kKind) {
    case Kind::Gain:
      return "Orvane Test Gain";
    case Kind::Mono:
      return "Orvane Test Mono";
    case Kind::SideChain:
      return "Orvane Test Side Chain";
    case Kind::Recorder:
      return "Orvane Test Recorder";
    case Kind::RecorderPlain:
      return "Orvane Test Recorder Plain";
  }
  // Reached only for values outside the enum.
  return "";
}

// A single static object, not allocated, so it is never deleted.
class Factory final : public IPluginFactory3 {
 public:
  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
    if (obj == nullptr) return kInvalidArgument;
    if (same(iid, FUnknown::iid) || same(iid, IPluginFactory::iid) ||
        same(iid, IPluginFactory2::iid) || same(iid, IPluginFactory3::iid)) {
      return answer(this, obj);
    }
    *obj = nullptr;
    return kNoInterface;
  }
  // One static factory: its count only reports.
  uint32 PLUGIN_API addRef() override { return ++count_; }
  // Never frees anything. The count only reflects addRef and release calls.
  uint32 PLUGIN_API release() override { return --count_; }

  tresult PLUGIN_API getFactoryInfo(PFactoryInfo* info) override {
    if (info == nullptr) return kInvalidArgument;
    // Only the vendor and flags are filled. Every other field stays zero.
    std::memset(static_cast<void*>(info), 0, sizeof *info);
    std::strcpy(info->vendor, "Orvane Tests");
    info->flags = PFactoryInfo::kUnicode;
    return kResultOk;
  }
  // Index 0 is always the component. Recorders add the controller at index 1.
  int32 PLUGIN_API countClasses() override { return kRecorder ? 2 : 1; }
  tresult PLUGIN_API getClassInfo(int32 index, PClassInfo* info) override {
    if (info == nullptr || index < 0 || index >= countClasses()) return kInvalidArgument;
    std::memset(static_cast<void*>(info), 0, sizeof *info);
    std::memcpy(info->cid, index == 0 ? kComponentId : kControllerId, sizeof(TUID));
    info->cardinality = PClassInfo::kManyInstances;
    // The component gets the audio-effect category even for the instrument recorders. The
    // instrument sort appears in subCategories.
    std::strcpy(info->category, index == 0 ? kVstAudioEffectClass : kVstComponentControllerClass);
    std::snprintf(info->name, sizeof info->name, "%s", class_name());
    return kResultOk;
  }
  // Builds on getClassInfo, so both views report the same id, category and name.
  tresult PLUGIN_API getClassInfo2(int32 index, PClassInfo2* info) override {
    if (info == nullptr || index < 0 || index >= countClasses()) return kInvalidArgument;
    std::memset(static_cast<void*>(info), 0, sizeof *info);
    PClassInfo base;
    getClassInfo(index, &base);
    std::memcpy(info->cid, base.cid, sizeof(TUID));
    info->cardinality = base.cardinality;
    std::strcpy(info->category, base.category);
    std::strcpy(info->name, base.name);
    std::strcpy(info->subCategories, kRecorder ? "Instrument|Synth" : "Fx");
    std::strcpy(info->vendor, "Orvane Tests");
    std::strcpy(info->version, "1.0.0");
    std::strcpy(info->sdkVersion, kVstVersionString);
    return kResultOk;
  }
  // The name, vendor and version fields are widened to char16. category and subCategories stay
  // narrow, as the structure declares them.
  tresult PLUGIN_API getClassInfoUnicode(int32 index, PClassInfoW* info) override {
    PClassInfo2 narrow;
    if (info == nullptr || getClassInfo2(index, &narrow) != kResultOk) return kInvalidArgument;
    std::memset(static_cast<void*>(info), 0, sizeof *info);
    std::memcpy(info->cid, narrow.cid, sizeof(TUID));
    info->cardinality = narrow.cardinality;
    std::strcpy(info->category, narrow.category);
    copy_ascii(info->name, narrow.name);
    std::strcpy(info->subCategories, narrow.subCategories);
    copy_ascii(info->vendor, narrow.vendor);
    copy_ascii(info->version, narrow.version);
    copy_ascii(info->sdkVersion, narrow.sdkVersion);
    return kResultOk;
  }
  tresult PLUGIN_API setHostContext(FUnknown*) override { return kResultOk; }

  // *obj is cleared before any check, so every failing path leaves it null.
  tresult PLUGIN_API createInstance(FIDString cid, FIDString iid, void** obj) override {
    if (cid == nullptr || iid == nullptr || obj == nullptr) return kInvalidArgument;
    *obj = nullptr;
    FUnknown* object = nullptr;
    // For effects the component object also serves as controller, so only recorders accept
    // kControllerId.
    if (FUnknownPrivate::iidEqual(cid, kComponentId)) {
      if (kRecorder) {
        object = static_cast<IComponent*>(new RecorderComponent);
      } else {
        object = static_cast<IComponent*>(new Effect);
      }
    } else if (kRecorder && FUnknownPrivate::iidEqual(cid, kControllerId)) {
      object = static_cast<IEditController*>(new RecorderController);
    } else {
      return kNoInterface;
    }
    TUID wanted;
    std::memcpy(wanted, iid, sizeof wanted);
    // queryInterface adds the caller's reference, and release drops the creation reference. If the
    // interface is unsupported, the count reaches 0 and the object is deleted, leaving *obj null.
    const tresult result = object->queryInterface(wanted, obj);
    object->release();
    return result;
  }

 private:
  std::atomic<uint32> count_{0};
};

Factory FACTORY;

}  // namespace

// Ignores the module handle and always succeeds.
EXPORT bool ModuleEntry(void*) {
  ENTERED.fetch_add(1);
  return true;
}
EXPORT bool ModuleExit() {
  ENTERED.fetch_sub(1);
  return true;
}
// Adds a reference on every call. Hosts are expected to release it, which only lowers the count.
EXPORT IPluginFactory* GetPluginFactory() {
  FACTORY.addRef();
  return &FACTORY;
}

/// The newest recorder's log of its last process call (in-process tests).
EXPORT const char* orvane_test_recorder_log() {
  // Returns an empty string when no recorder exists. A non-empty text stays valid only while that
  // recorder lives and is overwritten by its next process call.
  Log* log = LAST_LOG.load();
  return log == nullptr ? "" : log->text;
}
