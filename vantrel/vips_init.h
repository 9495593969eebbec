// One-time start of libvips for every part of the library that uses it.
#ifndef VANTREL_VIPS_INIT_H_
#define VANTREL_VIPS_INIT_H_

namespace vantrel {

// Starts libvips the first time it is called and does nothing afterwards; call it before any
// vips operation. Thread-safe. Also switches off the vips operation cache: every operation the
// library runs works on a freshly decoded image, so a cache would only hold memory (and keep
// references to caller-owned pixel buffers). Throws std::runtime_error when libvips cannot
// start; later calls then try again.
void ensure_vips();

}  // namespace vantrel

#endif  // VANTREL_VIPS_INIT_H_
