// VST3 test plug-ins built on our own declarations, for the cases the host must
// handle that the official-header plug-ins do not show. One source, one bundle per
// variant:
//   OrvaneSplit      separate controller, both sides connected through connection
//                    points; units, stepped, read-only, bypass and hidden parameters;
//                    texts; an event input; a MIDI map; an editor that may resize
//                    itself and uses the frame's run loop (a timer and a descriptor);
//                    a moduleinfo.json with comments and trailing commas
//   OrvaneLoose      the same without connection points
//   OrvaneSingle     one object that is component and controller at once; its
//                    moduleinfo.json lists no audio class, so the scan asks the factory
//   OrvaneBasic      a factory with only IPluginFactory, whose class only answers to
//                    the other byte order of its id, and no ModuleEntry
//   OrvaneFailing    a component whose initialize fails
// Everything the plug-ins see is recorded in the probe `orvane_vst3_probe` returns.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "formats/vst3/abi.h"
#include "plugins/vst3/ours/probe.h"

// Builds one of five VST3 test plug-ins, chosen at compile time by TEST_VARIANT, and hands them
// out through the static factory that GetPluginFactory returns. The factory creates Component,
// Controller or Single objects; each answers queryInterface through the helpers in ComponentPart
// and ControllerPart and counts its own references with the REFCOUNTED macro. Every host callback
// is recorded in the global PROBE, and every switch a test flips is read from it, so a test
// reaches both through orvane_vst3_probe. The controller side also creates a View. Attaching the
// View to a frame that offers a run loop registers a pipe descriptor and a timer, and removed
// undoes both.
#define EXPORT extern "C" __attribute__((visibility("default")))

using namespace orvane::vst3;
using orvane::vst3::testing::Probe;

namespace {

// The numbers match TEST_VARIANT, and the preprocessor test around ModuleEntry near the end
// depends on kBasic being 4.
enum Variant { kSplit = 1, kLoose = 2, kSingle = 3, kBasic = 4, kFailing = 5 };
constexpr int kVariant = TEST_VARIANT;
// Component and Controller inherit Connectable in every variant, but only OrvaneSplit lets
// queryInterface hand out IConnectionPoint.
constexpr bool kConnects = kVariant == kSplit;

// Adding TEST_VARIANT to the second word gives each bundle its own ids, and the third and fourth
// words keep component and controller apart within one bundle.
constexpr Uid kComponentId = Uid::from_words(0x4F52564F, 0x55525300 + TEST_VARIANT, 0x436F6D70, 1);
constexpr Uid kControllerId = Uid::from_words(0x4F52564F, 0x55525300 + TEST_VARIANT, 0x4374726C, 2);
// The id createInstance answers to: OrvaneBasic registered the other byte order.
Uid registered_id() {
  // In every variant but OrvaneBasic, the id the factory reports and the id it creates are the
  // same.
  if (kVariant != kBasic) return kComponentId;
  Uid swapped = kComponentId;
  // Byte i of the result takes byte order[i], so bytes 0 to 3 are reversed and the pairs 4,5 and
  // 6,7 are swapped. Bytes 8 to 15 stay as they are because the loop only rewrites the first
  // eight.
  const int order[8] = {3, 2, 1, 0, 5, 4, 7, 6};
  for (int i = 0; i < 8; ++i) swapped.bytes[i] = kComponentId.bytes[order[i]];
  return swapped;
}

// The lambda starts latency_per_ms at 1 and write_fd at -1, meaning no pipe yet, before any test
// touches the probe; every other field starts from the zeroed Probe{}.
Probe PROBE = [] {
  Probe p{};
  p.latency_per_ms = 1;
  p.write_fd = -1;
  return p;
}();

// Widens each ASCII char to char16_t, copies at most capacity - 1 of them and always terminates.
// For example, capacity 4 and "Gain" give "Gai".
void copy16(char16_t* out, const char* text, int capacity = 128) {
  int i = 0;
  for (; text[i] != '\0' && i < capacity - 1; ++i) out[i] = static_cast<char16_t>(text[i]);
  out[i] = 0;
}

// ---- parameters: ids 1..5 ----

constexpr int kParamCount = 5;
// steps follows the ParameterInfo stepCount convention: 0 means continuous, and Mode's 3 gives
// four list values.
struct ParamDef {
  ParamID id;
  const char* title;
  int32 steps;
  int32 flags;
  UnitID unit;
  double default_value;
};
// Secret is placed in unit 7, which is not one of the three units getUnitInfo reports.
constexpr ParamDef kParams[kParamCount] = {
    {1, "Gain", 0, ParameterInfo::kCanAutomate, 1, 0.5},
    {2, "Mode", 3, ParameterInfo::kCanAutomate | ParameterInfo::kIsList, 2, 0.0},
    {3, "Meter", 0, ParameterInfo::kCanAutomate | ParameterInfo::kIsReadOnly, 1, 0.0},
    {4, "Bypass", 1, ParameterInfo::kCanAutomate | ParameterInfo::kIsBypass, 0, 0.0},
    {5, "Secret", 0, ParameterInfo::kIsHidden, 7, 0.25},
};

// Linear search by id. Unknown ids give -1, which callers turn into a refusal or a value of 0.0.
int param_index(ParamID id) {
  for (int i = 0; i < kParamCount; ++i) {
    if (kParams[i].id == id) return i;
  }
  return -1;
}

// The defaults follow kParams in order. The raw bytes of this array, five doubles, are the whole
// component state written by getState and read by both setState and setComponentState.
struct Values {
  double v[kParamCount] = {0.5, 0.0, 0.0, 0.0, 0.25};
};

// Succeeds only when one write call takes the whole block; a short write also gives kResultFalse.
// The const_cast is needed because IBStream::write takes a non-const pointer.
tresult write_all(IBStream* stream, const void* data, int32 size) {
  if (stream == nullptr) return kInvalidArgument;
  int32 written = 0;
  if (stream->write(const_cast<void*>(data), size, &written) != kResultOk || written != size) {
    return kResultFalse;
  }
  return kResultOk;
}
// As with write_all, a short read counts as failure, so callers never commit half a state.
tresult read_all(IBStream* stream, void* data, int32 size) {
  if (stream == nullptr) return kInvalidArgument;
  int32 read = 0;
  if (stream->read(data, size, &read) != kResultOk || read != size) return kResultFalse;
  return kResultOk;
}

// Starts at 1 so the creator owns the first reference. The counter is atomic so that addRef and
// release called from different threads cannot lose a count.
class RefCount {
 public:
  uint32 add() { return ++count_; }
  uint32 drop() { return --count_; }

