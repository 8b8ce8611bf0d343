/*
 * Holds a message's addresses and attachments, and gives XML documents their common reading and
 * writing steps. While a document is read, the object tracks the path of the open element and
 * collects its text, and passes both event kinds to OnElement, where PathIs tells which element is
 * meant.
 */
#include <agentfw/exceptions.h>
#include <agentfw/portability.h>
#include <agentmsg/msg_exceptions.h>
#include <agentmsg/msg_object.h>

#include <cwchar>
#include <new>

namespace msgsys {

CMessage::CMessage() : data_(std::make_unique<CMessageData>()) {}

CMessage::~CMessage() = default;

void CMessage::SetFrom(const wchar_t *text)
{
    data_->from = text ? text : L"";
}

void CMessage::SetTo(const wchar_t *text)
{
    data_->to = text ? text : L"";
}

void CMessage::AddVia(const wchar_t *text)
{
    if (!data_->via)
        data_->via = std::make_unique<std::list<std::wstring>>();
    data_->via->push_back(text ? text : L"");
}

void CMessage::AddAttachment(const wchar_t *path, const wchar_t *identifier)
{
    if (!data_->attachments) {
        data_->attachments.reset(new (std::nothrow) AttachmentMap);
        if (!data_->attachments)
            throw CMemoryException();
    }
    try {
        data_->attachments->emplace(identifier ? identifier : L"", path ? path : L"");
    } catch (const std::bad_alloc &) {
        if (data_->attachments->empty())
            data_->attachments.reset();
        throw MemoryException();
    }
}

bool CMessage::HasAttachment(const std::wstring &identifier) const
{
    return data_->attachments && data_->attachments->count(identifier) != 0;
}

// An unknown identifier throws even when no buffer is given. A long path is cut to fit: with size
// 4, three characters and the terminator are stored.
void CMessage::GetAttachmentFile(const wchar_t *identifier, wchar_t *buffer, int size) const
{
    if (!data_->attachments || data_->attachments->empty())
        throw CException(L"No attachments files", nullptr, -1);
    auto it = data_->attachments->find(identifier ? identifier : L"");
    if (it == data_->attachments->end())
        throw CException(L"Invalid attachment indentifier", nullptr, -1);
    if (buffer == nullptr || size <= 0)
        return;
    size_t n = std::min(it->second.size(), static_cast<size_t>(size) - 1);
    wmemcpy(buffer, it->second.c_str(), n);
    buffer[n] = L'\0';
}

// Goes on after a failed removal and forgets the whole list either way, so a second call has
// nothing to retry and returns true.
bool CMessage::RemoveAttachmentFiles()
{
    bool all = true;
    if (data_->attachments) {
        for (const auto &entry : *data_->attachments)
            if (RemoveFileW(entry.second.c_str()) != 0)
                all = false;
        data_->attachments.reset();
    }
    return all;
}

} // namespace msgsys

// The path is extended before OnElement, so PathIs already matches the element being opened.
// Clearing the text here means a parent receives only what follows its last child.
void CXMLDataObject::XmlStartElement(const wchar_t *name, const wchar_t *const *attributes)
{
    collected_.clear();
    path_ += L'/';
    path_ += name;
    OnElement(true, name, attributes, nullptr, 0);
}

void CXMLDataObject::XmlEndElement(const wchar_t *name)
{
    // Must come before the path is cut, so that the handler still sees the ending element. Ending
    // "b" then turns "/a/b" into "/a".
    OnElement(false, name, nullptr, collected_.c_str(), static_cast<int>(collected_.size()));
    // Unbalanced events can never make the path shorter than empty.
    size_t cut = wcslen(name) + 1;
    if (path_.size() >= cut)
        path_.resize(path_.size() - cut);
    collected_.clear();
}

// Appends, because a text may arrive in several pieces.
void CXMLDataObject::XmlCData(const wchar_t *text, int count)
{
    if (text != nullptr && count > 0)
        collected_.append(text, static_cast<size_t>(count));
}

// A text with no UTF-8 form gives an empty result. The pointer stays good until the next encoding
// or the end of the object.
const char *CXMLDataObject::SetEncodedText(const std::wstring &text)
{
    if (!WideToUtf8(encoded_, text.c_str(), text.size()))
        encoded_.clear();
    return encoded_.c_str();
}

bool CXMLDataObject::PathIs(const wchar_t *path) const
{
    return path != nullptr && wcscasecmp(path_.c_str(), path) == 0;
}
