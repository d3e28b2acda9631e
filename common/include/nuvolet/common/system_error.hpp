// System error numbers as the one-line texts both programs report.
#pragma once

#include <string>
#include <system_error>

namespace nuvolet::common {

// "No such file or directory (errno 2)"
std::string system_error_text(int err);
std::string system_error_text(const std::error_code& ec);

}  // namespace nuvolet::common
