#pragma once
// Loading CLAP libraries: one load per path while anyone holds it, the entry checks,
// `init`/`deinit` and the plug-in factory.

#include <memory>
#include <string>
#include <string_view>

#include "formats/clap/abi.h"
#include "wire/error.h"
#include "platform/bundle.h"

namespace orvane::clap {

/// A loaded CLAP library. Shared; the last reference calls `deinit` and unloads it.
class Library {
 public:
  /// Loads the library or bundle at `path`, or returns the one already loaded for it
  /// (paths compared component by component). Any thread; serialised with every other
  /// load and unload.
  [[nodiscard]] static Result<std::shared_ptr<Library>> load(std::string_view path);

  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  /// The path it was loaded for, exactly as given.
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const clap_plugin_entry* entry() const { return entry_; }
  [[nodiscard]] const clap_plugin_factory* factory() const { return factory_; }

 private:
  Library(std::string path, const clap_plugin_entry* entry, const clap_plugin_factory* factory,
          platform::Library handle)
      : path_(std::move(path)), entry_(entry), factory_(factory), handle_(std::move(handle)) {}

  std::string path_;
  const clap_plugin_entry* entry_;
  const clap_plugin_factory* factory_;
  platform::Library handle_;  // closed after the destructor's `deinit`
};

}  // namespace orvane::clap
