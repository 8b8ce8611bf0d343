// Kept for code that includes this name: the byte-order helpers live in
// byte_order.h.
#pragma once

#include "core/base/byte_order.h"
