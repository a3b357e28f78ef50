#pragma once
// Inside the Audio Unit services: what a component handle and a unit handle point to,
// shared by the registry, the unit calls and the listeners.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/audio_toolbox.h"
#include "platform/bundle.h"

// The published handle types name these structures; they live in the global namespace.

/// One registered component. Never freed: handles stay valid for the life of the
/// process, also across a rescan of the component folders.
struct OpaqueAudioComponent {
  AudioComponentDescription description{};
  std::optional<std::string> name;
  UInt32 version = 0;
  std::string bundle;                                // empty for a component registered in-process
  std::string factory_function;                      // the exported name, for bundle components
  std::mutex load_mutex;                             // guards `library` and `factory` while loading
  std::optional<orvane::platform::Library> library;  // loaded at the first instance
  AudioComponentFactoryFunction factory = nullptr;
};

/// One unit. The methods are looked up once, when the unit is made, so calls on the
/// audio thread cost one indirect call.
struct ComponentInstanceRecord {
  static constexpr std::uint32_t kAlive = 0x41556E74;  // 'AUnt'

  std::atomic<std::uint32_t> magic{kAlive};
  OpaqueAudioComponent* component = nullptr;
  AudioComponentPlugInInterface* plugin = nullptr;
  // Selectors 0x0001..0x0015, then 0x0101..0x0107.
  std::array<AudioComponentMethod, 0x16 + 7> methods{};
};

namespace orvane::platform::au {

/// The cached method of `selector`, null when the unit has none or the selector is
/// not one we cache. Any thread.
[[nodiscard]] AudioComponentMethod cached_method(const ComponentInstanceRecord& record,
                                                 SInt16 selector);
/// Fills the cache of `record` from its plug-in's Lookup.
void cache_methods(ComponentInstanceRecord& record);

/// Drops every listener registration on `unit`, which is being disposed, and waits
/// until no listener call reads the unit any more. The dropped registrations live as
/// long as the result: the unit may still call its property listeners while it closes.
/// Main thread.
[[nodiscard]] std::shared_ptr<void> forget_unit_listeners(AudioUnit unit);

/// Loads the component's executable and finds its factory, once. Null when either
/// cannot be found. Any thread.
[[nodiscard]] AudioComponentFactoryFunction component_factory(OpaqueAudioComponent& component);

}  // namespace orvane::platform::au
