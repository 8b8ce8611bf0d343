/*
 * Fills the messaging exceptions, each keeping its code, message and detail in a data object of
 * its own. Those for system failures start empty, then SetSystemError looks up the text of an
 * errno value and SetValues stores both; a failed parse takes its code and text from the parser
 * instead.
 */
#include <agentfw/portability.h>
#include <agentmsg/msg_exceptions.h>

#include <expat.h>

#include <cerrno>
#include <cstdio>

namespace msgsys {

namespace {

constexpr int kTextCapacity = 256;

std::wstring SystemText(int code)
{
    wchar_t text[kTextCapacity];
    SystemErrorText(code, text, kTextCapacity);
    return text;
}

} // namespace

CException::CException() : data_(std::make_unique<CExceptionData>()) {}

// A null message or detail becomes empty text, since a wide string cannot be built from a null
// pointer.
CException::CException(const wchar_t *message, const wchar_t *detail, int code)
    : data_(std::make_unique<CExceptionData>(code, message ? message : L"", detail ? detail : L""))
{
}

CException::CException(const CException &other) : data_(std::make_unique<CExceptionData>(*other.data_)) {}

CException &CException::operator=(const CException &other)
{
    if (this != &other)
        *data_ = *other.data_;
    return *this;
}

CException::~CException() = default;

void CException::SetSystemError(int code)
{
    SetValues(code, SystemText(code));
}

void CException::SetValues(int code, std::wstring message)
{
    data_->code = code;
    data_->message = std::move(message);
    data_->detail.clear();
}

CMemoryException::CMemoryException()
{
    SetSystemError(ENOMEM);
}

// errno is read here, so the throw must come before any call that could change it.
CSystemException::CSystemException()
{
    SetSystemError(errno);
}

CSocketException::CSocketException()
{
    SetSystemError(errno);
}

// For errors that errno does not hold, such as the ETIMEDOUT returned by PollFor.
CSocketException::CSocketException(int code)
{
    SetSystemError(code);
}

CTcpServerException::CTcpServerException()
{
    SetSystemError(errno);
}

CXmlException::CXmlException(XML_ParserStruct *parser)
{
    const XML_LChar *what = XML_ErrorString(XML_GetErrorCode(parser));
    char narrow[kTextCapacity];
    snprintf(narrow, sizeof narrow, "%s (line %lu)", what ? what : "",
             static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)));
    wchar_t wide[kTextCapacity];
    MultiToWide(wide, kTextCapacity, narrow);
    SetValues(static_cast<int>(XML_GetErrorCode(parser)), wide);
}

CXmlException::CXmlException(const wchar_t *message, int code) : CException(message, nullptr, code) {}

const wchar_t CRemoteException::m_szUid[] = L"{7786D885-FE61-457b-B76D-DBEF32771BBE}";

CRemoteException::CRemoteException(const wchar_t *message, const wchar_t *detail, int code)
    : CException(message, detail, code)
{
}

} // namespace msgsys
