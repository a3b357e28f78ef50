// The component registry: built at first use from the `.component` bundles of the
// component folders, each Info.plist `AudioComponents` entry with a `factoryFunction`
// registering one component; plus components registered in-process.
#include "platform/audio_components.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/au_detail.h"
#include "platform/bundle.h"
#include "platform/cf_values.h"
#include "platform/plist.h"

namespace orvane::platform::au {
namespace {

// Bundle components come first, in folder and then name order; in-process components follow, kept
// in the order they were registered.
struct Registry {
  bool built = false;
  std::vector<OpaqueAudioComponent*> components;  // registration order
  // Components a rescan no longer finds: kept, since their handles stay valid.
  std::vector<OpaqueAudioComponent*> retired;
};

// Guards every read and change of the registry, including the first build that any lookup may
// trigger.
std::mutex REGISTRY_MUTEX;
// Allocated once and never deleted, so component handles and the lists stay valid while the
// process exits.
Registry& registry() {
  static auto* const REGISTRY = new Registry;
  return *REGISTRY;
}

// A code as the registry reads it: text of at most 4 bytes, or an integer's low 32 bits.
std::optional<std::uint32_t> code_of(const plist::Value* value) {
  // Text goes through four_char_code, so text longer than 4 bytes gives no code and read_bundle
  // skips the entry. An integer keeps its low 32 bits: -1 becomes 0xFFFFFFFF.
  if (value == nullptr) return std::nullopt;
  if (const auto* text = value->string()) return four_char_code(*text);
  if (const auto* integer = value->integer()) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(integer->value));
  }
  return std::nullopt;
}

// The extension rule of component bundles: the text after the last ".", where a name
// whose only "." leads has none.
bool is_component_name(std::string_view name) {
  // "Reverb.component" and "a.b.component" pass. ".component" fails because its only dot leads.
  // "." and ".." from readdir fail because nothing after their last dot reads "component".
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "component";
}

// A folder that cannot be opened lists nothing; the "." and ".." entries stay in the list for the
// caller to reject.
std::vector<std::string> listed_names(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  // A fixed order, so which of two bundles declaring one code comes first is stable.
  std::ranges::sort(names);
  return names;
}

// The components one bundle declares; a bundle that cannot be read declares none.
void read_bundle(const std::string& bundle, std::vector<OpaqueAudioComponent*>& out) {
  // An entry counts only when it is a dictionary with a non-empty factoryFunction string and all
  // three codes. Each kept entry gets a new component that shares the bundle path.
  auto document = read_info_plist(bundle);
  if (!document) return;
  const plist::Value* entries = document->root.find("AudioComponents");
  if (entries == nullptr || entries->array() == nullptr) return;
  for (const plist::Value& entry : *entries->array()) {
    if (entry.dictionary() == nullptr) continue;
    const plist::Value* factory = entry.find("factoryFunction");
    const auto type = code_of(entry.find("type"));
    const auto subtype = code_of(entry.find("subtype"));
    const auto manufacturer = code_of(entry.find("manufacturer"));
    if (factory == nullptr || factory->string() == nullptr || factory->string()->empty() || !type ||
        !subtype || !manufacturer) {
      continue;
    }
    auto* component = new OpaqueAudioComponent;
    // Flags and flags mask start at zero; only sandboxSafe and componentFlags below can set bits,
    // and both OR into the flags.
    component->description = {*type, *subtype, *manufacturer, 0, 0};
    if (const plist::Value* name = entry.find("name"); name && name->string()) {
      component->name = *name->string();
    }
    if (const plist::Value* version = entry.find("version"); version && version->integer()) {
      // The plist integer is cut to 32 bits, like the codes.
      component->version = static_cast<UInt32>(version->integer()->value);
    }
    if (const plist::Value* safe = entry.find("sandboxSafe");
        safe && safe->boolean() && *safe->boolean()) {
      component->description.componentFlags |= kAudioComponentFlag_SandboxSafe;
    }
    if (const plist::Value* flags = entry.find("componentFlags"); flags && flags->integer()) {
      component->description.componentFlags |= static_cast<UInt32>(flags->integer()->value);
    }
    component->bundle = bundle;
    component->factory_function = *factory->string();
    out.push_back(component);
  }
}

