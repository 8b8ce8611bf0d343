// The scan client's reader of file-daemon replies over arbitrary bytes: it
// must refuse or accept without crashing or allocating beyond the input's
// announced limits; an accepted list that can be encoded reads back the same.
#include "daemons/vtconsole/filed_protocol.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    std::unique_ptr<filed_reply> reply;
    if (filed_decode_reply(data, size, reply) < 0)
        return 0;
    std::string bytes;
    if (!reply->has_params || pn_list_encode(*reply->params, bytes) != 0)
        return 0;
    pn_list_ptr again = pn_list_decode(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    if (!again || again->params.size() != reply->params->params.size())
        abort();
    std::string twice;
    if (pn_list_encode(*again, twice) != 0 || twice != bytes)
        abort();
    return 0;
}
