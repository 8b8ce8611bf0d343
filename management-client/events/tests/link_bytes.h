// Agent link messages built by hand from the item layout (int item: tag 1
// and the value; string item: tag 2, byte count, text and its zero byte;
// all little-endian words), for the tests of the event senders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace link_bytes {

using Bytes = std::vector<unsigned char>;

inline void Word(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
inline void Int(Bytes &b, int32_t v)
{
    Word(b, 1);
    Word(b, static_cast<uint32_t>(v));
}
inline void Str(Bytes &b, const std::string &text)
{
    Word(b, 2);
    Word(b, static_cast<uint32_t>(text.size() + 1));
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
}

struct Event {
    std::string source, object, title, text;
    int32_t code = 0, subcode = 0, result = 0, flags = 0;
    Bytes data;
    std::vector<std::string> attachments;
};

// The AGENT_MSG_EVENT message of an event.
inline Bytes EventMessage(const Event &e)
{
    Bytes b;
    Int(b, 2);
    Int(b, 0);
    Str(b, e.source);
    Str(b, e.object);
    Str(b, e.title);
    Str(b, e.text);
    Int(b, e.code);
    Int(b, e.subcode);
    Int(b, e.result);
    Int(b, e.flags);
    Int(b, static_cast<int32_t>(e.data.size()));
    b.insert(b.end(), e.data.begin(), e.data.end());
    Int(b, static_cast<int32_t>(e.attachments.size()));
    for (const std::string &a : e.attachments)
        Str(b, a);
    return b;
}

inline Bytes RegisterMessage(const std::string &guid)
{
    Bytes b;
    Int(b, 1);
    Str(b, guid);
    return b;
}

} // namespace link_bytes
