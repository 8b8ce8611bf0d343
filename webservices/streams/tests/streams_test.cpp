#include "streams/streams.h"

#include <gtest/gtest.h>

int placeholder_never_used;
