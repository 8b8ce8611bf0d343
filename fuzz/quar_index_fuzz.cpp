// The quarantine journal reader and the index image checks.
#include "protection/quarantine/quar_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    lq_journal journal;
    if (lq_journal_parse(&journal, data, size) == VT_OK && journal.records.size() > kJournalMaxRecords)
        __builtin_trap();
    lq_index_verify_image(data, size);
    return 0;
}
