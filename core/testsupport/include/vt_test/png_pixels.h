// Decoded PNG images for tests that check what a chart shows: the pixels
// as RGBA, read back with libpng. Header-only; its users link libpng.
#pragma once

#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vt_test {

struct Rgba {
    uint8_t r = 0, g = 0, b = 0, a = 0;
    bool operator==(const Rgba &o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};

struct PngPixels {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stored_format = 0; // PNG_FORMAT_* of the file as stored
    std::vector<uint8_t> rgba;  // empty when the bytes did not decode
    bool ok() const { return !rgba.empty(); }
    Rgba at(uint32_t x, uint32_t y) const
    {
        const uint8_t *p = rgba.data() + (static_cast<size_t>(y) * width + x) * 4;
        return {p[0], p[1], p[2], p[3]};
    }
};

// Decodes PNG bytes; `ok()` is false when libpng refuses them.
inline PngPixels decode_png(const std::string &bytes)
{
    PngPixels out;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        return out;
    out.stored_format = image.format;
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> buffer(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, buffer.data(), 0, nullptr)) {
        png_image_free(&image);
        return out;
    }
    out.width = image.width;
    out.height = image.height;
    out.rgba = std::move(buffer);
    return out;
}

} // namespace vt_test
