// Compiled by `ctest -R macos.availability_marks`, which expects it to be
// refused: Apple's libc++ has floating-point std::to_chars only from macOS 13,
// so for the helpers' deployment target the call is an error, not a build.
#include <charconv>

std::to_chars_result shortest(char* first, char* last, double value) {
  return std::to_chars(first, last, value);
}
