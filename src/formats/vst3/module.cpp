/*
 * Loads VST3 bundles and lists their plug-in classes. Module::get keeps a path-keyed cache of weak
 * references under one mutex, so a path still in use yields the same Module; otherwise it loads
 * the library, calls ModuleEntry, takes the factory and hands it a fresh host context. Module and
 * Binary destructors undo this in order: run-loop handlers, factory, ModuleExit, host context.
 * scan prefers the bundle's moduleinfo.json and falls back to asking the factory directly.
 */
#include "formats/vst3/module.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "formats/vst3/instance.h"
#include "formats/vst3/moduleinfo.h"
#include "wire/text.h"

namespace orvane::vst3 {
namespace {

// The weak pointer lets a module die when its last user lets go; its entry is pruned on the next
// get.
struct Cached {
  std::string path;
  std::weak_ptr<Module> module;
};

// Bundle path to module, in insertion order. Never keeps a module alive. The mutex is
// held for the whole of `Module::get`, loading included, so one bundle is never
// loaded twice at once.
std::mutex MODULES_MUTEX;
std::vector<Cached> MODULES;

// Only the class's `instrument` flag decides `midi_input`.
PluginInfo to_info(std::string_view path, std::string id, std::string name, std::string vendor,
                   std::string version, std::string category, bool instrument) {
  PluginInfo info;
  info.plugin.format = Format::Vst3;
  info.plugin.path = std::string(path);
  info.plugin.id = std::move(id);
  info.plugin.name = std::move(name);
  info.plugin.vendor = std::move(vendor);
  info.plugin.windows = false;
  info.version = std::move(version);
  info.category = std::move(category);
  info.instrument = instrument;
  info.midi_input = instrument;
  return info;
}

// Sub-categories are joined with '|', and any one containing "Instrument" marks the class an
// instrument; {"Fx","Instrument"} gives "Fx|Instrument" and true.
std::vector<PluginInfo> infos_from(std::string_view path, std::vector<ModuleClass> classes) {
  std::vector<PluginInfo> out;
  for (ModuleClass& cls : classes) {
    std::string category;
    bool instrument = false;
    for (std::size_t i = 0; i < cls.sub_categories.size(); ++i) {
      if (i > 0) category += '|';
      category += cls.sub_categories[i];
      if (cls.sub_categories[i].find("Instrument") != std::string::npos) instrument = true;
    }
    out.push_back(to_info(path, std::move(cls.cid), std::move(cls.name), std::move(cls.vendor),
                          std::move(cls.version), std::move(category), instrument));
  }
  return out;
}

// A '/' is added only when the base is non-empty and lacks one: "/x/a.vst3" gives
// "/x/a.vst3/Contents/...", "" gives "Contents/...".
std::string join_path(std::string_view base, std::string_view rest) {
  std::string path(base);
  if (!path.empty() && path.back() != '/') path += '/';
  return path + std::string(rest);
}

// Retired instances are dropped first, on this thread, so module references they held go before
// the lookup.
Result<std::vector<PluginInfo>> scan_factory(std::string_view path) {
  bury();
  const std::shared_ptr<Module> module = ORVANE_TRY(Module::get(path));
  IPluginFactory* factory = module->factory();
  PFactoryInfo factory_info{};
  (void)factory->getFactoryInfo(&factory_info);
  const std::string factory_vendor = from_c8(factory_info.vendor, sizeof factory_info.vendor);
  Ref<IPluginFactory2> factory2 = query<IPluginFactory2>(factory);
  Ref<IPluginFactory3> factory3 = query<IPluginFactory3>(factory);

  std::vector<PluginInfo> out;
  // A zero or negative count reads no classes.
  const int32 count = std::min(factory->countClasses(), kMaxFactoryClasses);
  for (int32 index = 0; index < count; ++index) {
    std::string cid, category, name, sub_categories, vendor, version;
    PClassInfoW w{};
    PClassInfo2 two{};
    PClassInfo one{};
    // The richest form that answers wins: Unicode info, then PClassInfo2, then plain PClassInfo,
    // which leaves sub-categories, vendor and version empty.
    if (factory3 && factory3->getClassInfoUnicode(index, &w) == kResultOk) {
      cid = cid_to_hex(w.cid);
      category = from_c8(w.category, sizeof w.category);
      name = from_c16(w.name, std::size(w.name));
      sub_categories = from_c8(w.subCategories, sizeof w.subCategories);
      vendor = from_c16(w.vendor, std::size(w.vendor));
      version = from_c16(w.version, std::size(w.version));
    } else if (factory2 && factory2->getClassInfo2(index, &two) == kResultOk) {
      cid = cid_to_hex(two.cid);
      category = from_c8(two.category, sizeof two.category);
      name = from_c8(two.name, sizeof two.name);
      sub_categories = from_c8(two.subCategories, sizeof two.subCategories);
      vendor = from_c8(two.vendor, sizeof two.vendor);
      version = from_c8(two.version, sizeof two.version);
    } else if (factory->getClassInfo(index, &one) == kResultOk) {
      cid = cid_to_hex(one.cid);
      category = from_c8(one.category, sizeof one.category);
      name = from_c8(one.name, sizeof one.name);
    } else {
      continue;
    }
    // Only audio-processor classes are listed; controller and other classes are skipped.
    if (category != kVstAudioEffectClass) continue;
    const bool instrument = sub_categories.find("Instrument") != std::string::npos;
    // A class without its own vendor takes the factory's.
    out.push_back(to_info(path, std::move(cid), std::move(name),
                          vendor.empty() ? factory_vendor : std::move(vendor), std::move(version),
                          std::move(sub_categories), instrument));
  }
  return out;
}

}  // namespace

// ---- Binary --------------------------------------------------------------------

Binary::Binary(Binary&& other) noexcept
    : library_(std::move(other.library_)), entered_(std::exchange(other.entered_, false)) {}

// `entered_` is false in a moved-from Binary, so ModuleExit runs once per successful entry.
Binary::~Binary() {
  if (entered_) {
    entered_ = false;
    if (auto exit = reinterpret_cast<ModuleExitFunc>(library_.symbol("ModuleExit"))) (void)exit();
  }
  // Plug-ins leave threads and exit handlers behind: the executable stays mapped.
  if (library_.handle() != nullptr) (void)library_.release();
}

Result<void*> Binary::symbol(const std::string& name) const {
  void* address = library_.symbol(name);
  if (address == nullptr) return fail("missing " + name);
  return address;
}

// ---- Module --------------------------------------------------------------------

Module::~Module() {
  // Handlers the plug-in left on the context go while its module is still entered.
  host_->run_loop().clear();
  // The factory goes before ModuleExit runs.
  factory_.reset();
  // `binary_` calls ModuleExit when it goes, after the factory and before the bundle;
  // the host context must outlive every plug-in object, so it goes after ModuleExit.
  { Binary exiting = std::move(binary_); }
  host_.reset();
}

Result<std::shared_ptr<Module>> Module::get(std::string_view path_view) {
  const std::string path(path_view);
  std::lock_guard lock(MODULES_MUTEX);
  // Pruning first keeps the cache from growing with dead entries.
  std::erase_if(MODULES, [](const Cached& c) { return c.module.expired(); });
  for (const Cached& cached : MODULES) {
    if (!path_equals(cached.path, path)) continue;
    // A matching entry that has just expired ends the search, and the bundle is loaded again.
    if (auto module = cached.module.lock()) return module;
    break;
  }

  const std::string shown = lossy_utf8(path);
  // No file system path holds a NUL byte.
  if (path.empty() || path.find('\0') != std::string::npos) return fail("bad bundle path " + shown);
  auto library = platform::load_bundle(path);
  if (!library) {
    // Load failure on a path that isn't a directory is reported as a non-bundle rather than with
    // the loader's error.
    if (!platform::is_directory(path)) return fail(shown + " isn't a bundle");
    return fail(std::move(library).error().context("couldn't load " + shown));
  }
  void* handle = library->handle();
  const auto entry = reinterpret_cast<ModuleEntryFunc>(library->symbol("ModuleEntry"));
  // A bundle with no ModuleEntry counts as entered; a failed entry releases the library without
  // ModuleExit.
  if (entry != nullptr && !entry(handle)) {
    (void)library->release();
    return fail(shown + " failed to initialize");
  }
  // From here on, any early return destroys `binary` and so calls ModuleExit.
  Binary binary(std::move(*library), true);
  void* get_factory = ORVANE_TRY(binary.symbol("GetPluginFactory"));
  // `adopt` takes the reference GetPluginFactory returned without adding another.
  Ref<IPluginFactory> factory =
      Ref<IPluginFactory>::adopt(reinterpret_cast<GetFactoryProc>(get_factory)());
  if (!factory) return fail(shown + " has no plug-in factory");

  Ref<HostApp> host = HostApp::create();
  if (Ref<IPluginFactory3> factory3 = query<IPluginFactory3>(factory.get())) {
    Ref<HostApp> held = host;  // our own reference across the call
    (void)factory3->setHostContext(held->unknown());
  }
  auto module = std::make_shared<Module>(std::move(factory), std::move(host), std::move(binary));
  // Added while the mutex is still held, so a concurrent get for this path finds this module.
  MODULES.push_back(Cached{path, module});
  return module;
}

// ---- scan ----------------------------------------------------------------------

Result<std::vector<PluginInfo>> scan(std::string_view path) {
  const std::string file = join_path(path, "Contents/Resources/moduleinfo.json");
  if (auto text = platform::read_text_file(file)) {
    // An unreadable file, a parse failure or an empty class list all fall back to the factory
    // scan.
    if (auto classes = read_module_info(*text); classes && !classes->empty()) {
      return infos_from(path, std::move(*classes));
    }
  }
  return scan_factory(path);
}

}  // namespace orvane::vst3
