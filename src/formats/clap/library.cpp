#include "formats/clap/library.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "lib/text.h"
#include "platform/bundle.h"

namespace orvane::clap {
namespace {

using platform::is_directory;
using platform::is_regular_file;

struct Loaded {
  std::string path;
  std::weak_ptr<Library> library;
};

// Every load and unload holds this mutex, so `init`/`deinit` of different libraries
// never overlap and a load never races an unload.
std::mutex LIBRARIES_MUTEX;
std::vector<Loaded> LIBRARIES;

// The file to hand to the loader for `path`: the executable inside a bundle, or the
// path itself.
std::string executable_for(const std::string& path) {
  const std::string macos = path + "/Contents/MacOS";
  if (!is_directory(macos)) return path;
  if (auto name = platform::bundle_executable_name(path)) {
    const std::string candidate = macos + "/" + *name;
    if (!name->empty() && is_regular_file(candidate)) return candidate;
  }
  const std::string stem = macos + "/" + std::string(path_file_stem(path).value_or(""));
  if (is_regular_file(stem)) return stem;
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
  return path;
}

std::string loader_error() {
  const char* text = ::dlerror();
  return text ? lossy_utf8(text) : std::string("unknown loader error");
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
  const std::string file = executable_for(path);
  // A name without a slash would be searched for in the loader's library path.
  const std::string load_name = file.find('/') == std::string::npos ? "./" + file : file;
  void* handle = ::dlopen(load_name.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    return fail(Error(loader_error()).context("loading " + lossy_utf8(file)));
  }
  const auto close_and_fail = [handle](Error error) {
    ::dlclose(handle);
    return fail(std::move(error));
  };

  ::dlerror();
  void* symbol = ::dlsym(handle, "clap_entry");
  if (symbol == nullptr) {
    const char* text = ::dlerror();
    if (text != nullptr) return close_and_fail(Error(lossy_utf8(text)).context("no clap_entry"));
    return close_and_fail(Error("null clap_entry"));
  }
  const auto* entry = static_cast<const clap_plugin_entry*>(symbol);
  const clap_version version = entry->clap_version;
  if (version.major == 0) {
    return close_and_fail(Error("unsupported CLAP version clap_version { major: 0, minor: " +
                                std::to_string(version.minor) +
                                ", revision: " + std::to_string(version.revision) + " }"));
  }
  if (entry->init == nullptr || !entry->init(init_path.c_str())) {
    return close_and_fail(Error("the plug-in failed to initialize"));
  }
  const void* factory =
      entry->get_factory != nullptr ? entry->get_factory(CLAP_PLUGIN_FACTORY_ID) : nullptr;
  if (factory == nullptr) {
    if (entry->deinit != nullptr) entry->deinit();
    return close_and_fail(Error("no plug-in factory"));
  }

  std::shared_ptr<Library> library(
      new Library(path, entry, static_cast<const clap_plugin_factory*>(factory), handle));
  LIBRARIES.push_back(Loaded{path, library});
  return library;
}

Library::~Library() {
  {
    std::lock_guard lock(LIBRARIES_MUTEX);
    if (entry_->deinit != nullptr) entry_->deinit();
  }
  ::dlclose(handle_);
}

}  // namespace orvane::clap