 private:
  std::atomic<uint32> count_{1};
};

// Supplies addRef, release and the refs_ field. The object deletes itself when the count returned
// by drop reaches 0, and release returns that remaining count.
#define REFCOUNTED(Type)              \
  uint32 addRef() override {          \
    return refs_.add();               \
  }                                   \
  uint32 release() override {         \
    const uint32 left = refs_.drop(); \
    if (left == 0) delete this;       \
    return left;                      \
  }                                   \
  RefCount refs_;

// Adds a reference before handing the pointer out, so every successful queryInterface leaves the
// caller owning a reference it must release.
template <class I>
tresult give(I* iface, void** obj) {
  iface->addRef();
  *obj = iface;
  return kResultOk;
}

// ---- the editor view ----

class LoopClient final : public IEventHandler, public ITimerHandler {
 public:
  // Answers only for its two handler interfaces, casting so that each one gets its own base
  // pointer.
  tresult queryInterface(const TUID iid, void** obj) override {
    if (IEventHandler::iid.matches(iid)) return give(static_cast<IEventHandler*>(this), obj);
    if (ITimerHandler::iid.matches(iid)) return give(static_cast<ITimerHandler*>(this), obj);
    *obj = nullptr;
    return kNoInterface;
  }
  REFCOUNTED(LoopClient)
  void onFDIsSet(FileDescriptor fd) override {
    // Reading one byte per wake drains the pipe so the descriptor stops being readable. Only a
    // successful one-byte read counts in fd_calls, after a test writes to PROBE.write_fd.
    char byte;
    if (::read(fd, &byte, 1) == 1) ++PROBE.fd_calls;
  }
  void onTimer() override { ++PROBE.timer_calls; }
};

// A timer on the host context's run loop, counted apart from the editor's.
class ContextTimer final : public ITimerHandler {
 public:
  // FUnknown and ITimerHandler share the single base, so both get the same pointer.
  tresult queryInterface(const TUID iid, void** obj) override {
    if (FUnknown::iid.matches(iid) || ITimerHandler::iid.matches(iid)) return give(this, obj);
    *obj = nullptr;
    return kNoInterface;
  }
  REFCOUNTED(ContextTimer)
  void onTimer() override { ++PROBE.context_timer_calls; }
};

// The constructor and destructor keep PROBE.live_objects balanced, so a test can check that every
// View was released.
class View final : public IPlugView {
 public:
  View() { ++PROBE.live_objects; }
  ~View() {
    --PROBE.live_objects;
    // Drops the reference setFrame took on the frame.
    if (frame_ != nullptr) frame_->release();
  }
  tresult queryInterface(const TUID iid, void** obj) override {
    if (FUnknown::iid.matches(iid) || IPlugView::iid.matches(iid)) return give(this, obj);
    *obj = nullptr;
    return kNoInterface;
  }
  REFCOUNTED(View)
  tresult isPlatformTypeSupported(FIDString type) override {
    // Only the X11 embedded-window type is accepted; a null type is refused before strcmp.
    return type != nullptr && std::strcmp(type, kPlatformTypeX11EmbedWindowID) == 0 ? kResultTrue
                                                                                    : kResultFalse;
  }
  // Runs the isPlatformTypeSupported check again so that an unsupported type is refused before
  // anything is registered. Without a frame the view attaches but gets no run loop and no resize.
  tresult attached(void* parent, FIDString type) override {
    if (isPlatformTypeSupported(type) != kResultTrue) return kResultFalse;
    PROBE.attached_parent = reinterpret_cast<std::uintptr_t>(parent);
    if (frame_ != nullptr) {
      void* obj = nullptr;
      // The run loop comes from the frame. The read end of the pipe is registered with the loop
      // and the write end is published in PROBE for the test. The 5 ms timer is registered even
      // when pipe fails.
      if (frame_->queryInterface(IRunLoop::iid.bytes, &obj) == kResultOk) {
        loop_ = static_cast<IRunLoop*>(obj);
        client_ = new LoopClient();
        int fds[2];
        if (::pipe(fds) == 0) {
          read_fd_ = fds[0];
          PROBE.write_fd = fds[1];
          loop_->registerEventHandler(client_, read_fd_);
        }
        loop_->registerTimer(client_, 5);
      }
      // With editor_resizes set, the view asks its frame for 300 x 150 while it attaches, before
      // attached returns.
      if (PROBE.editor_resizes) {
        ViewRect wanted{0, 0, 300, 150};
        frame_->resizeView(this, &wanted);
      }
    }
    return kResultOk;
  }
  tresult removed() override {
    // Unregisters both handlers before releasing the loop, so the loop never calls a client that
    // is about to go.
    if (loop_ != nullptr) {
      loop_->unregisterEventHandler(client_);
      loop_->unregisterTimer(client_);
      loop_->release();
      loop_ = nullptr;
    }
    // Drops the construction reference of the client that attached created.
    if (client_ != nullptr) client_->release();
    client_ = nullptr;
    // Closes both pipe ends and resets them to -1, so a later attach can make a new pipe.
    if (read_fd_ >= 0) {
      ::close(read_fd_);
      ::close(PROBE.write_fd);
      read_fd_ = PROBE.write_fd = -1;
    }
    PROBE.attached_parent = 0;
    return kResultOk;
  }
  tresult onWheel(float) override { return kResultFalse; }
  tresult onKeyDown(char16, int16, int16) override { return kResultFalse; }
  tresult onKeyUp(char16, int16, int16) override { return kResultFalse; }
  tresult getSize(ViewRect* size) override {
    if (size == nullptr) return kInvalidArgument;
    *size = size_;
    return kResultOk;
  }
  // Stores the new size so the next getSize returns it, and records the size and the call count
  // for the test.
  tresult onSize(ViewRect* size) override {
    if (size == nullptr) return kInvalidArgument;
    size_ = *size;
    PROBE.last_on_size = *size;
    ++PROBE.on_size_calls;
    return kResultOk;
  }
  tresult onFocus(TBool) override { return kResultOk; }
  tresult setFrame(IPlugFrame* frame) override {
    // The new frame gets its reference before the old one is released, so passing the same frame
    // again cannot free it.
    if (frame != nullptr) frame->addRef();
    if (frame_ != nullptr) frame_->release();
    frame_ = frame;
    return kResultOk;
  }
  tresult canResize() override { return kResultTrue; }
  // Widens a rect that is too small and always returns kResultOk. For example, left 10, right 90,
  // top 0, bottom 40 becomes right 110 and bottom 50.
  tresult checkSizeConstraint(ViewRect* rect) override {
    if (rect == nullptr) return kInvalidArgument;
    // At least 100 x 50.
    if (rect->right - rect->left < 100) rect->right = rect->left + 100;
    if (rect->bottom - rect->top < 50) rect->bottom = rect->top + 50;
    return kResultOk;
  }

