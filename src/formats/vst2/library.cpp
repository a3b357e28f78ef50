/*
 * Resolves a VST2 path to the binary to load, loads it, calls its entry point to get an AEffect,
 * and wraps that in a shared Instance. The Instance's destructor closes the plug-in under the same
 * lock that creation takes. While the entry point runs, CREATING points at the new HostState;
 * effect->user is linked to it only after every check has passed. Instances still referenced
 * elsewhere can be parked with bury and freed by a later reap, once the graveyard holds the last
 * reference. scan uses all of this to describe a plain plug-in, or to list a shell's members and
 * open each one in turn.
 */
#include "formats/vst2/library.h"

#include <filesystem>
#include <mutex>
#include <vector>

#include "formats/vst2/util.h"
#include "formats/vst2/vst2.h"
#include "wire/text.h"
#include "platform/bundle.h"

namespace orvane::vst2 {
namespace {

using platform::is_regular_file;

// Serialises creating and destroying instances: plug-ins are not expected to cope
// with two of them being made or torn down at once.
std::mutex LOAD_LOCK;

// Instances whose adapter is gone while a processor still holds them.
std::mutex GRAVEYARD_MUTEX;
// Each entry is a shared_ptr. reap removes an entry once its use_count is 1, that is, once this
// vector holds the only reference.
std::vector<std::shared_ptr<Instance>> GRAVEYARD;

// The common bundle search, then the ways VST2 plug-ins also ship: Name.vst/Name.so,
// or the only file of Contents/MacOS.
Result<std::string> bundle_binary(const std::string& bundle) {
  // The common search is tried first. Its error stays in found and is returned if neither fallback
  // below yields exactly one file.
  auto found = platform::bundle_executable(bundle);
  if (found) return found;
  const auto stem = path_file_stem(bundle);
  if (stem && !stem->empty()) {
    // The candidate is <bundle>/<stem>.so, using the stem that path_file_stem returns for the
    // bundle path. An empty or absent stem skips this fallback.
    const std::string shared_object = bundle + "/" + std::string(*stem) + ".so";
    if (is_regular_file(shared_object)) return shared_object;
  }
  const std::string macos = bundle + "/Contents/MacOS";
  std::error_code error;
  // The error_code overload turns a missing or unreadable Contents/MacOS into a failure naming the
  // bundle, instead of throwing.
  std::filesystem::directory_iterator entries(macos, error);
  if (error) {
    return fail(Error::os(error.value()).context(lossy_utf8(bundle) + " isn't a VST bundle"));
  }
  std::vector<std::string> files;
  // increment(error) also reports errors instead of throwing. On an error the loop stops with the
  // files gathered so far.
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string path = it->path().string();
    // Only regular files are counted, so subdirectories and other entries never make the
    // single-file rule fail.
    if (is_regular_file(path)) files.push_back(path);
  }
  // The common search's error already reads "can't find the executable in <bundle>"
  // and names an Info.plist it refused.
  if (files.size() != 1) return fail(std::move(found).error());
  return files.front();
}

}  // namespace

namespace library {

// A directory is treated as a bundle and resolved to the file inside. Any other path, existing or
// not, is returned unchanged for the loader to try.
Result<std::string> binary(std::string_view path) {
  const std::string owned(path);
  if (platform::is_directory(owned)) return bundle_binary(owned);
  return owned;
}

}  // namespace library

// The three function pointers are stored in the Instance, so dispatch, set_parameter and
// get_parameter call them without going through effect_.
Instance::Instance(abi::AEffect* effect, std::unique_ptr<HostState> state)
    : dispatcher_(effect->dispatcher),
      set_parameter_(effect->setParameter),
      get_parameter_(effect->getParameter),
      state_(std::move(state)),
      effect_(effect) {}

