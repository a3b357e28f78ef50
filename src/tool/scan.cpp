/*
 * Finds the plug-in files a scan should look at, classifies what one helper scan of a file
 * produced, and keeps answered results in an SQLite cache. default_roots gives the folders to walk
 * when none is given, and plugin_files walks them through walk, which shares one Walked record
 * across all roots so each file and each folder is met once. stamp gives the size and modification
 * time that key a cached row, and helper_version gives the helper part of that key.
 * ScanCache::open must succeed before find and store, which read and write rows matching path,
 * helper, size and mtime. classify turns a helper's result into the FileScan that store keeps only
 * when it was answered.
 */
#include "tool/scan.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "wire/descriptor_json.h"
#include "wire/lv2_folders.h"

namespace orvane::tool {

namespace fs = std::filesystem;

// The returned names are also the status column's text in the cache, so status_from_name must map
// each one back; a value outside the four cases falls through to "failed".
std::string_view status_name(ScanStatus status) {
  switch (status) {
    case ScanStatus::Found:
      return "found";
    case ScanStatus::Failed:
      return "failed";
    case ScanStatus::Crashed:
      return "crashed";
    case ScanStatus::TimedOut:
      return "timed out";
  }
  return "failed";
}

namespace {

// Reverses status_name by trying each of the four statuses in turn; cached text that matches none
// gives nullopt, which find treats as a miss.
std::optional<ScanStatus> status_from_name(std::string_view name) {
  for (auto status :
       {ScanStatus::Found, ScanStatus::Failed, ScanStatus::Crashed, ScanStatus::TimedOut}) {
    if (status_name(status) == name) return status;
  }
  return std::nullopt;
}

// An unset HOME gives an empty string, and callers check for it before building folders from it,
// so no folder is built under the file system's root.
std::string home() {
  const char* value = std::getenv("HOME");
  return value ? value : "";
}

// Splits a colon-separated variable into its parts, in order, skipping empty parts: "a::b:" adds
// "a" and "b". An unset variable adds nothing.
void append_variable(std::vector<std::string>& out, const char* name) {
  const char* value = std::getenv(name);
  if (!value) return;
  std::string_view rest = value;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto part = rest.substr(0, colon);
    if (!part.empty()) out.emplace_back(part);
    // The last part has no colon after it, so the loop ends here instead of trimming past the end.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
}

// Judges by extension alone, so it holds for files and folders alike; callers are the ones that
// treat a ".so" folder as an ordinary folder.
bool plugin_name(const fs::path& path) {
  const auto ext = path.extension().string();
  return ext == ".clap" || ext == ".vst3" || ext == ".so" || ext == ".component" || ext == ".lv2";
}

// The LV2 vocabulary bundles sit beside the plug-ins and describe none.
bool lv2_vocabulary(const fs::path& path) {
  const auto& names = lv2_vocabulary_bundles();
  return std::find(names.begin(), names.end(), path.filename().string()) != names.end();
}

// What the walk has met so far: files by their canonical path, folders by device and
// inode, so folders linked into themselves (a -> .) are entered only once.
struct Walked {
  // Canonical paths of the files already emitted, so a file reached through two roots or two links
  // is listed once.
  std::set<std::string> files;
  // Device and inode of each folder already entered; a second path to the same folder fails the
  // emplace and is not walked again.
  std::set<std::pair<dev_t, ino_t>> folders;
};

// A bundle (a folder named like a plug-in) counts as one file and is not entered.
void walk(const fs::path& root, Walked& walked, std::vector<std::string>& out) {
  // Errors end this root quietly: a root that does not exist gives a status error here and is
  // skipped.
  std::error_code ec;
  const auto status = fs::status(root, ec);
  if (ec) return;
  // A plain file, or a folder named like a plug-in other than ".so", is emitted as one entry and
  // not entered; a ".so" folder is walked like any other folder.
  if (!fs::is_directory(status) || (plugin_name(root) && root.extension() != ".so")) {
    // weakly_canonical resolves links so that two paths to one file compare equal; when it fails,
    // the path is kept as given.
    auto canonical = fs::weakly_canonical(root, ec).string();
    if (ec) canonical = root.string();
    if (walked.files.insert(canonical).second) out.push_back(canonical);
    return;
  }
  // stat follows links, so a linked folder yields its target's device and inode and is entered
  // only once, however it is reached.
  struct stat folder {};
  if (::stat(root.c_str(), &folder) != 0 ||
      !walked.folders.emplace(folder.st_dev, folder.st_ino).second) {
    return;
  }
  // Entries are gathered first and then sorted, so the output order does not depend on the order
  // the folder lists them in; an iteration error ends the listing with what was read so far.
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    // An error here leaves directory false, so the entry is judged as a file below.
    const bool directory = fs::is_directory(entry, ec);
    if (directory && lv2_vocabulary(entry)) continue;
    // Plug-in-named entries go to walk, which emits them: folders as bundles, files only when they
    // are regular. Other folders are walked for more entries, and other files are ignored.
    if (plugin_name(entry) && !(directory && entry.extension() == ".so")) {
      if (directory || fs::is_regular_file(entry, ec)) walk(entry, walked, out);
    } else if (directory) {
      walk(entry, walked, out);
    }
  }
}

}  // namespace

