/*
 * Turns errno values and error codes into messages that also carry the number.
 */
#include "nuvolet/common/system_error.hpp"

#include <cstring>

namespace nuvolet::common {

std::string system_error_text(int err) {
  return std::string(std::strerror(err)) + " (errno " + std::to_string(err) + ")";
}

std::string system_error_text(const std::error_code& ec) {
  // Values of these two categories are errno numbers on POSIX systems, so they share the errno
  // form.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return system_error_text(ec.value());
  }
  return ec.message() + " (error " + std::to_string(ec.value()) + ")";
}

}  // namespace nuvolet::common