 private:
  IPlugFrame* frame_ = nullptr;
  IRunLoop* loop_ = nullptr;
  LoopClient* client_ = nullptr;
  int read_fd_ = -1;
  // The size getSize reports until onSize changes it.
  ViewRect size_{0, 0, 200, 100};
};

// ---- the controller side, shared by the separate controller and the single object ----

class ControllerPart : public IEditController, public IUnitInfo, public IMidiMapping {
 public:
  // Reads the component's state into a temporary and commits it only after a full read, so a short
  // stream leaves values_ unchanged. The counter rises even when the read fails.
  tresult setComponentState(IBStream* state) override {
    ++PROBE.set_component_states;
    Values read;
    if (read_all(state, read.v, sizeof read.v) != kResultOk) return kResultFalse;
    values_ = read;
    return kResultOk;
  }
  // Accepts only a stream that starts with the "CTRL" tag getState writes.
  tresult setState(IBStream* state) override {
    ++PROBE.controller_set_states;
    char tag[4];
    return read_all(state, tag, 4) == kResultOk && std::memcmp(tag, "CTRL", 4) == 0 ? kResultOk
                                                                                    : kResultFalse;
  }
  tresult getState(IBStream* state) override {
    if (PROBE.controller_state_fails) {
      write_all(state, "junk", 4);  // written and then refused: the host must drop it
      return kResultFalse;
    }
    return write_all(state, "CTRL", 4);
  }
  int32 getParameterCount() override { return kParamCount; }
  // Fills a zeroed ParameterInfo, so any field not set here is zero. Every parameter gets the
  // short title "short".
  tresult getParameterInfo(int32 index, ParameterInfo& info) override {
    if (index < 0 || index >= kParamCount) return kInvalidArgument;
    const ParamDef& param = kParams[index];
    info = ParameterInfo{};
    info.id = param.id;
    copy16(info.title, param.title);
    copy16(info.shortTitle, "short");
    info.stepCount = param.steps;
    info.defaultNormalizedValue = param.default_value;
    info.unitId = param.unit;
    info.flags = param.flags;
    return kResultOk;
  }
  tresult getParamStringByValue(ParamID id, ParamValue value, TChar* string) override {
    // Parameter 5 is refused even though param_index knows it.
    if (id == 5 || param_index(id) < 0) return kResultFalse;  // refuses: the host formats it
    char text[32];
    // Rounds half up to a percentage: 0.5 gives "50%", 0.255 gives 25.5 + 0.5, truncated to "26%",
    // and 1.3 gives "130%".
    std::snprintf(text, sizeof text, "%d%%", static_cast<int>(value * 100 + 0.5));
    copy16(string, text);
    return kResultOk;
  }
  tresult getParamValueByString(ParamID id, TChar* string, ParamValue& value) override {
    if (param_index(id) < 0 || string == nullptr) return kResultFalse;
    char text[32] = {};
    // Narrows each UTF-16 unit by plain truncation and keeps at most 31 of them. The buffer is
    // zero-filled, so the copy is always terminated.
    for (int i = 0; i < 31 && string[i] != 0; ++i) text[i] = static_cast<char>(string[i]);
    if (std::strcmp(text, "loud") == 0) {
      value = 1.3;  // out of range on purpose
      return kResultOk;
    }
    char* end = nullptr;
    // strtod stops at the first character it cannot parse, so "50%" gives 50 and then 0.5. Text
    // with no leading number leaves end at text and is refused.
    const double number = std::strtod(text, &end);
    if (end == text) return kResultFalse;
    value = number / 100.0;
    return kResultOk;
  }
  // Plain and normalized values are the same for every parameter, so no conversion happens in
  // either direction.
  ParamValue normalizedParamToPlain(ParamID, ParamValue value) override { return value; }
  ParamValue plainParamToNormalized(ParamID, ParamValue value) override { return value; }
  ParamValue getParamNormalized(ParamID id) override {
    // A plug-in whose every answer raises another gesture, as a busy editor thread
    // would while the host reads.
    if (PROBE.echo_begin_edits > 0 && PROBE.handler != nullptr) {
      // Decrementing before calling beginEdit means a re-entrant read from inside the handler sees
      // one fewer gesture left; each read raises at most one.
      --PROBE.echo_begin_edits;
      PROBE.handler->beginEdit(id);
    }
    const int i = param_index(id);
    // Unknown ids read as 0.0 instead of failing.
    return i < 0 ? 0.0 : values_.v[i];
  }
  tresult setParamNormalized(ParamID id, ParamValue value) override {
    const int i = param_index(id);
    if (i < 0) return kInvalidArgument;
    values_.v[i] = value;
    return kResultOk;
  }
  tresult setComponentHandler(IComponentHandler* handler) override {
    // The handler lives in PROBE, not in the object, so every controller in the process shares one
    // handler. The new one gets its reference before the old one is released.
    if (handler != nullptr) handler->addRef();
    if (PROBE.handler != nullptr) PROBE.handler->release();
    PROBE.handler = handler;
    return kResultOk;
  }
  IPlugView* createView(FIDString name) override {
    // Only the kEditor name gives a view. The caller receives the View's initial reference and
    // frees the view by releasing it.
    if (name == nullptr || std::strcmp(name, kEditor) != 0) return nullptr;
    return new View();
  }

