#pragma once
// The folder scan of the command-line tool: which files to scan, one helper scan per
// file on a pool of threads, and the cache that lets an unchanged file skip its helper.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/descriptor.h"
#include "wire/error.h"

namespace orvane::tool {

/// What became of one file.
enum class ScanStatus : std::uint8_t { Found, Failed, Crashed, TimedOut };

/// "found", "failed", "crashed" or "timed out".
[[nodiscard]] std::string_view status_name(ScanStatus status);

struct FileScan {
  std::string path;
  ScanStatus status = ScanStatus::Failed;
  std::vector<PluginInfo> plugins;
  std::string message;  // why it failed, crashed or timed out
  bool cached = false;
  /// The plug-in file itself answered (found plug-ins, or failed to load): only such
  /// a result is kept in the cache. A hang, a crash or a helper that did not start
  /// may go another way next time.
  bool answered = false;
};

/// The folders a scan walks when no path is given: the usual folders of each format,
/// the folders of the CLAP_PATH, VST3_PATH, VST_PATH and LXVST_PATH variables, and the
/// LV2 folders (`lv2_folders`).
[[nodiscard]] std::vector<std::string> default_roots();

/// The plug-in files under `roots`: a file is taken as it is; a folder is walked for
/// ".clap", ".vst3", ".so", ".component" and ".lv2" entries (bundles are not entered;
/// the LV2 vocabulary bundles are passed over). Each file once, in a stable order;
/// each folder entered once, however many links lead to it; folders that do not exist
/// are skipped.
[[nodiscard]] std::vector<std::string> plugin_files(const std::vector<std::string>& roots);

/// The key a cached result is valid for.
struct FileStamp {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;  // the newest entry of a bundle
  bool operator==(const FileStamp&) const = default;
};
[[nodiscard]] std::optional<FileStamp> stamp(const std::string& path);

/// The helper as the cache knows it: its file's canonical path, size and modification
/// time, which change whenever it is rebuilt or replaced. Fails when there is no such
/// file to run.
[[nodiscard]] Result<std::string> helper_version(const std::string& helper);

/// Scan results stored by path, size and modification time for one helper version, in
/// an SQLite file two scans may use at once. A result stored by another helper is not
/// found.
class ScanCache {
 public:
  [[nodiscard]] static Result<ScanCache> open(const std::string& path, std::string helper);
  ScanCache(ScanCache&&) noexcept;
  ScanCache& operator=(ScanCache&&) noexcept;
  ~ScanCache();

  /// The stored result of `path` when it was stored for `stamp`.
  [[nodiscard]] std::optional<FileScan> find(const std::string& path, const FileStamp& stamp);
  /// Keeps `scan` when the plug-in file answered it; anything else is not stored.
  [[nodiscard]] Result<void> store(const FileScan& scan, const FileStamp& stamp);

 private:
  ScanCache(void* db, std::string helper) : db_(db), helper_(std::move(helper)) {}
  void* db_ = nullptr;  // sqlite3*
  std::string helper_;  // helper_version()
};

/// The cache file used when none is given: $XDG_CACHE_HOME (or ~/.cache)/orvane-bridge/scan.db;
/// empty when neither variable names a folder.
[[nodiscard]] std::string default_cache_path();

/// Classifies the result of one helper scan.
[[nodiscard]] FileScan classify(const std::string& path,
                                Result<std::vector<PluginInfo>> result);

}  // namespace orvane::tool