// Order: per-user format folders, system folders, the per-user Components folder, the path
// variables, then the LV2 folders. plugin_files keeps this order and drops repeats, so a file
// found under two roots is listed at the first.
std::vector<std::string> default_roots() {
  const std::string h = home();
  std::vector<std::string> roots;
  if (!h.empty()) {
    for (const char* folder : {"/.clap", "/.vst3", "/.vst", "/.lxvst"}) roots.push_back(h + folder);
  }
  for (const char* folder :
       {"/usr/lib/clap", "/usr/local/lib/clap", "/usr/lib/vst3", "/usr/local/lib/vst3",
        "/usr/lib/vst", "/usr/lib/lxvst", "/usr/local/lib/vst", "/usr/local/lib/lxvst",
        "/Library/Audio/Plug-Ins/Components", "/System/Library/Components"}) {
    roots.emplace_back(folder);
  }
  if (!h.empty()) roots.push_back(h + "/Library/Audio/Plug-Ins/Components");
  for (const char* name : {"CLAP_PATH", "VST3_PATH", "VST_PATH", "LXVST_PATH"}) {
    append_variable(roots, name);
  }
  for (std::string& folder : lv2_folders()) roots.push_back(std::move(folder));
  return roots;
}

// Mock paths are listed as given, without touching the file system; every root shares one Walked,
// so a file reached from two roots is listed once, at the first.
std::vector<std::string> plugin_files(const std::vector<std::string>& roots) {
  Walked walked;
  std::vector<std::string> out;
  for (const auto& root : roots) {
    if (is_mock_path(root)) {
      if (walked.files.insert(root).second) out.push_back(root);
      continue;
    }
    walk(root, walked, out);
  }
  return out;
}

// Mock paths get a zero stamp, so their cache key never changes.
std::optional<FileStamp> stamp(const std::string& path) {
  if (is_mock_path(path)) return FileStamp{};
  std::error_code ec;
  const auto mtime = [](const fs::path& p, std::error_code& e) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               fs::last_write_time(p, e).time_since_epoch())
        .count();
  };
  FileStamp result;
  // For a plain file the key is its size and write time; if either query fails there is no key and
  // the result is nullopt.
  if (!fs::is_directory(path, ec)) {
    result.size = static_cast<std::int64_t>(fs::file_size(path, ec));
    if (ec) return std::nullopt;
    result.mtime_ns = mtime(path, ec);
    if (ec) return std::nullopt;
    return result;
  }
  // A bundle changes when any file in it does.
  result.mtime_ns = mtime(path, ec);
  // A bundle's size is the sum of its regular files' sizes, and its mtime is the newest of the
  // folder and each entry. Errors on single entries go to entry_ec and do not stop the walk, while
  // a failing iteration gives nullopt.
  for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (it->is_regular_file(entry_ec)) {
      result.size += static_cast<std::int64_t>(it->file_size(entry_ec));
    }
    result.mtime_ns = std::max(result.mtime_ns, mtime(it->path(), entry_ec));
  }
  if (ec) return std::nullopt;
  return result;
}

// The key has the form "canonical-path size mtime", so rebuilding or moving the helper changes it
// and results stored for the old one are no longer found. A missing file, a folder, or a file
// without execute permission fails.
Result<std::string> helper_version(const std::string& helper) {
  std::error_code ec;
  const auto path = fs::canonical(helper, ec);
  if (ec) return fail(ec.message());
  const auto found = stamp(path.string());
  if (!found || fs::is_directory(path, ec)) return fail("not a file");
  if (::access(path.c_str(), X_OK) != 0) return fail(Error::last_os());
  return path.string() + " " + std::to_string(found->size) + " " + std::to_string(found->mtime_ns);
}

