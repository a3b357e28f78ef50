// A shared object without any VST2 entry point.
extern "C" __attribute__((visibility("default"))) int orvane_not_a_plugin() {
  return 0;
}