// Caller holds REGISTRY_MUTEX.
void build(Registry& registry) {
  // Every bundle component of the previous scan moves to retired, even when its bundle is
  // unchanged. A rescan therefore makes new handles for all bundles. Old handles stay readable but
  // are no longer found.
  std::vector<OpaqueAudioComponent*> in_process;
  for (OpaqueAudioComponent* component : registry.components) {
    (component->bundle.empty() ? in_process : registry.retired).push_back(component);
  }
  registry.components.clear();
  for (const std::string& folder : component_folders()) {
    if (folder.empty()) continue;
    for (const std::string& name : listed_names(folder)) {
      if (!is_component_name(name)) continue;
      const std::string bundle = folder + "/" + name;
      if (is_directory(bundle)) read_bundle(bundle, registry.components);
    }
  }
  // In-process components keep their handles across rescans and now follow every bundle component.
  registry.components.insert(registry.components.end(), in_process.begin(), in_process.end());
  registry.built = true;
}

// Caller holds REGISTRY_MUTEX.
Registry& built_registry() {
  Registry& r = registry();
  if (!r.built) build(r);
  return r;
}

// A zero code in `want` is a wildcard: type 'aufx' with subtype and manufacturer 0 matches every
// component of that type. Flags are compared only under want's mask, so a mask of 0 ignores flags.
bool matches(const AudioComponentDescription& have, const AudioComponentDescription& want) {
  const auto code_matches = [](OSType a, OSType b) { return b == 0 || a == b; };
  return code_matches(have.componentType, want.componentType) &&
         code_matches(have.componentSubType, want.componentSubType) &&
         code_matches(have.componentManufacturer, want.componentManufacturer) &&
         (have.componentFlags & want.componentFlagsMask) ==
             (want.componentFlags & want.componentFlagsMask);
}

}  // namespace

std::string component_bundle(AudioComponent component) {
  // Set when the component is made and never changed; components are never freed.
  return component == nullptr ? std::string() : component->bundle;
}

// With HOME unset or empty, the middle folder is an empty string, which build skips.
std::array<std::string, 3> component_folders() {
  const char* home = std::getenv("HOME");
  return {"/Library/Audio/Plug-Ins/Components",
          home != nullptr && *home != '\0'
              ? std::string(home) + "/Library/Audio/Plug-Ins/Components"
              : std::string(),
          "/System/Library/Components"};
}

void rescan_components() {
  std::lock_guard lock(REGISTRY_MUTEX);
  build(registry());
}

// The first byte becomes the highest, and short text is padded with spaces on the right: "ab"
// gives 0x61622020.
std::optional<std::uint32_t> four_char_code(std::string_view text) {
  if (text.size() > 4) return std::nullopt;
  std::uint32_t code = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto byte = i < text.size() ? static_cast<unsigned char>(text[i]) : ' ';
    code = (code << 8) | byte;
  }
  return code;
}

// The class name plus kAUCocoaViewFactorySuffix is looked up in the bundle's executable. Null
// comes back when the URL, name, executable, library or symbol cannot be had.
AUCocoaViewFactoryFunction find_view_factory(CFURLRef bundle, CFStringRef class_name) {
  char path[4096];
  if (bundle == nullptr ||
      !CFURLGetFileSystemRepresentation(bundle, 1, reinterpret_cast<UInt8*>(path), sizeof path)) {
    return nullptr;
  }
  const auto name = cf::string_text(class_name);
  if (!name || name->empty()) return nullptr;
  // View bundles stay loaded, like component executables: views may leave threads.
  static std::mutex VIEW_BUNDLES_MUTEX;
  static auto* const VIEW_BUNDLES = new std::vector<Library>;
  // The lock is held across the search and the open, so two threads asking for one bundle open it
  // once.
  std::lock_guard lock(VIEW_BUNDLES_MUTEX);
  auto executable = bundle_executable(path);
  if (!executable) return nullptr;
  const Library* library = nullptr;
  // Loaded libraries are matched by executable file, so different URLs to one bundle share a
  // library.
  for (const Library& loaded : *VIEW_BUNDLES) {
    if (loaded.file() == *executable) library = &loaded;
  }
  if (library == nullptr) {
    auto opened = Library::open(*executable);
    if (!opened) return nullptr;
    library = &VIEW_BUNDLES->emplace_back(std::move(*opened));
  }
  return reinterpret_cast<AUCocoaViewFactoryFunction>(
      library->symbol(*name + kAUCocoaViewFactorySuffix));
}

