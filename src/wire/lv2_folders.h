#pragma once
// Where LV2 bundles live: one search rule for the helper (the vocabulary bundles
// it loads) and the command-line tool (the folders it scans).

#include <string>
#include <string_view>
#include <vector>

namespace orvane {

/// The LV2 folders in search order: the folders of `LV2_PATH` when it is set and not
/// empty, else ~/.lv2, /usr/local/lib/lv2, /usr/lib/lv2 and Debian's multiarch
/// folder (/usr/lib/<triplet>/lv2). Any thread; reads the environment.
[[nodiscard]] std::vector<std::string> lv2_folders();

/// The names of the LV2 vocabulary bundles (core.lv2, atom.lv2, ...): the helper
/// loads them for every plug-in; folder scans pass over them, as they hold none.
[[nodiscard]] const std::vector<std::string_view>& lv2_vocabulary_bundles();

}  // namespace orvane