Result<std::shared_ptr<Instance>> Instance::create(std::string_view path, bool shell,
                                                   std::int32_t shell_id) {
  // The lock is held across resolving, loading, the entry call and the opening dispatches, so no
  // other creation or destruction overlaps any of them.
  std::lock_guard lock(LOAD_LOCK);
  const std::string executable = ORVANE_TRY(library::binary(path));
  auto library =
      ORVANE_TRY_CTX(platform::Library::open(executable), "loading " + lossy_utf8(executable));
  // VSTPluginMain is looked up first; main is the fallback symbol name.
  void* entry = library.symbol("VSTPluginMain");
  if (entry == nullptr) entry = library.symbol("main");
  // Never closed: plug-ins leave threads and atexit handlers behind.
  library.release();
  if (entry == nullptr) return fail(lossy_utf8(executable) + " has no VST2 entry point");

  // A shell member's HostState is built with the requested member id before the entry call runs. A
  // plain load passes 0.
  auto state = std::make_unique<HostState>(shell ? shell_id : 0);
  // CREATING points at the new state only while the entry point runs. It is then restored to the
  // previous value.
  HostState* const previous = CREATING;
  CREATING = state.get();
  abi::AEffect* effect = reinterpret_cast<abi::VstEntryProc>(entry)(&callback);
  CREATING = previous;

  const std::string shown = lossy_utf8(path);
  if (effect == nullptr) return fail(shown + " didn't create a plug-in");
  if (effect->magic != abi::kEffectMagic) return fail(shown + " isn't a VST2 plug-in");
  if (effect->dispatcher == nullptr || effect->setParameter == nullptr ||
      effect->getParameter == nullptr) {
    return fail(shown + " is missing a function");
  }
  // The state is linked through effect->user only after all checks pass. On any earlier failure,
  // the unique_ptr frees the state.
  effect->user = state.get();
  state->publish_slots(effect->numParams);
  // A plain plug-in records its own uniqueID. A shell member leaves current_id as HostState's
  // constructor set it.
  if (!shell) state->current_id.store(effect->uniqueID, std::memory_order_relaxed);
  // std::make_shared can't reach the private constructor, so the instance is built with an
  // explicit new.
  auto instance = std::shared_ptr<Instance>(new Instance(effect, std::move(state)));
  instance->dispatch(abi::effOpen);
  // These are provisional values of 44100 Hz and 512 frames. processor() later sends the real rate
  // and block size before switching the plug-in on.
  instance->dispatch(abi::effSetSampleRate, 0, 0, nullptr, 44100.0f);
  instance->dispatch(abi::effSetBlockSize, 0, 512);
  return instance;
}

Instance::~Instance() {
  {
    std::lock_guard lock(LOAD_LOCK);
    // exchange clears the flag, so the stop and mains-off pair is sent at most once, and only if
    // processor() had set it.
    if (resumed.exchange(false)) {
      dispatch(abi::effStopProcess);
      dispatch(abi::effMainsChanged, 0, 0);
    }
    // effClose is sent whether or not processing was ever started.
    dispatch(abi::effClose);
  }
  // The state (and its slots) goes with the members, after effClose.
}

std::string Instance::dispatch_string(abi::VstInt32 opcode, abi::VstInt32 index) const {
  // The buffer is zero-filled, so a plug-in that writes nothing yields an empty string. c_string
  // is bounded by the buffer's size.
  char buffer[kStringBufferSize] = {};
  dispatch(opcode, index, 0, buffer);
  return c_string(buffer, sizeof buffer);
}

