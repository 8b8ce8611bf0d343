#include "logd.h"
#include <gtest/gtest.h>
TEST(LogdUnit, Placeholder) {}
