/*
 * Builds, on first call, one bounded stream over standard output that every later call shares.
 */
#include "line_output.h"

#include <unistd.h>

#include "streams/bounded_output.h"

namespace vesk::fan {

std::ostream& bounded_standard_output() {
  static streams::BoundedOutput buffer(STDOUT_FILENO, kLineWriteBound);
  static std::ostream stream(&buffer);
  return stream;
}

}  // namespace vesk::fan
