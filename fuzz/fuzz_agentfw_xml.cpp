// Feeds arbitrary bytes to the XML document reader, both as a complete
// document and as one cut short, through a document class that records
// what it sees.
#include <agentfw/xml_data.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

class Recorder : public CXMLData {
public:
    void OnElement(bool start, const wchar_t *name, const wchar_t *const *attributes,
                   const wchar_t *text) override
    {
        seen += Path().size();
        if (const wchar_t *v = FindAttribute(attributes, L"app"))
            value = v;
        if (text != nullptr)
            value = text;
        std::wstring copy;
        GetValue(&copy, text, nullptr);
    }
    size_t seen = 0;
    std::wstring value;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Recorder whole;
    whole.ParseText(reinterpret_cast<const char *>(data), size, true);
    Recorder cut;
    cut.ParseText(reinterpret_cast<const char *>(data), size, false);
    return 0;
}
