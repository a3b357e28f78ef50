#pragma once
// The component class id of each test plug-in built in this folder, as the hosts'
// descriptors spell it: "ORVTEST" plus the variant (plugins.cpp declares the same).

#include <cstdio>
#include <string>

namespace orvane::vst3_test {

inline std::string component_id(unsigned variant) {
  char id[33];
  std::snprintf(id, sizeof id, "4F525654%08X436F6D7000000001", 0x45535400u + variant);
  return id;
}

}  // namespace orvane::vst3_test
