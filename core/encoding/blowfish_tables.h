// The initial Blowfish tables (hexadecimal digits of pi).
#pragma once

#include <cstdint>

namespace vt::blowfish {

extern const uint32_t kInitialP[18];      // the P-array
extern const uint32_t kInitialS[4][256];  // the four S-boxes

} // namespace vt::blowfish
