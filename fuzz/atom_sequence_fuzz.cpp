// Fuzz target: reading an atom sequence a plug-in left in its output buffer. Every
// event and patch:Set read must lie inside the buffer (the sanitizer sees any read
// outside it, the buffer being an exact-size copy), and reading ends.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "formats/lv2/atoms.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::lv2;
  // Small URIDs, so that random words often name them.
  AtomUrids u;
  LV2_URID next = 1;
  for (LV2_URID* id : {&u.atom_Sequence, &u.atom_Chunk, &u.atom_Object, &u.atom_Float,
                       &u.atom_Double, &u.atom_Int, &u.atom_Long, &u.atom_Bool, &u.atom_URID,
                       &u.midi_MidiEvent, &u.patch_Set, &u.patch_property, &u.patch_value}) {
    *id = next++;
  }
  const std::vector<std::uint8_t> buffer(data, data + size);
  std::size_t events = 0;
  read_sequence(buffer, u, [&](const AtomEvent& e) {
    const auto* begin = buffer.data();
    if (e.body.data() < begin || e.body.data() + e.body.size() > begin + buffer.size())
      std::abort();
    ++events;
    (void)read_patch_set(e, u);
  });
  // Each event takes at least its 16-byte header.
  if (events > size / 16) std::abort();
  return 0;
}
