// SPDX-License-Identifier: MIT
#include "ce/receive/error.h"

#include <cstring>

namespace ce::receive {

Error system_error(const std::string& what, int errnum) {
  return Error(what + ": " + std::strerror(errnum));
}

}  // namespace ce::receive
