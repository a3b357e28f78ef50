#pragma once
// Loading VST2 plug-ins: finding the executable of a bundle, one live `AEffect` as a
// shared `Instance`, deferred destruction of instances still held elsewhere, and the
// descriptor of an instance.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "formats/vst2/abi.h"
#include "formats/vst2/host.h"
#include "wire/descriptor.h"
#include "wire/error.h"

namespace orvane::vst2 {

namespace library {
/// The executable of the bundle or file at `path`. Any thread.
[[nodiscard]] Result<std::string> binary(std::string_view path);
}  // namespace library

/// One live plug-in with its host state. Always held through `std::shared_ptr`; the
/// last release shuts the plug-in down on the releasing thread.
class Instance {
 public:
  /// Loads the plug-in at `path` (a member of a shell when `shell`) and opens it.
  /// Serialised with every other creation and destruction. Main thread.
  [[nodiscard]] static Result<std::shared_ptr<Instance>> create(std::string_view path, bool shell,
                                                                std::int32_t shell_id);

  /// The descriptor of an instance. Main thread.
  [[nodiscard]] static PluginInfo info(
      const Instance& instance, std::string_view path,
      std::optional<std::pair<std::uint32_t, std::uint32_t>> shell_ids,
      std::optional<std::string_view> name_hint);

  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  /// Calls the plug-in's dispatcher. The thread is the caller's business.
  abi::VstIntPtr dispatch(abi::VstInt32 opcode, abi::VstInt32 index = 0, abi::VstIntPtr value = 0,
                          void* ptr = nullptr, float opt = 0.0f) const {
    return dispatcher_(effect_, opcode, index, value, ptr, opt);
  }
  void set_parameter(abi::VstInt32 index, float value) const {
    set_parameter_(effect_, index, value);
  }
  [[nodiscard]] float get_parameter(abi::VstInt32 index) const {
    return get_parameter_(effect_, index);
  }
  /// A string the plug-in writes for `opcode`, read from a zero-filled buffer.
  [[nodiscard]] std::string dispatch_string(abi::VstInt32 opcode, abi::VstInt32 index = 0) const;

  [[nodiscard]] abi::AEffect* effect() const { return effect_; }
  [[nodiscard]] HostState& state() const { return *state_; }
  [[nodiscard]] abi::AEffectGetParameterProc get_parameter_fn() const { return get_parameter_; }

  /// Set once processing was set up (`effMainsChanged` 1 and `effStartProcess` sent):
  /// the destructor then stops the plug-in first.
  std::atomic<bool> resumed{false};

 private:
  Instance(abi::AEffect* effect, std::unique_ptr<HostState> state);

  abi::AEffectDispatcherProc dispatcher_;
  abi::AEffectSetParameterProc set_parameter_;
  abi::AEffectGetParameterProc get_parameter_;
  std::unique_ptr<HostState> state_;
  abi::AEffect* effect_;
};

/// Keeps an instance whose adapter is gone until nothing else holds it. Main thread.
void bury(std::shared_ptr<Instance> instance);

/// Destroys the buried instances that nothing else holds any more. Main thread.
void reap();

/// Number of buried instances (for tests). Any thread.
[[nodiscard]] std::size_t graveyard_size();

}  // namespace orvane::vst2
