// Fuzz target: reading a property list in either form from any bytes. Beyond not
// crashing, hanging or allocating without bound, a list that reads must write in the
// binary form and read back to the same tree, also through the CoreFoundation values.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/cf_values.h"
#include "platform/plist.h"

namespace {

// Trees compare through their binary form, so NaN reals compare equal to themselves.
std::vector<std::uint8_t> binary_of(const orvane::platform::plist::Value& tree, const char* what) {
  auto bytes = orvane::platform::plist::write_binary(tree);
  if (!bytes) {
    std::fprintf(stderr, "%s does not write: %s\n", what, bytes.error().chain().c_str());
    std::abort();
  }
  return std::move(*bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace plist = orvane::platform::plist;
  namespace cf = orvane::platform::cf;
  const auto document = plist::read(std::span(data, size));
  if (!document) {
    if (document.error().chain().empty()) std::abort();
    return 0;
  }
  const auto written = binary_of(document->root, "a tree read");
  const auto again = plist::read(written);
  if (!again) {
    std::fprintf(stderr, "written list does not read: %s\n", again.error().chain().c_str());
    std::abort();
  }
  if (binary_of(again->root, "a tree read back") != written) {
    std::fprintf(stderr, "tree does not round-trip through the binary form\n");
    std::abort();
  }
  const cf::Ref values = cf::from_plist(document->root);
  const auto tree = cf::to_plist(values.get());
  if (!tree || binary_of(*tree, "a tree from values") != written) {
    std::fprintf(stderr, "tree does not round-trip through the values\n");
    std::abort();
  }
  return 0;
}