  // IUnitInfo: units 1 "Main" and 2 "Extra" below the root.
  int32 getUnitCount() override { return 3; }
  // Index and unit id are the same number: unit 0 has no parent, and units 1 and 2 hang below the
  // root.
  tresult getUnitInfo(int32 index, UnitInfo& info) override {
    static const char* const kNames[] = {"Root", "Main", "Extra"};
    if (index < 0 || index > 2) return kInvalidArgument;
    info = UnitInfo{index, index == 0 ? kNoParentUnitId : kRootUnitId, {}, kNoProgramListId};
    copy16(info.name, kNames[index]);
    return kResultOk;
  }
  // There are no program lists, so every program query below refuses.
  int32 getProgramListCount() override { return 0; }
  tresult getProgramListInfo(int32, ProgramListInfo&) override { return kResultFalse; }
  tresult getProgramName(ProgramListID, int32, TChar*) override { return kResultFalse; }
  tresult getProgramInfo(ProgramListID, int32, CString, TChar*) override { return kResultFalse; }
  tresult hasProgramPitchNames(ProgramListID, int32) override { return kResultFalse; }
  tresult getProgramPitchName(ProgramListID, int32, int16, TChar*) override { return kResultFalse; }
  UnitID getSelectedUnit() override { return 0; }
  tresult selectUnit(UnitID) override { return kResultOk; }
  tresult getUnitByBus(MediaType, BusDirection, int32, int32, UnitID&) override {
    return kResultFalse;
  }
  tresult setUnitProgramData(int32, int32, IBStream*) override { return kResultFalse; }

