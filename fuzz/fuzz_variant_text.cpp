// Feeds arbitrary text to the variants' text forms: every type reads it with
// FromText and writes it back with ToText, and the raw bytes go through the
// Base64 decoder (which must never read past them).
#include <agentfw/portability.h>
#include <agentmsg/variant.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::wstring text;
    if (!Utf8ToWide(text, reinterpret_cast<const char *>(data), size))
        text.assign(data, data + size);
    text.erase(std::find(text.begin(), text.end(), L'\0'), text.end());
    for (int type = 0; type <= 17; ++type) {
        CVariant variant(L"p");
        variant.FromText(text.c_str(), type);
        std::wstring out;
        variant.ToText(out);
        CVariant copy(variant);
        copy.GetInt64();
        copy.GetDouble();
        copy.GetBinary();
    }
    std::unique_ptr<char[]> exact(new char[size > 0 ? size : 1]);
    if (size > 0)
        memcpy(exact.get(), data, size);
    CMessageBase64 coder;
    coder.Decode(exact.get(), size);
    CMessageBase64 again;
    again.Encode(coder.GetDecoded(), coder.GetDecodedLength());
    return 0;
}
