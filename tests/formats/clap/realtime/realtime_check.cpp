// Proves that the CLAP processor's per-block work allocates nothing: every global
// allocation made while a block runs on this thread is counted.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "formats/clap/instance.h"
#include "formats/open.h"

namespace {
thread_local bool g_counting = false;
std::atomic<int> g_allocations{0};

void* counted(std::size_t size) {
  if (g_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) {
  return counted(size);
}
void* operator new[](std::size_t size) {
  return counted(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

int main() {
  using namespace orvane;
  PluginInfo info;
  info.plugin.format = Format::Clap;
  info.plugin.path = std::string(ORVANE_TEST_PLUGIN_DIR) + "/clap/full.clap";
  info.plugin.id = "org.orvane.test.full";
  auto plugin = open(info);
  if (!plugin) {
    std::fprintf(stderr, "open: %s\n", plugin.error().chain().c_str());
    return 1;
  }
  auto processor = (*plugin)->processor(48000.0, 256);
  if (!processor) return 1;

  std::vector<float> in(256, 0.5f), out_l(256), out_r(256);
  std::vector<Event> out_storage(64);
  EventList out_events(out_storage.data(), 64);
  std::vector<Event> events = {Event::param_value(3, 10, 0.25), Event::note_on(5, 0, 60, 1.0f),
                               Event::param_value(400, 99, 1.0)};
  ProcessBlock block;
  block.input_left = in;
  block.input_right = in;
  block.output_left = out_l;
  block.output_right = out_r;
  block.events = events;
  block.out_events = &out_events;
  block.frames = 256;

  // The plug-in's own parameter output exercises the conversion back to events.
  void* handle = dlopen(info.plugin.path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  auto* act =
      handle ? reinterpret_cast<void (*)(const char*)>(dlsym(handle, "orvane_test_act")) : nullptr;
  if (act == nullptr) return 1;
  for (int i = 0; i < 100; ++i) {
    if (i % 10 == 0) act("emit");
    (*plugin)->set_value(10, (i % 10) / 10.0);  // main-thread changes through the queue
    out_events.clear();
    g_counting = true;
    (*processor)->process(block);
    (*processor)->reset();
    g_counting = false;
  }
  dlclose(handle);
  const int allocations = g_allocations.load();
  std::printf("allocations during 100 blocks: %d\n", allocations);
  return allocations == 0 ? 0 : 1;
}