  // IMidiMapping: channel 0 volume drives the gain.
  tresult getMidiControllerAssignment(int32 bus, int16 channel, CtrlNumber number,
                                      ParamID& id) override {
    // Only bus 0, channel 0, controller 7 is mapped, and it goes to parameter 1.
    if (bus != 0 || channel != 0 || number != 7) return kResultFalse;
    id = 1;
    return kResultOk;
  }

 protected:
  // Leaves obj untouched on a miss and returns kNoInterface, so a caller can try another helper
  // before clearing obj itself. IPluginBase resolves through the IEditController base.
  tresult query_controller(const TUID iid, void** obj) {
    if (IEditController::iid.matches(iid) || IPluginBase::iid.matches(iid)) {
      return give(static_cast<IEditController*>(this), obj);
    }
    if (IUnitInfo::iid.matches(iid)) return give(static_cast<IUnitInfo*>(this), obj);
    if (IMidiMapping::iid.matches(iid)) return give(static_cast<IMidiMapping*>(this), obj);
    return kNoInterface;
  }

  // The controller's copy of the values. It is separate from the component's and is filled by
  // setComponentState and setParamNormalized.
  Values values_;
};

// ---- the component side ----

class ComponentPart : public IComponent, public IAudioProcessor {
 public:
  tresult setIoMode(IoMode) override { return kResultOk; }
  int32 getBusCount(MediaType type, BusDirection dir) override {
    // Audio has two inputs (main and side chain) and one output; every other media type has one
    // input and no output.
    if (type == kAudio) return dir == kInput ? 2 : 1;  // main and side chain in, main out
    return dir == kInput ? 1 : 0;                      // one event input
  }
  tresult getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo& bus) override {
    // Indexes are checked against getBusCount, so both media types refuse indexes they do not
    // have.
    if (index < 0 || index >= getBusCount(type, dir)) return kInvalidArgument;
    bus = BusInfo{};
    bus.mediaType = type;
    bus.direction = dir;
    // Event buses report 16 channels, audio buses 2. Bus 0 is main and every other index is aux.
    bus.channelCount = type == kAudio ? 2 : 16;
    bus.busType = index == 0 ? kMain : kAux;
    copy16(bus.name, index == 0 ? "Main" : "Side");
    return kResultOk;
  }
  tresult getRoutingInfo(RoutingInfo&, RoutingInfo&) override { return kNotImplemented; }
  tresult activateBus(MediaType type, BusDirection dir, int32 index, TBool state) override {
    if (state != 0 && PROBE.activated_count < 8) {
      // Records only activations, up to the first 8. Type, direction and index are packed into
      // separate bit fields; index and direction fit in four bits each.
      PROBE.activated[PROBE.activated_count++] = type << 8 | dir << 4 | index;
    }
    return kResultOk;
  }
  tresult setActive(TBool state) override {
    PROBE.active = state;
    return kResultOk;
  }
  tresult setState(IBStream* state) override {
    // With reject_state set, the stream is refused before anything is read.
    if (PROBE.reject_state) return kResultFalse;
    Values read;
    if (read_all(state, read.v, sizeof read.v) != kResultOk) return kResultFalse;
    component_values_ = read;
    return kResultOk;
  }
  tresult getState(IBStream* state) override {
    // Any huge_state above 0 replaces the normal state with that many zero bytes.
    if (PROBE.huge_state > 0) return write_huge_state(state);
    return write_all(state, component_values_.v, sizeof component_values_.v);
  }
  static tresult write_huge_state(IBStream* state) {
    static char zeros[1 << 16];
    // Writes 64 KiB chunks: a huge_state of 100000 gives 65536 and then 34464. huge_state_accepted
    // adds whatever each write reports, counting a negative count as 0.
    for (std::uint64_t left = PROBE.huge_state; left > 0;) {
      const auto size = static_cast<int32>(std::min<std::uint64_t>(left, sizeof zeros));
      int32 written = 0;
      const bool refused = state->write(zeros, size, &written) != kResultOk || written != size;
      PROBE.huge_state_accepted += static_cast<std::uint64_t>(std::max(written, 0));
      // With huge_state_ignores_refusals set, the loop writes every remaining chunk even after the
      // stream refuses one.
      if (refused && !PROBE.huge_state_ignores_refusals) return kResultFalse;
      left -= static_cast<std::uint64_t>(size);
    }
    return kResultOk;
  }