// A success is Found and answered. A failure counts as answered only when its kind is Other. A
// timeout becomes TimedOut, and an unexpected end whose message carries a status above 128 becomes
// Crashed. Everything else is Failed and unanswered, so store will not keep it.
FileScan classify(const std::string& path, Result<std::vector<PluginInfo>> result) {
  FileScan scan{.path = path};
  if (result) {
    scan.status = ScanStatus::Found;
    scan.plugins = std::move(*result);
    scan.answered = true;
    return scan;
  }
  const Error& error = result.error();
  scan.message = error.chain();
  scan.answered = error.kind() == ErrorKind::Other;
  if (error.kind() == ErrorKind::TimedOut) {
    scan.status = ScanStatus::TimedOut;
    return scan;
  }
  // The helper ended without a result; a status above 128 is the signal that ended it.
  constexpr std::string_view kStatus = "(status ";
  // rfind takes the last "(status " in the chain: "... (status 134)" gives 134, which is above
  // 128, so signal 6, shown as SIG plus its abbreviation from sigabbrev_np, or as the bare number
  // when there is none.
  if (const auto at = scan.message.rfind(kStatus);
      error.kind() == ErrorKind::UnexpectedEof && at != std::string::npos) {
    // atoi stops at the closing parenthesis; text with no digits gives 0, which stays Failed.
    const int code = std::atoi(scan.message.c_str() + at + kStatus.size());
    if (code > 128) {
      scan.status = ScanStatus::Crashed;
      const int signal = code - 128;
      const char* name = sigabbrev_np(signal);
      scan.message = std::string("the plug-in crashed the scan (signal ") +
                     (name ? std::string("SIG") + name : std::to_string(signal)) + ")";
      return scan;
    }
  }
  scan.status = ScanStatus::Failed;
  return scan;
}

// --- the cache ---

namespace {
// db_ is stored untyped; this casts it back for each SQLite call.
sqlite3* handle(void* db) {
  return static_cast<sqlite3*>(db);
}

// sqlite3_open_v2 can leave the handle null when it cannot allocate one, so a null db is reported
// as "out of memory" without asking SQLite for a message.
Error sqlite_error(sqlite3* db, std::string_view what) {
  return Error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// Finalizes the prepared statement on every return path; sqlite3_finalize accepts null, so a
// failed prepare is covered as well.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};
}  // namespace

// Creates the cache's folder when needed (a failure there shows up as an open error), opens or
// creates the database, then sets it up. The handle is closed even when opening fails, because
// SQLite can return a handle together with an error.
Result<ScanCache> ScanCache::open(const std::string& path, std::string helper) {
  std::error_code ec;
  const auto parent = fs::path(path).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    auto error = sqlite_error(db, "opening the scan cache " + path);
    sqlite3_close(db);
    return std::unexpected(std::move(error));
  }
  // Wrapped at once, so every later return closes the handle through the destructor.
  ScanCache cache(db, std::move(helper));
  // Two scans at once: readers never block the writer, and a writer waits for the
  // other's transaction instead of failing.
  sqlite3_busy_timeout(db, 10'000);
  // The table's key is the path alone, so a newer result for a file replaces the old row,
  // whichever helper stored it.
  const char* setup =
      "PRAGMA journal_mode=WAL;"
      "PRAGMA synchronous=NORMAL;"
      "CREATE TABLE IF NOT EXISTS scan_results (path TEXT PRIMARY KEY, helper TEXT NOT NULL,"
      " size INTEGER NOT NULL, mtime INTEGER NOT NULL, status TEXT NOT NULL,"
      " result TEXT NOT NULL, message TEXT NOT NULL);"
      // Earlier versions' results, which did not know their helper.
      "DROP TABLE IF EXISTS scans;";
  // Switching a new file to WAL takes an exclusive lock, and a scan starting at the
  // same moment may be refused at once (the busy handler is not called where waiting
  // could deadlock): such a refusal is retried for as long as the busy timeout.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The pause doubles from 5 ms up to a cap of 100 ms (5, 10, 20, 40, 80, 100, 100, ...) until the
  // next pause would pass the 10 s deadline.
  for (auto pause = std::chrono::milliseconds(5);;
       pause = std::min(pause * 2, std::chrono::milliseconds(100))) {
    if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) == SQLITE_OK) break;
    // The low byte holds the primary result code, so the extended busy and locked codes are
    // retried too.
    const int code = sqlite3_errcode(db) & 0xFF;
    if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) ||
        std::chrono::steady_clock::now() + pause > deadline) {
      return std::unexpected(sqlite_error(db, "preparing the scan cache " + path));
    }
    std::this_thread::sleep_for(pause);
  }
  return cache;
}

