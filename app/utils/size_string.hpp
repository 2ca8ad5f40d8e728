#pragma once

#include <string>

namespace tandrel::app {

// A size for people, in powers of 1000 with one decimal above the bytes:
// "999 Bytes", "1.0 KB", "1.2 MB", "3.4 GB". The unit is chosen before the
// number is rounded, so 999.5 bytes read "1000 Bytes".
std::string sizeString(double bytes);

}  // namespace tandrel::app
