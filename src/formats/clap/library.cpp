#include "formats/clap/library.h"

#include <dirent.h>

#include <mutex>
#include <optional>
#include <vector>

#include "wire/text.h"
#include "platform/bundle.h"

namespace orvane::clap {
namespace {

struct Loaded {
  std::string path;
  std::weak_ptr<Library> library;
};

// Every load and unload holds this mutex, so `init`/`deinit` of different libraries
// never overlap and a load never races an unload.
std::mutex LIBRARIES_MUTEX;
std::vector<Loaded> LIBRARIES;

// The file to hand to the loader for `path`: the executable inside a bundle, or the
// path itself. Besides the common bundle search, a CLAP bundle may name its
// executable by being the first entry of Contents/MacOS.
Result<std::string> executable_for(const std::string& path) {
  if (!platform::is_directory(path)) return path;
  auto found = platform::bundle_executable(path);
  if (found) return found;
  const std::string macos = path + "/Contents/MacOS";
  if (DIR* dir = ::opendir(macos.c_str())) {
    std::optional<std::string> first;
    while (dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      first = macos + "/" + std::string(name);
      break;
    }
    ::closedir(dir);
    if (first) return *first;
  }
  return fail(std::move(found).error().context("loading " + lossy_utf8(path)));
}

}  // namespace

Result<std::shared_ptr<Library>> Library::load(std::string_view path_view) {
  const std::string path(path_view);
  std::lock_guard lock(LIBRARIES_MUTEX);
  std::erase_if(LIBRARIES, [](const Loaded& l) { return l.library.expired(); });
  for (const Loaded& loaded : LIBRARIES) {
    if (!path_equals(loaded.path, path)) continue;
    if (auto library = loaded.library.lock()) return library;
  }

  // A NUL would cut the path short and load some other file; refuse it before the
  // file system sees it.
  const std::string init_path = ORVANE_TRY(to_c_string(lossy_utf8(path)));
  const std::string file = ORVANE_TRY(executable_for(path));
  auto handle = ORVANE_TRY_CTX(platform::Library::open(file), "loading " + lossy_utf8(file));
  // On every failure below, `handle` closes the library on the way out.
  const void* symbol = ORVANE_TRY_CTX(handle.resolve("clap_entry"), "no clap_entry");
  if (symbol == nullptr) return fail("null clap_entry");
  const auto* entry = static_cast<const clap_plugin_entry*>(symbol);
  const clap_version version = entry->clap_version;
  if (version.major == 0) {
    return fail(Error("unsupported CLAP version clap_version { major: 0, minor: " +
                      std::to_string(version.minor) +
                      ", revision: " + std::to_string(version.revision) + " }"));
  }
  if (entry->init == nullptr || !entry->init(init_path.c_str())) {
    return fail(Error("the plug-in failed to initialize"));
  }
  const void* factory =
      entry->get_factory != nullptr ? entry->get_factory(CLAP_PLUGIN_FACTORY_ID) : nullptr;
  if (factory == nullptr) {
    if (entry->deinit != nullptr) entry->deinit();
    return fail(Error("no plug-in factory"));
  }

  std::shared_ptr<Library> library(new Library(
      path, entry, static_cast<const clap_plugin_factory*>(factory), std::move(handle)));
  LIBRARIES.push_back(Loaded{path, library});
  return library;
}

Library::~Library() {
  {
    std::lock_guard lock(LIBRARIES_MUTEX);
    if (entry_->deinit != nullptr) entry_->deinit();
  }
  // `handle_` closes the library now, outside the mutex.
}

}  // namespace orvane::clap
