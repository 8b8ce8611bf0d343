// Feeds outside text to the parsers of the settings API: IPv4 networks, the
// compressed text form and its Base64, and the value handlers (action
// lists, modes, addresses, IP lists, rule lists, group orders, statistics).
// The first byte picks the parser, the rest is its input.
#include <vtux/app_protocols.h>
#include <vtux/proxy_settings.h>
#include <vtux/settings.h>
#include <vtux/setts_handlers.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Round trip through a handler triple: load, store, load the stored text.
template <typename Slot>
void round_trip(setts_load_fn load, setts_store_fn store, setts_free_fn free_fn, const std::string &text)
{
    Slot slot{};
    if (load(text.c_str(), static_cast<int>(text.size()), &slot) == 0) {
        char *out = nullptr;
        int length = 0;
        if (store(&out, &length, &slot) == 0 && out != nullptr) {
            Slot again{};
            if (load(out, length, &again) == 0)
                free_fn(&again);
        }
        free(out);
    }
    free_fn(&slot);
}

void group_order(const std::string &text)
{
    sa_group_settings groups[3] = {};
    char a[] = "a", b[] = "b", c[] = "c";
    groups[0].name = a;
    groups[1].name = b;
    groups[2].name = c;
    void *pointers[3] = {&groups[0], &groups[1], &groups[2]};
    sa_settings rec{};
    rec.groups.elements = pointers;
    rec.groups.count = 3;
    if (load_group_order(text.c_str(), static_cast<int>(text.size()), &rec.group_order) == 0) {
        char *out = nullptr;
        int length = 0;
        if (store_group_order(&out, &length, &rec.group_order) != 0)
            abort(); // a loaded order is always a permutation
        free(out);
    }
    free_group_order(&rec.group_order);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (data[0] % 10) {
    case 0: {
        uint32_t network = 0, mask = 0;
        if (setts_parse_network(text.c_str(), &network, &mask) == 0 && (network & ~mask) != 0)
            abort();
        break;
    }
    case 1: {
        char *slot = nullptr;
        setts_text_to_slot(&slot, text.data(), static_cast<int>(text.size()), SETTS_KIND_TEXT,
                           SETTS_FLAG_COMPRESSED | SETTS_FLAG_BASE64, nullptr);
        free(slot);
        break;
    }
    case 2: {
        unsigned char *bytes = nullptr;
        size_t length = 0;
        setts_base64_decode(text.c_str(), &bytes, &length);
        free(bytes);
        break;
    }
    case 3:
        round_trip<setts_actions>(load_actions, store_actions, free_actions, text);
        round_trip<uint32_t>(load_failure_action, store_failure_action, free_failure_action, text);
        round_trip<uint32_t>(load_x_fwd_for, store_x_fwd_for, free_x_fwd_for, text);
        break;
    case 4:
        // Only the forms that resolve nothing: "x..." and "*:port".
        if (!text.empty() && (text[0] == 'x' || text.rfind("*:", 0) == 0))
            round_trip<setts_address>(load_address, store_address, free_address, text);
        break;
    case 5:
        round_trip<setts_ip_list>(sa_load_ip_list, sa_store_ip_list, sa_free_ip_list, text);
        break;
    case 6:
        round_trip<setts_regexp_list>(load_regexp_list, store_regexp_list, free_regexp_list, text);
        break;
    case 7:
        group_order(text);
        break;
    case 8: {
        http_group_stats_settings stats{};
        load_group_stats(text.c_str(), static_cast<int>(text.size()), &stats.stats);
        free_group_stats(&stats.stats);
        get_proto_id(text.c_str());
        break;
    }
    default: {
        for (int kind = SETTS_KIND_INT; kind <= SETTS_KIND_VERDICT; ++kind) {
            int32_t slot = 0;
            setts_text_to_slot(&slot, text.data(), static_cast<int>(text.size()), kind, 0, nullptr);
        }
        setts_network net{};
        setts_text_to_slot(&net, text.data(), static_cast<int>(text.size()), SETTS_KIND_NETWORK, 0, nullptr);
        break;
    }
    }
    return 0;
}
