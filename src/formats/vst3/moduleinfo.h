#pragma once
// Reading the moduleinfo.json a VST3 bundle may ship. The text comes from the plug-in
// and is taken as it is: comments and trailing commas are cleaned away first, and
// anything the reader does not understand is an error, never a crash.

#include <string>
#include <string_view>
#include <vector>

#include "wire/error.h"

namespace orvane::vst3 {

/// One audio-module class described by moduleinfo.json.
struct ModuleClass {
  std::string cid;  // the "CID" text exactly as written
  std::string name;
  std::string vendor;
  std::string version;
  std::vector<std::string> sub_categories;

  bool operator==(const ModuleClass&) const = default;
};

/// `text` without block and line comments, and without every comma whose next
/// character other than white space is '}' or ']'. Strings are copied untouched.
/// Any thread.
[[nodiscard]] std::string clean_module_info(std::string_view text);

/// The audio-module classes of a moduleinfo.json text (cleaned first). Errors: the
/// JSON reader's message, "moduleinfo.json has no classes", "bad class id <quoted cid>
/// in moduleinfo.json". An empty list is not an error. Any thread.
[[nodiscard]] Result<std::vector<ModuleClass>> read_module_info(std::string_view text);

}  // namespace orvane::vst3
