/*
 * Loads an LV2 bundle and, before lilv reads more of a plug-in, checks that the plug-in's data
 * files and binary are regular files inside the bundle folder. open_bundle records the canonical
 * folder path. inside compares it against the canonical form of each data file and of the binary
 * that check_plugin gets from lilv.
 */
#include "formats/lv2/bundle.h"

#include <filesystem>
#include <system_error>

#include "wire/text.h"

namespace orvane::lv2 {
namespace fs = std::filesystem;
namespace {

bool inside(const std::string& folder, const std::string& file) {
  std::error_code ec;
  const std::string real = fs::weakly_canonical(file, ec).string();
  if (ec) return false;
  // weakly_canonical resolves links and ".." in the part of the path that exists, so a path that
  // climbs out fails the prefix test. The '/' check keeps /a/bc from counting as inside /a/b, and
  // a path equal to the folder itself is refused.
  return real.size() > folder.size() + 1 && real.starts_with(folder) && real[folder.size()] == '/';
}

}  // namespace

Result<Bundle> open_bundle(World& world, std::string_view path) {
  Bundle bundle;
  bundle.uri = ORVANE_TRY(world.load_bundle(path));
  std::error_code ec;
  bundle.folder = fs::canonical(fs::path(path), ec).string();
  if (ec) return fail(Error::os(ec.value()));
  while (bundle.folder.size() > 1 && bundle.folder.back() == '/') bundle.folder.pop_back();
  return bundle;
}

Result<void> check_plugin(const World& world, const Bundle& bundle, const LilvPlugin* plugin) {
  (void)world;
  const std::string uri = node_text(lilv_plugin_get_uri(plugin));
  const auto refuse = [&](std::string why) {
    return fail(Error(std::move(why)).context("plug-in " + uri));
  };
  const LilvNodes* data = lilv_plugin_get_data_uris(plugin);
  // The checks run in order for each data file, and the first one that fails ends the whole check.
  LILV_FOREACH(nodes, it, data) {
    const auto file = file_path(lilv_nodes_get(data, it));
    if (!file) return refuse("its data is not a local file");
    if (!inside(bundle.folder, *file)) {
      return refuse("its data lies outside the bundle: " + lossy_utf8(*file));
    }
    std::error_code ec;
    // A filesystem error makes is_regular_file return false, so it is reported as a missing file.
    if (!fs::is_regular_file(*file, ec)) {
      return refuse("its data file is missing: " + lossy_utf8(*file));
    }
    if (auto turtle = check_turtle(*file); !turtle) {
      return fail(std::move(turtle)
                      .error()
                      .context(lossy_utf8(fs::path(*file).filename().string()) +
                               " is not valid Turtle")
                      .context("plug-in " + uri));
    }
  }
  const auto binary = file_path(lilv_plugin_get_library_uri(plugin));
  if (!binary) return refuse("it names no binary");
  if (!inside(bundle.folder, *binary)) {
    return refuse("its binary lies outside the bundle: " + lossy_utf8(*binary));
  }
  std::error_code ec;
  if (!fs::is_regular_file(*binary, ec)) {
    return refuse("its binary is missing: " + lossy_utf8(*binary));
  }
  return {};
}

}  // namespace orvane::lv2
