// One request of the scan client for tests that scan through vtscand: the
// record made ready for a path with the same action mask in every category,
// sent, its reported objects listed, and freed with the object. Header-only
// (it links where the test links the core library).
#pragma once

#include <vtux/libscan.h>

#include <string>
#include <utility>
#include <vector>

namespace vt_test {

class ScanRequest {
public:
    // `mask`: LIBSCAN_DISINFECT and LIBSCAN_DELETE; `common`: the common flags.
    explicit ScanRequest(std::string path, uint32_t mask = 3, uint32_t common = LIBSCAN_OBJECTS)
        : path_(std::move(path))
    {
        libscan_request_init(&r);
        r.path = path_.c_str();
        for (auto &c : r.category)
            c.mask = mask;
        r.common_flags = common;
    }
    ~ScanRequest() { libscan_request_uninit(&r); }
    ScanRequest(const ScanRequest &) = delete;
    ScanRequest &operator=(const ScanRequest &) = delete;

    core_error_code send() { return libscan_send_request(&r); }
    // The names of the reported objects as the client gives them, the newest first.
    std::vector<std::string> objects() const
    {
        std::vector<std::string> names;
        for (libscan_object **o = r.objects; o != nullptr && *o != nullptr; o++)
            names.push_back((*o)->object_name);
        return names;
    }

    libscan_request r;

private:
    std::string path_;
};

} // namespace vt_test
