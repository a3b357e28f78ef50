#pragma once
// Loading VST3 bundles: one load per bundle path while anyone uses it, the module
// entry and exit calls, the plug-in factory with its host context; and the scan that
// lists a bundle's audio classes from its moduleinfo.json or, failing that, from its
// factory.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "formats/vst3/abi.h"
#include "formats/vst3/host.h"
#include "formats/vst3/util.h"
#include "wire/descriptor.h"
#include "wire/error.h"
#include "platform/bundle.h"

namespace orvane::vst3 {

/// One loaded bundle executable. `ModuleExit` runs when it goes, once `ModuleEntry`
/// succeeded (or the bundle has no `ModuleEntry`). The executable stays mapped.
class Binary {
 public:
  Binary(platform::Library library, bool entered)
      : library_(std::move(library)), entered_(entered) {}
  Binary(Binary&& other) noexcept;
  Binary& operator=(Binary&&) = delete;
  ~Binary();

  /// An exported function. Error: "missing <name>".
  [[nodiscard]] Result<void*> symbol(const std::string& name) const;

 private:
  platform::Library library_;
  bool entered_ = false;
};

/// A bundle ready for use: its factory and the host context handed to it. Shared;
/// the last reference releases the factory, calls `ModuleExit`, then drops the host
/// context, on whichever thread let go.
class Module {
 public:
  /// The module of the bundle at `path`, loaded now or shared with its current users
  /// (paths compared component by component). Main thread; serialised with every
  /// other `get`.
  [[nodiscard]] static Result<std::shared_ptr<Module>> get(std::string_view path);

  Module(Ref<IPluginFactory> factory, Ref<HostApp> host, Binary binary)
      : factory_(std::move(factory)), host_(std::move(host)), binary_(std::move(binary)) {}
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  [[nodiscard]] IPluginFactory* factory() const { return factory_.get(); }
  [[nodiscard]] HostApp* host() const { return host_.get(); }

 private:
  Ref<IPluginFactory> factory_;
  Ref<HostApp> host_;
  Binary binary_;
};

/// The most factory classes a scan reads from one bundle: far above the largest
/// shells, and a factory that claims billions only costs this many questions.
inline constexpr int32 kMaxFactoryClasses = 16384;

/// The audio-processor classes of the bundle at `path`; of a factory's classes only
/// the first `kMaxFactoryClasses` are read. Main thread.
[[nodiscard]] Result<std::vector<PluginInfo>> scan(std::string_view path);

}  // namespace orvane::vst3
