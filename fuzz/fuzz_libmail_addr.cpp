// The mail client's address extraction over header texts from mails: both
// forms must agree on what they accept, the buffer form must give the
// untrimmed address cut to its buffer, and the allocating form that
// address without its surrounding blanks.
#include <vtux/libmail.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 4096)
        return 0;
    const uint32_t small = data[0] % 16 + 1;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    text = text.c_str(); // a header text ends at its first zero byte

    char *address = nullptr;
    core_error_code rc = libmail_extract_addr(text.c_str(), &address);
    std::vector<char> whole(text.size() + 1), cut(small);
    core_error_code rc_whole = libmail_extract_addr2(text.c_str(), whole.data(), static_cast<uint32_t>(whole.size()));
    core_error_code rc_cut = libmail_extract_addr2(text.c_str(), cut.data(), small);
    if (rc != rc_whole || rc != rc_cut || (rc == VT_OK) != (address != nullptr))
        abort();
    if (rc == VT_OK) {
        std::string untrimmed = whole.data();
        if (strlen(cut.data()) != std::min<size_t>(untrimmed.size(), small - 1) ||
            untrimmed.compare(0, strlen(cut.data()), cut.data()) != 0)
            abort();
        size_t begin = 0, end = untrimmed.size();
        while (begin < end && isspace(static_cast<unsigned char>(untrimmed[begin])))
            begin++;
        while (end > begin && isspace(static_cast<unsigned char>(untrimmed[end - 1])))
            end--;
        if (untrimmed.substr(begin, end - begin) != address)
            abort();
    }
    free(address);
    return 0;
}
