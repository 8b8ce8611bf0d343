/*
 * Gives exception objects their own copies of wide texts, allocated without throwing, so when
 * memory runs out the text is null while the code is kept.
 */
#include <agentfw/exceptions.h>
#include <agentfw/portability.h>

#include <cerrno>
#include <cwchar>
#include <new>

namespace {

std::unique_ptr<wchar_t[]> CopyText(const wchar_t *text)
{
    if (text == nullptr)
        return nullptr;
    // Counts the terminator too: for "abc" four characters are copied.
    size_t n = wcslen(text) + 1;
    std::unique_ptr<wchar_t[]> copy(new (std::nothrow) wchar_t[n]);
    if (copy)
        wmemcpy(copy.get(), text, n);
    return copy;
}

constexpr int kSystemTextCapacity = 256;

} // namespace

Exception::Exception(const wchar_t *text, const wchar_t *detail, int code)
    : code_(code), text_(CopyText(text)), detail_(CopyText(detail))
{
}

Exception::Exception(const Exception &other)
    : code_(other.code_), text_(CopyText(other.text_.get())), detail_(CopyText(other.detail_.get()))
{
}

Exception &Exception::operator=(const Exception &other)
{
    if (this != &other) {
        code_ = other.code_;
        text_ = CopyText(other.text_.get());
        detail_ = CopyText(other.detail_.get());
    }
    return *this;
}

Exception::~Exception() = default;

void Exception::SetSystemError(int code)
{
    code_ = code;
    // With ENOMEM this allocation may itself fail; the exception then carries code_ and a null
    // text_.
    text_.reset(new (std::nothrow) wchar_t[kSystemTextCapacity]);
    if (text_)
        SystemErrorText(code, text_.get(), kSystemTextCapacity);
}

MemoryException::MemoryException()
{
    SetSystemError(ENOMEM);
}

SystemException::SystemException()
{
    // errno is read at construction, so no call that may change it should come between the failure
    // and this object.
    SetSystemError(errno);
}

SocketException::SocketException()
{
    SetSystemError(errno);
}
