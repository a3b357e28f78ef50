#include "formats/vst3/instance.h"

#include <algorithm>

#include "formats/vst3/module.h"
#include "formats/vst3/process.h"
#include "realtime/mpmc_queue.h"

namespace orvane::vst3 {
namespace {

constexpr std::size_t kGraveyardCapacity = 256;

// Instance references a processor let go of, waiting for the main thread. Created
// with its full capacity at first use by either side.
MpmcQueue<std::shared_ptr<Instance>>& graveyard() {
  static MpmcQueue<std::shared_ptr<Instance>> GRAVEYARD(kGraveyardCapacity);
  return GRAVEYARD;
}

// How many note-expression indexes are looked at per channel.
constexpr int32 kMaxNoteExpressions = 64;

}  // namespace

Instance::Instance() : latest_(std::make_unique<MidiTables>()) {}

Instance::~Instance() {
  if (active.exchange(false) && component) component->setActive(false);
  if (component_point && controller_point) {
    component_point->disconnect(controller_point.get());
    controller_point->disconnect(component_point.get());
  }
  if (controller) controller->setComponentHandler(nullptr);
  if (separate_controller && controller) controller->terminate();
  if (component) component->terminate();
  // The connection points go before the objects they belong to: some plug-ins warn
  // when an object dies while its point is still held.
  component_point.reset();
  controller_point.reset();
  processor.reset();
  component.reset();
  controller.reset();
  shared.reset();
  handler.reset();
  // Last: this may release the factory and leave the module.
  module.reset();
}

void Instance::publish_midi_tables() {
  midi_tables.publish(std::make_unique<MidiTables>(*latest_));
}

void Instance::refresh_midi_map() {
  Ref<IMidiMapping> mapping = query<IMidiMapping>(controller.get());
  for (int channel = 0; channel < 16; ++channel) {
    for (int number = 0; number < MidiTables::kControllers; ++number) {
      std::optional<ParamID>& entry =
          latest_->map[static_cast<std::size_t>(channel * MidiTables::kControllers + number)];
      entry.reset();
      ParamID id = 0;
      if (mapping &&
          mapping->getMidiControllerAssignment(0, static_cast<int16>(channel),
                                               static_cast<CtrlNumber>(number), id) == kResultOk) {
        entry = id;
      }
    }
  }
  publish_midi_tables();
}

void Instance::refresh_note_expressions() {
  std::uint8_t set = 0;
  if (Ref<INoteExpressionController> expressions =
          query<INoteExpressionController>(controller.get())) {
    for (int16 channel = 0; channel < 2; ++channel) {
      const int32 count =
          std::min(expressions->getNoteExpressionCount(0, channel), kMaxNoteExpressions);
      for (int32 index = 0; index < count; ++index) {
        NoteExpressionTypeInfo info{};
        if (expressions->getNoteExpressionInfo(0, channel, index, info) != kResultOk) continue;
        if (info.typeId == kTuningTypeID) set |= MidiTables::kTuning;
        if (info.typeId == kBrightnessTypeID) set |= MidiTables::kBrightness;
      }
    }
  }
  latest_->note_expressions = set;
  publish_midi_tables();
}

void retire(std::shared_ptr<Instance> instance) noexcept {
  // A full queue leaves `instance` with us: it is then dropped here, on this thread.
  (void)graveyard().try_push(std::move(instance));
}

void bury() {
  for (std::shared_ptr<Instance> instance; graveyard().try_pop(instance);) instance.reset();
}

}  // namespace orvane::vst3