  tresult setBusArrangements(SpeakerArrangement* inputs, int32 ins, SpeakerArrangement* outputs,
                             int32 outs) override {
    // The full counts are recorded, but at most four arrangements per direction are copied.
    PROBE.input_count = ins;
    PROBE.output_count = outs;
    for (int32 i = 0; i < ins && i < 4; ++i) PROBE.inputs[i] = inputs[i];
    for (int32 i = 0; i < outs && i < 4; ++i) PROBE.outputs[i] = outputs[i];
    return kResultOk;
  }
  tresult getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement& arr) override {
    if (index < 0 || index >= getBusCount(kAudio, dir)) return kInvalidArgument;
    // Every valid audio bus reports stereo, whatever setBusArrangements was given.
    arr = SpeakerArr::kStereo;
    return kResultOk;
  }
  tresult canProcessSampleSize(int32 size) override {
    return size == kSample32 ? kResultTrue : kResultFalse;
  }
  uint32 getLatencySamples() override {
    // The samples per millisecond are truncated before multiplying. At 48000 Hz with
    // latency_per_ms 1 the latency is 48; at 44100 Hz it is 44. rate_ stays 44100 until
    // setupProcessing runs.
    return static_cast<uint32>(rate_ / 1000.0) * static_cast<uint32>(PROBE.latency_per_ms);
  }
  tresult setupProcessing(ProcessSetup& setup) override {
    PROBE.sample_rate = setup.sampleRate;
    PROBE.max_frames = setup.maxSamplesPerBlock;
    rate_ = setup.sampleRate;
    return kResultOk;
  }
  tresult setProcessing(TBool) override { return kResultOk; }
  tresult process(ProcessData& data) override {
    // Apply incoming parameter values to what the state saves.
    PROBE.block_params = 0;
    if (IParameterChanges* changes = data.inputParameterChanges) {
      PROBE.block_params = changes->getParameterCount();
      for (int32 i = 0; i < changes->getParameterCount(); ++i) {
        IParamValueQueue* queue = changes->getParameterData(i);
        int32 offset;
        ParamValue value;
        // The id, offset and value of the first point are recorded for up to 300 queues.
        if (queue != nullptr && i < 300 && queue->getPoint(0, offset, value) == kResultOk) {
          PROBE.block_param_ids[i] = queue->getParameterId();
          PROBE.block_first_offsets[i] = offset;
          PROBE.block_first_values[i] = value;
        }
        // Only each queue's last point is saved, so the state holds the value at the end of the
        // block. Ids that param_index does not know are recorded but never saved.
        const int index = queue ? param_index(queue->getParameterId()) : -1;
        if (index >= 0 && queue->getPoint(queue->getPointCount() - 1, offset, value) == kResultOk) {
          component_values_.v[index] = value;
        }
      }
    }
    return kResultOk;
  }
  uint32 getTailSamples() override { return kNoTail; }

 protected:
  // Same contract as query_controller: a miss leaves obj for the caller to clear.
  tresult query_component(const TUID iid, void** obj) {
    if (IComponent::iid.matches(iid) || IPluginBase::iid.matches(iid)) {
      return give(static_cast<IComponent*>(this), obj);
    }
    if (IAudioProcessor::iid.matches(iid)) return give(static_cast<IAudioProcessor*>(this), obj);
    return kNoInterface;
  }

  // The component's copy of the values, written by getState and replaced by setState and process.
  Values component_values_;
  double rate_ = 44100.0;
};

// A connection point that counts what it is told.
class Connectable : public IConnectionPoint {
 public:
  // Keeps a reference to the peer until disconnect releases it.
  tresult connect(IConnectionPoint* other) override {
    if (other == nullptr) return kInvalidArgument;
    ++PROBE.connects;
    other->addRef();
    peer_ = other;
    return kResultOk;
  }
  tresult disconnect(IConnectionPoint* other) override {
    // Only the peer that connect stored can be disconnected.
    if (other == nullptr || other != peer_) return kInvalidArgument;
    ++PROBE.disconnects;
    peer_->release();
    peer_ = nullptr;
    return kResultOk;
  }
  tresult notify(IMessage* message) override {
    if (message == nullptr) return kInvalidArgument;
    // Counts each message; its content is not read.
    ++PROBE.messages;
    return kResultOk;
  }

 protected:
  IConnectionPoint* peer_ = nullptr;
};