// In-process components have their factory set and no bundle, so they return at once. A failed
// load leaves `library` empty, and a missing symbol leaves `factory` null, so a later call tries
// again.
AudioComponentFactoryFunction component_factory(OpaqueAudioComponent& component) {
  std::lock_guard lock(component.load_mutex);
  if (component.factory != nullptr || component.bundle.empty()) return component.factory;
  if (!component.library) {
    auto library = load_bundle(component.bundle);
    if (!library) return nullptr;
    // Units may leave threads behind: the executable stays loaded for good.
    component.library.emplace(std::move(*library));
  }
  component.factory = reinterpret_cast<AudioComponentFactoryFunction>(
      component.library->symbol(component.factory_function));
  return component.factory;
}

}  // namespace orvane::platform::au

using namespace orvane::platform;
using namespace orvane::platform::au;

extern "C" {

// A null inComponent starts at the first component. A handle not in the current list, such as a
// retired or unknown one, ends the search with null rather than restarting.
AudioComponent AudioComponentFindNext(AudioComponent inComponent,
                                      const AudioComponentDescription* inDesc) {
  if (inDesc == nullptr) return nullptr;
  std::lock_guard lock(REGISTRY_MUTEX);
  const auto& components = built_registry().components;
  auto it = components.begin();
  if (inComponent != nullptr) {
    it = std::ranges::find(components, inComponent);
    if (it == components.end()) return nullptr;
    ++it;
  }
  it = std::find_if(it, components.end(), [&](const OpaqueAudioComponent* c) {
    return matches(c->description, *inDesc);
  });
  return it == components.end() ? nullptr : *it;
}

// Counts with the same matching rule as AudioComponentFindNext, so the count equals the number of
// steps that search makes.
UInt32 AudioComponentCount(const AudioComponentDescription* inDesc) {
  if (inDesc == nullptr) return 0;
  std::lock_guard lock(REGISTRY_MUTEX);
  const auto& components = built_registry().components;
  return static_cast<UInt32>(std::ranges::count_if(
      components, [&](const OpaqueAudioComponent* c) { return matches(c->description, *inDesc); }));
}

// outName is cleared before the name check, so the caller sees null on every error after the
// argument check. On success the caller receives ownership of the new string.
OSStatus AudioComponentCopyName(AudioComponent inComponent, CFStringRef* outName) {
  if (inComponent == nullptr || outName == nullptr) return kAudio_ParamError;
  *outName = nullptr;
  if (!inComponent->name) return kAudio_ParamError;
  *outName = static_cast<CFStringRef>(cf::make_string(*inComponent->name).release());
  return noErr;
}

OSStatus AudioComponentGetDescription(AudioComponent inComponent,
                                      AudioComponentDescription* outDesc) {
  if (inComponent == nullptr || outDesc == nullptr) return kAudio_ParamError;
  *outDesc = inComponent->description;
  return noErr;
}

OSStatus AudioComponentGetVersion(AudioComponent inComponent, UInt32* outVersion) {
  if (inComponent == nullptr || outVersion == nullptr) return kAudio_ParamError;
  *outVersion = inComponent->version;
  return noErr;
}

// All three codes must be non-zero. Registering one description twice makes two separate
// components, and the first of them is found first.
AudioComponent AudioComponentRegister(const AudioComponentDescription* inDesc, CFStringRef inName,
                                      UInt32 inVersion, AudioComponentFactoryFunction inFactory) {
  if (inDesc == nullptr || inFactory == nullptr || inDesc->componentType == 0 ||
      inDesc->componentSubType == 0 || inDesc->componentManufacturer == 0) {
    return nullptr;
  }
  auto* component = new OpaqueAudioComponent;
  component->description = *inDesc;
  // A stored mask of zero keeps matching from depending on the mask given at registration.
  component->description.componentFlagsMask = 0;
  if (inName != nullptr) component->name = cf::string_text(inName);
  component->version = inVersion;
  component->factory = inFactory;
  std::lock_guard lock(REGISTRY_MUTEX);
  // Building first means a registration made before any lookup still lands after the bundle
  // components.
  built_registry().components.push_back(component);
  return component;
}

// Never released: the names live as long as the process.
const CFStringRef kCFRunLoopDefaultMode =
    static_cast<CFStringRef>(cf::make_string("kCFRunLoopDefaultMode").release());
const CFStringRef kCFRunLoopCommonModes =
    static_cast<CFStringRef>(cf::make_string("kCFRunLoopCommonModes").release());

}  // extern "C"
