#pragma once
// Large short-lived buffers (plug-in states of hundreds of megabytes, their hex
// text, the frames carrying them) are filled once, front to back. With 4 KiB pages
// the page faults of that first touch cost more than the work itself, so such
// buffers ask for transparent huge pages before they are touched.

#include <cstddef>

namespace orvane::platform {

/// Asks the kernel to back the whole 2 MiB blocks inside [data, data + size) with
/// huge pages. Does nothing for small ranges or where the kernel does not support
/// it; only ever a hint. Call it before the memory is first written. Any thread.
void advise_huge_pages(void* data, std::size_t size);

}  // namespace orvane::platform