class Component final : public ComponentPart, public Connectable {
 public:
  Component() { ++PROBE.live_objects; }
  ~Component() { --PROBE.live_objects; }
  tresult queryInterface(const TUID iid, void** obj) override {
    // FUnknown resolves through the IComponent base, the same pointer query_component returns for
    // IComponent.
    if (FUnknown::iid.matches(iid)) return give(static_cast<IComponent*>(this), obj);
    if (query_component(iid, obj) == kResultOk) return kResultOk;
    if (kConnects && IConnectionPoint::iid.matches(iid))
      return give(static_cast<IConnectionPoint*>(this), obj);
    *obj = nullptr;
    return kNoInterface;
  }
  REFCOUNTED(Component)
  tresult initialize(FUnknown* context) override {
    ++PROBE.component_initializes;
    PROBE.host_context = context;
    void* obj = nullptr;
    // A failed initialize is never terminated: only a working component registers.
    if (kVariant != kFailing && context != nullptr &&
        context->queryInterface(IRunLoop::iid.bytes, &obj) == kResultOk) {
      ++PROBE.context_run_loops;
      loop_ = static_cast<IRunLoop*>(obj);
      timer_ = new ContextTimer();
      loop_->registerTimer(timer_, 1);
    }
    // OrvaneFailing still counts the call and records the context before failing.
    return kVariant == kFailing ? kResultFalse : kResultOk;
  }
  tresult terminate() override {
    ++PROBE.component_terminates;
    // The timer is unregistered before the loop is released, and loop_ and timer_ are cleared so a
    // second terminate does nothing.
    if (loop_ != nullptr) {
      loop_->unregisterTimer(timer_);
      loop_->release();
      timer_->release();
      loop_ = nullptr;
      timer_ = nullptr;
    }
    return kResultOk;
  }
  tresult getControllerClassId(TUID id) override {
    std::memcpy(id, kControllerId.bytes, 16);
    return kResultOk;
  }
  tresult connect(IConnectionPoint* other) override {
    const tresult result = Connectable::connect(other);
    // Say hello through a host-made message, as real plug-ins do on connect.
    IHostApplication* host = nullptr;
    // A message is sent only after a successful connect, and only when initialize has stored a
    // context that answers IHostApplication.
    if (result == kResultOk && PROBE.host_context != nullptr &&
        PROBE.host_context->queryInterface(IHostApplication::iid.bytes,
                                           reinterpret_cast<void**>(&host)) == kResultOk) {
      void* obj = nullptr;
      Uid message_id = IMessage::iid;
      // The IMessage iid serves as both class id and interface id. The message is released after
      // notify, and the host after use.
      if (host->createInstance(message_id.bytes, message_id.bytes, &obj) == kResultOk) {
        auto* message = static_cast<IMessage*>(obj);
        message->setMessageID("hello");
        message->getAttributes()->setInt("answer", 42);
        other->notify(message);
        message->release();
      }
      host->release();
    }
    return result;
  }

 private:
  IRunLoop* loop_ = nullptr;
  ContextTimer* timer_ = nullptr;
};

class Controller final : public ControllerPart, public Connectable {
 public:
  Controller() { ++PROBE.live_objects; }
  ~Controller() {
    --PROBE.live_objects;
    // Releases the handler that setComponentHandler stored in PROBE and clears it, so no later
    // object sees a freed handler.
    if (PROBE.handler != nullptr) {
      PROBE.handler->release();
      PROBE.handler = nullptr;
    }
  }
  tresult queryInterface(const TUID iid, void** obj) override {
    if (FUnknown::iid.matches(iid)) return give(static_cast<IEditController*>(this), obj);
    if (query_controller(iid, obj) == kResultOk) return kResultOk;
    if (kConnects && IConnectionPoint::iid.matches(iid))
      return give(static_cast<IConnectionPoint*>(this), obj);
    *obj = nullptr;
    return kNoInterface;
  }
  REFCOUNTED(Controller)
  tresult initialize(FUnknown*) override {
    ++PROBE.controller_initializes;
    return kResultOk;
  }
  tresult terminate() override {
    ++PROBE.controller_terminates;
    // Passing nullptr releases the stored handler through the same path as replacing it.
    setComponentHandler(nullptr);
    return kResultOk;
  }
};

// Component and controller in one object.
class Single final : public ComponentPart, public ControllerPart {
 public:
  Single() { ++PROBE.live_objects; }
  ~Single() {
    --PROBE.live_objects;
    if (PROBE.handler != nullptr) {
      PROBE.handler->release();
      PROBE.handler = nullptr;
    }
  }
  tresult queryInterface(const TUID iid, void** obj) override {
    // Single's identity is its IComponent base.
    if (FUnknown::iid.matches(iid)) return give(static_cast<IComponent*>(this), obj);
    // Both sides answer IPluginBase; the component's is the object's.
    if (query_component(iid, obj) == kResultOk) return kResultOk;
    // Tried only after the component side misses, so the controller side can add IEditController,
    // IUnitInfo and IMidiMapping.
    if (query_controller(iid, obj) == kResultOk) return kResultOk;
    *obj = nullptr;
    return kNoInterface;
  }
  REFCOUNTED(Single)
  tresult initialize(FUnknown* context) override {
    ++PROBE.component_initializes;
    PROBE.host_context = context;
    return kResultOk;
  }
  tresult terminate() override {
    ++PROBE.component_terminates;
    return kResultOk;
  }
  // Refusing here tells the host there is no separate controller class to create.
  tresult getControllerClassId(TUID) override { return kResultFalse; }
  // The single object keeps the controller's values as its state.
  tresult getState(IBStream* state) override { return ComponentPart::getState(state); }
  // Both bases declare setState, and this override sends it to the component side, so the
  // controller's "CTRL" tag is never used here.
  tresult setState(IBStream* state) override { return ComponentPart::setState(state); }
};

// ---- the factory ----

