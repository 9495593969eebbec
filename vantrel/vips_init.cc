/*
 * Starts libvips behind a once flag; a throw inside call_once leaves the flag unset, which is what
 * lets a later call retry.
 */
#include "vantrel/vips_init.h"

#include <mutex>
#include <stdexcept>
#include <string>
#include <vips/vips8>

namespace vantrel {

void ensure_vips() {
  static std::once_flag started;
  std::call_once(started, [] {
    if (VIPS_INIT("vantrel") != 0) {
      std::string detail = vips_error_buffer();
      vips_error_clear();
      throw std::runtime_error("The image library could not start: " + detail);
    }
    vips_cache_set_max(0);
  });
}

}  // namespace vantrel
