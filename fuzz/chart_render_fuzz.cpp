// Charts from arbitrary requests: image size, margins, flags, texts with any
// style and place, series of any samples. Whatever is asked, rendering and
// encoding stay inside the pixel matrix (AddressSanitizer watches it).
#include "scripting/charts/chart_internal.h"

#include "scripting/charts/chart_owner.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Every pixel is painted, filtered and compressed, so the image's area sets
// the pace. No branch of the renderer needs more room than this: a glyph
// cell is 6 x 13, the grid steps 10 pixels, a legend row is 39 high and a
// legend entry (40 characters at most) is 240 wide, so either side still
// holds several of each, misses them all, or cuts them off.
constexpr int32_t kMostWidth = 128;
constexpr int32_t kMostHeight = 64;
// How far margins and texts may lie outside the image.
constexpr int32_t kOutside = 50;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    chart_image *raw = nullptr;
    if (chart_image_create(nullptr, in.ConsumeIntegralInRange<int32_t>(1, kMostWidth),
                           in.ConsumeIntegralInRange<int32_t>(1, kMostHeight), &raw) != 0)
        return 0;
    vt::chart_image_ptr image(raw);
    // Margins stay near the image: callers set them, never outside input.
    image->margin_left = in.ConsumeIntegralInRange<int32_t>(-kOutside, kMostWidth);
    image->margin_right = in.ConsumeIntegralInRange<int32_t>(-kOutside, kMostWidth);
    image->margin_bottom = in.ConsumeIntegralInRange<int32_t>(-kOutside, kMostHeight);
    image->margin_top = in.ConsumeIntegralInRange<int32_t>(-kOutside, kMostHeight);
    image->flags = in.ConsumeIntegral<uint32_t>();

    const int items = in.ConsumeIntegralInRange(0, 24);
    for (int i = 0; i < items && in.remaining_bytes() > 0; i++) {
        const std::string text = in.ConsumeRandomLengthString(40);
        switch (in.ConsumeIntegralInRange(0, 5)) {
        case 0:
            chart_set_title(image.get(), text.c_str());
            break;
        case 1:
            chart_set_xtitle(image.get(), text.c_str());
            break;
        case 2:
            chart_set_ytitle(image.get(), text.c_str());
            break;
        case 3: {
            const char *labels[] = {text.c_str(), "", text.c_str()};
            chart_add_x_labels(image.get(), labels, in.ConsumeIntegralInRange<uint32_t>(1, 3));
            break;
        }
        case 4:
            vt::charts::draw_text(image.get(), text, in.ConsumeIntegral<uint32_t>(),
                                  in.ConsumeIntegralInRange<int32_t>(-kOutside, kMostWidth + kOutside),
                                  in.ConsumeIntegralInRange<int32_t>(-kOutside, kMostHeight + kOutside),
                                  vt::charts::kBlack);
            break;
        default: {
            std::vector<int64_t> samples(in.ConsumeIntegralInRange<size_t>(0, 2000));
            for (int64_t &s : samples)
                s = in.remaining_bytes() > 0 ? in.ConsumeIntegral<int64_t>() : 0;
            const chart_color colour = {in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>(),
                                        in.ConsumeIntegral<uint8_t>(), 255};
            chart_add_series(image.get(), text.c_str(), samples.data(), static_cast<uint32_t>(samples.size()), colour);
            break;
        }
        }
    }
    unsigned char *png = nullptr;
    uint32_t length = 0;
    chart_write_png_memory(image.get(), &png, &length);
    free(png);
    return 0;
}
