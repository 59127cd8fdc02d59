/*
 * Defines GUID stream output here, so guid.h needs only <iosfwd>.
 */
#include "ble/winrt/ids/guid.h"

#include <ostream>

namespace quorvane::ble::winrt {

std::ostream& operator<<(std::ostream& out, const Guid& guid) {
  return out << ToString(guid);
}

}  // namespace quorvane::ble::winrt