PluginInfo Instance::info(const Instance& instance, std::string_view path,
                          std::optional<std::pair<std::uint32_t, std::uint32_t>> shell_ids,
                          std::optional<std::string_view> name_hint) {
  // The name falls back in order: the effect name, then the hint, then the product string, then
  // the file stem of path.
  std::string name = instance.dispatch_string(abi::effGetEffectName);
  if (name.empty() && name_hint && !name_hint->empty()) name = std::string(*name_hint);
  if (name.empty()) name = instance.dispatch_string(abi::effGetProductString);
  if (name.empty()) {
    if (const auto stem = path_file_stem(path)) name = lossy_utf8(*stem);
  }
  const abi::VstInt32 flags = instance.effect()->flags;
  const auto category = static_cast<abi::VstInt32>(instance.dispatch(abi::effGetPlugCategory));
  // Shell members get an id built from both the shell's and the member's ids; plain plug-ins use
  // their own uniqueID.
  const std::string id = shell_ids
                             ? id_text(shell_ids->first, shell_ids->second)
                             : id_text(static_cast<std::uint32_t>(instance.effect()->uniqueID));
  std::string vendor = instance.dispatch_string(abi::effGetVendorString);
  const bool instrument = category == abi::kPlugCategSynth || (flags & abi::effFlagsIsSynth);
  const auto can_do = [&](const char* text) {
    return instance.dispatch(abi::effCanDo, 0, 0, const_cast<char*>(text)) > 0;
  };
  // Instruments are assumed to take MIDI. Other plug-ins must answer effCanDo positively for
  // either event string.
  const bool midi_input = instrument || can_do("receiveVstMidiEvent") || can_do("receiveVstEvents");
  const auto version = static_cast<std::int32_t>(instance.dispatch(abi::effGetVendorVersion));

  PluginInfo info;
  info.plugin =
      PluginRef{Format::Vst2, std::string(path), id, std::move(name), std::move(vendor), false};
  info.instrument = instrument;
  info.midi_input = midi_input;
  info.version = version_text(version);
  info.category = category_text(category, flags);
  return info;
}

void bury(std::shared_ptr<Instance> instance) {
  std::lock_guard lock(GRAVEYARD_MUTEX);
  GRAVEYARD.push_back(std::move(instance));
}

void reap() {
  std::vector<std::shared_ptr<Instance>> done;
  {
    std::lock_guard lock(GRAVEYARD_MUTEX);
    std::vector<std::shared_ptr<Instance>> rest;
    // A use_count of 1 means the graveyard's copy is the last reference. Any higher count keeps
    // the entry for a later reap.
    for (auto& instance : GRAVEYARD) {
      (instance.use_count() == 1 ? done : rest).push_back(std::move(instance));
    }
    GRAVEYARD = std::move(rest);
  }
  done.clear();  // destroys them outside the graveyard's mutex
}

std::size_t graveyard_size() {
  std::lock_guard lock(GRAVEYARD_MUTEX);
  return GRAVEYARD.size();
}

Result<std::vector<PluginInfo>> scan(std::string_view path) {
  reap();
  // The path is first opened as a plain plug-in (shell false, id 0) to ask for its category and,
  // if it is a shell, its member list.
  auto instance = ORVANE_TRY(Instance::create(path, false, 0));
  if (instance->dispatch(abi::effGetPlugCategory) != abi::kPlugCategShell) {
    std::vector<PluginInfo> found{Instance::info(*instance, path, std::nullopt, std::nullopt)};
    return found;
  }
  const auto shell_id = static_cast<std::uint32_t>(instance->effect()->uniqueID);
  std::vector<std::pair<std::int32_t, std::string>> members;
  // effShellGetNextPlugin is asked until it returns 0. Each call yields one member id and writes
  // that member's name into the buffer.
  for (;;) {
    char buffer[kStringBufferSize] = {};
    const auto id =
        static_cast<std::int32_t>(instance->dispatch(abi::effShellGetNextPlugin, 0, 0, buffer));
    if (id == 0) break;
    members.emplace_back(id, c_string(buffer, sizeof buffer));
  }
  // The shell instance is destroyed, sending effClose, before any member is created from the same
  // binary.
  instance.reset();

  std::vector<PluginInfo> found;
  for (const auto& [id, listed] : members) {
    const auto member_id = static_cast<std::uint32_t>(id);
    // Each member is created and destroyed in turn. info prefers the member's own effect name and
    // uses the listed name only when that is empty.
    if (auto member = Instance::create(path, true, id)) {
      found.push_back(Instance::info(**member, path, std::pair{shell_id, member_id}, listed));
    } else {
      // A member that fails to load is still listed, with its composite id, the listed name, an
      // empty vendor and category Fx.
      PluginInfo placeholder;
      placeholder.plugin = PluginRef{
          Format::Vst2, std::string(path), id_text(shell_id, member_id), listed, "", false};
      placeholder.category = "Fx";
      found.push_back(std::move(placeholder));
    }
  }
  return found;
}

}  // namespace orvane::vst2
