// The owner of a chart image.
#pragma once

#include "core/base/ownership.h"

#include <vtux/charts.h>

namespace vt {

// A chart image, freed (its file closed when it was never written) when it goes.
using chart_image_ptr = c_ptr<chart_image, chart_image_free>;

} // namespace vt