class Factory final : public IPluginFactory3 {
 public:
  tresult queryInterface(const TUID iid, void** obj) override {
    // OrvaneBasic answers only FUnknown and IPluginFactory, so a host must fall back to
    // getClassInfo.
    const bool rich = kVariant != kBasic;
    if (FUnknown::iid.matches(iid) || IPluginFactory::iid.matches(iid) ||
        (rich && (IPluginFactory2::iid.matches(iid) || IPluginFactory3::iid.matches(iid)))) {
      return give(this, obj);
    }
    *obj = nullptr;
    return kNoInterface;
  }
  // The factory is a static object. Its count stays at 1 and it is never deleted.
  uint32 addRef() override { return 1; }
  uint32 release() override { return 1; }
  tresult getFactoryInfo(PFactoryInfo* info) override {
    *info = PFactoryInfo{};
    std::strcpy(info->vendor, "Orvane Tests");
    info->flags = PFactoryInfo::kUnicode;
    return kResultOk;
  }
  int32 countClasses() override {
    // A claimed_classes above 0 lets a test make the factory report more classes than it has.
    if (PROBE.claimed_classes > 0) return PROBE.claimed_classes;
    return real_classes();
  }
  tresult getClassInfo(int32 index, PClassInfo* info) override {
    if (index < 0 || index >= countClasses()) return kInvalidArgument;
    ++PROBE.class_infos_read;
    // Every index past the real classes describes the component again. class_infos_read counts
    // each call that passes the range check.
    if (index >= real_classes()) index = 0;
    *info = PClassInfo{};
    // Class 0 is the component and class 1 the controller. Note that OrvaneBasic reports
    // kComponentId here but creates only registered_id.
    std::memcpy(info->cid, (index == 0 ? kComponentId : kControllerId).bytes, 16);
    info->cardinality = PClassInfo::kManyInstances;
    std::strcpy(info->category, index == 0 ? kVstAudioEffectClass : kVstComponentControllerClass);
    std::snprintf(info->name, sizeof info->name, "%s", name(index));
    return kResultOk;
  }
  tresult createInstance(FIDString cid, FIDString iid, void** obj) override {
    *obj = nullptr;
    FUnknown* made = nullptr;
    if (registered_id().matches(cid)) {
      if (kVariant == kSingle) {
        made = static_cast<IComponent*>(new Single());
      } else {
        made = static_cast<IComponent*>(new Component());
      }
    } else if (kVariant != kSingle && kControllerId.matches(cid)) {
      made = static_cast<IEditController*>(new Controller());
    } else {
      return kInvalidArgument;
    }
    // The factory drops its construction reference after the query. On success the caller holds
    // the only reference; on failure the object deletes itself.
    const tresult result = made->queryInterface(iid, obj);
    made->release();
    return result;
  }
  tresult getClassInfo2(int32 index, PClassInfo2* info) override {
    PClassInfo base{};
    // Built on getClassInfo, so these calls also go through class_infos_read and the
    // claimed_classes range.
    if (getClassInfo(index, &base) != kResultOk) return kInvalidArgument;
    *info = PClassInfo2{};
    std::memcpy(info->cid, base.cid, 16);
    std::memcpy(info->category, base.category, sizeof base.category);
    std::memcpy(info->name, base.name, sizeof base.name);
    // The single object calls itself an instrument; every other variant calls itself an effect.
    std::strcpy(info->subCategories, kVariant == kSingle ? "Instrument|Synth" : "Fx");
    std::strcpy(info->version, "2.0.0");
    return kResultOk;
  }
  tresult getClassInfoUnicode(int32 index, PClassInfoW* info) override {
    PClassInfo2 two{};
    if (getClassInfo2(index, &two) != kResultOk) return kInvalidArgument;
    *info = PClassInfoW{};
    std::memcpy(info->cid, two.cid, 16);
    std::memcpy(info->category, two.category, sizeof two.category);
    // The name is widened and cut to at most 63 characters.
    copy16(info->name, two.name, 64);
    std::memcpy(info->subCategories, two.subCategories, sizeof two.subCategories);
    copy16(info->version, "2.0.0 wide", 64);
    copy16(info->sdkVersion, "VST 3.7", 64);
    return kResultOk;
  }
  tresult setHostContext(FUnknown*) override { return kResultOk; }

 private:
  // OrvaneSingle and OrvaneBasic have only the component class; the others also have the
  // controller.
  static int32 real_classes() { return kVariant == kSingle || kVariant == kBasic ? 1 : 2; }
  static const char* name(int32 index) {
    // Index 1 is always the controller, whatever the variant.
    if (index == 1) return "Orvane Test Controller";
    switch (kVariant) {
      case kSplit:
        return "Orvane Split";
      case kLoose:
        return "Orvane Loose";
      case kSingle:
        return "Orvane Single";
      case kBasic:
        return "Orvane Basic";
      default:
        return "Orvane Failing";
    }
  }
};

// Static lifetime, so the pointer GetPluginFactory returns stays valid while the module is loaded.
Factory FACTORY;

}  // namespace

#if TEST_VARIANT != 4
// Not compiled for OrvaneBasic, whose bundle has no ModuleEntry. Every call is counted.
EXPORT bool ModuleEntry(void*) {
  ++PROBE.module_entries;
  return true;
}
#endif

EXPORT bool ModuleExit() {
  ++PROBE.module_exits;
  return true;
}

// Returns the static factory without adding a reference, since its count never changes.
EXPORT IPluginFactory* GetPluginFactory() {
  return &FACTORY;
}

// The test's only way to read and set the shared probe.
EXPORT Probe* orvane_vst3_probe() {
  return &PROBE;
}
