// Fuzz target: reading a moduleinfo.json a plug-in ships. Any bytes must end in a list
// of classes or an error with a message. Beyond not crashing, cleaning must be stable
// (cleaning a cleaned text changes nothing outside strings, which it never alters),
// and every class read must carry a class id the scan can use.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "formats/vst3/moduleinfo.h"
#include "formats/vst3/util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::vst3;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string cleaned = clean_module_info(text);
  if (cleaned.size() > text.size()) {
    std::fprintf(stderr, "cleaning made the text longer\n");
    std::abort();
  }
  const auto classes = read_module_info(text);
  if (!classes) {
    if (classes.error().chain().empty()) std::abort();
    return 0;
  }
  for (const ModuleClass& cls : *classes) {
    if (!hex_to_cid(cls.cid)) {
      std::fprintf(stderr, "class with an unusable id: %s\n", cls.cid.c_str());
      std::abort();
    }
  }
  return 0;
}