// The moved-from cache keeps a null handle, which its destructor passes to sqlite3_close, and that
// does nothing.
ScanCache::ScanCache(ScanCache&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), helper_(std::move(other.helper_)) {}
// Swapping hands this cache's old handle to other, whose destructor closes it.
ScanCache& ScanCache::operator=(ScanCache&& other) noexcept {
  std::swap(db_, other.db_);
  std::swap(helper_, other.helper_);
  return *this;
}
ScanCache::~ScanCache() {
  sqlite3_close(handle(db_));
}

// A failed prepare, a missing row, an unknown status or an undecodable result all count as a miss,
// so the caller scans again instead of failing. A hit needs path, helper, size and mtime to match.
std::optional<FileScan> ScanCache::find(const std::string& path, const FileStamp& key) {
  Statement st;
  if (sqlite3_prepare_v2(handle(db_),
                         "SELECT status, result, message FROM scan_results WHERE path=?1 AND "
                         "helper=?2 AND size=?3 AND mtime=?4",
                         -1, &st.stmt, nullptr) != SQLITE_OK) {
    return std::nullopt;
  }
  // SQLITE_STATIC is enough here because path and helper_ outlive the statement, which is
  // finalized when this function returns.
  sqlite3_bind_text(st.stmt, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
  sqlite3_bind_text(st.stmt, 2, helper_.data(), static_cast<int>(helper_.size()), SQLITE_STATIC);
  sqlite3_bind_int64(st.stmt, 3, key.size);
  sqlite3_bind_int64(st.stmt, 4, key.mtime_ns);
  if (sqlite3_step(st.stmt) != SQLITE_ROW) return std::nullopt;
  const auto column = [&](int i) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.stmt, i));
    // A NULL column reads as empty text.
    return std::string(text ? text : "");
  };
  const auto status = status_from_name(column(0));
  if (!status) return std::nullopt;
  // Only answered scans are ever stored, so a cached scan is marked answered as well.
  FileScan scan{
      .path = path, .status = *status, .message = column(2), .cached = true, .answered = true};
  // Only Found rows carry plug-ins; the other rows hold "{}" and their message.
  if (*status == ScanStatus::Found) {
    auto decoded = decode_scan_output(column(1));
    if (!decoded) return std::nullopt;
    auto* found = std::get_if<std::vector<PluginInfo>>(&decoded->result);
    if (!found) return std::nullopt;
    scan.plugins = std::move(*found);
  }
  return scan;
}

// An unanswered result is skipped and reported as success. A Found result is stored as the JSON of
// its plug-in list, which find decodes again, and the row replaces any earlier row for the path.
Result<void> ScanCache::store(const FileScan& scan, const FileStamp& key) {
  if (!scan.answered) return {};
  std::string result = "{}";
  if (scan.status == ScanStatus::Found) {
    result = ORVANE_TRY(to_json(ScanOutput{scan.plugins}));
  }
  Statement st;
  if (sqlite3_prepare_v2(handle(db_),
                         "INSERT OR REPLACE INTO scan_results (path, helper, size, mtime, status,"
                         " result, message) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                         -1, &st.stmt, nullptr) != SQLITE_OK) {
    return std::unexpected(sqlite_error(handle(db_), "writing the scan cache"));
  }
  // status views a string literal and result is a local, and both stay alive until the step below,
  // so static binding holds for them.
  const auto status = status_name(scan.status);
  sqlite3_bind_text(st.stmt, 1, scan.path.data(), static_cast<int>(scan.path.size()),
                    SQLITE_STATIC);
  sqlite3_bind_text(st.stmt, 2, helper_.data(), static_cast<int>(helper_.size()), SQLITE_STATIC);
  sqlite3_bind_int64(st.stmt, 3, key.size);
  sqlite3_bind_int64(st.stmt, 4, key.mtime_ns);
  sqlite3_bind_text(st.stmt, 5, status.data(), static_cast<int>(status.size()), SQLITE_STATIC);
  sqlite3_bind_text(st.stmt, 6, result.data(), static_cast<int>(result.size()), SQLITE_STATIC);
  sqlite3_bind_text(st.stmt, 7, scan.message.data(), static_cast<int>(scan.message.size()),
                    SQLITE_STATIC);
  if (sqlite3_step(st.stmt) != SQLITE_DONE) {
    return std::unexpected(sqlite_error(handle(db_), "writing the scan cache"));
  }
  return {};
}

std::string default_cache_path() {
  std::string base;
  // An XDG_CACHE_HOME that is set but empty falls back to HOME, as if it were unset.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const auto h = home(); !h.empty()) {
    base = h + "/.cache";
  } else {
    return {};  // not "/.cache" at the top of the file system
  }
  return base + "/orvane-bridge/scan.db";
}

}  // namespace orvane::tool
