/*
 * Keeps a GUID in binary form and makes its text only on request, in a buffer inside the object.
 * An empty first character marks that text as not yet made, so constructors and assignments clear
 * it along with setting a new value.
 */
#include <agentfw/exceptions.h>
#include <agentfw/portability.h>
#include <agentmsg/guid.h>

#include <uuid/uuid.h>

#include <cstring>

CGuid::CGuid(bool generate)
{
    if (generate)
        uuid_generate(value_);
    else
        uuid_clear(value_);
    text_[0] = L'\0';
}

CGuid::CGuid(const CGuid &other)
{
    memcpy(value_, other.value_, sizeof value_);
    text_[0] = L'\0';
}

CGuid::CGuid(const wchar_t *text)
{
    uuid_clear(value_);
    text_[0] = L'\0';
    Parse(text);
}

CGuid::~CGuid()
{
    text_[0] = L'\0';
}

// Null gives the null GUID, while text that GuidFromText rejects raises SystemException.
void CGuid::Parse(const wchar_t *text)
{
    if (text == nullptr) {
        uuid_clear(value_);
        return;
    }
    if (GuidFromText(text, value_) != 0)
        throw SystemException();
}

CGuid &CGuid::operator=(const CGuid &other)
{
    text_[0] = L'\0';
    memcpy(value_, other.value_, sizeof value_);
    return *this;
}

CGuid &CGuid::operator=(const wchar_t *text)
{
    text_[0] = L'\0';
    Parse(text);
    return *this;
}

bool CGuid::operator==(const CGuid &other) const
{
    return uuid_compare(value_, other.value_) == 0;
}

bool CGuid::operator<(const CGuid &other) const
{
    return memcmp(value_, other.value_, sizeof value_) < 0;
}

bool CGuid::IsNull() const
{
    return uuid_is_null(value_) != 0;
}

// The pointer refers to this object's buffer, so a later assignment to the object changes the
// text.
const wchar_t *CGuid::GetText() const
{
    if (text_[0] == L'\0')
        GuidToText(value_, text_);
    return text_;
}
