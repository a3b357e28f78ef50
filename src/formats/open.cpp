/*
 * Routes open and scan requests to the mock plug-ins or to one format back end. Both first reject
 * paths containing NUL and then test for the mock path, so a mock path never reaches a real
 * loader. After that, open dispatches on the declared format and scan on the lower-cased file
 * extension.
 */
#include "formats/open.h"

#include "formats/au/au.h"
#include "formats/clap/clap.h"
#include "formats/lv2/lv2.h"
#include "formats/mock/mock.h"
#include "formats/vst2/vst2.h"
#include "formats/vst3/vst3.h"
#include "wire/text.h"

namespace orvane {

Result<std::unique_ptr<Plugin>> open(const PluginInfo& info) {
  ORVANE_TRY_VOID(refuse_nul(info.plugin.path));
  if (is_mock_path(info.plugin.path)) return mock::open(info);
  switch (info.plugin.format) {
    case Format::Clap:
      return clap::open(info);
    case Format::Vst3:
      return vst3::open(info);
    case Format::Vst2:
      return vst2::open(info);
    case Format::AudioUnit:
      return au::open(info);
    case Format::Lv2:
      return lv2::open(info);
  }
  // Reached only for a format value outside the listed enumerators, since every case returns.
  return fail("unknown plug-in format");
}

Result<std::vector<PluginInfo>> scan(std::string_view path) {
  ORVANE_TRY_VOID(refuse_nul(path));
  if (is_mock_path(path)) return infos();
  const std::string_view extension = path_extension(path);
  // An extension that is not valid UTF-8 becomes empty. An empty extension matches no case and
  // ends in the unsupported-format failure.
  const std::string lower = is_valid_utf8(extension) ? ascii_lower(extension) : std::string();
  if (lower == "vst" || lower == "so") return vst2::scan(path);
  if (lower == "component") return au::scan_bundle(path);
  if (lower == "clap") return clap::scan(path);
  if (lower == "vst3") return vst3::scan(path);
  if (lower == "lv2") return lv2::scan(path);
  return fail("unsupported plug-in format: " + std::string(path));
}

}  // namespace orvane
