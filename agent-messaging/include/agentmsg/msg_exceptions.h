// Failures of the messaging system: every one is thrown by value as a
// msgsys::CException (a code, a message text and a detail text), with one
// subclass per source. A caller that wants every messaging failure catches
// msgsys::CException. These are separate from the framework's Exception.
#pragma once

#include <agentmsg/msg_object.h>

#include <memory>
#include <string>

struct XML_ParserStruct;

namespace msgsys {

// The three values of an exception; each exception owns its own copy.
class CExceptionData {
public:
    CExceptionData() = default;
    CExceptionData(int code, std::wstring message, std::wstring detail)
        : code(code), message(std::move(message)), detail(std::move(detail))
    {
    }
    virtual ~CExceptionData() = default;

    int code = 0;
    std::wstring message;
    std::wstring detail;
};

class CException {
public:
    // Code 0, both texts empty.
    CException();
    // A missing detail becomes the empty text.
    CException(const wchar_t *message, const wchar_t *detail, int code);
    CException(const CException &other);
    CException &operator=(const CException &other);
    virtual ~CException();

    int GetCode() const { return data_->code; }
    const wchar_t *GetMessage() const { return data_->message.c_str(); }
    const wchar_t *GetDetail() const { return data_->detail.c_str(); }

protected:
    // Sets the code and the system's text for it (at most 255 characters).
    void SetSystemError(int code);
    // Sets the code and the message; the detail becomes empty.
    void SetValues(int code, std::wstring message);

private:
    std::unique_ptr<CExceptionData> data_;
};

// An allocation of the messaging system failed (code ENOMEM).
class CMemoryException : public CException {
public:
    CMemoryException();
    ~CMemoryException() override = default;
};

// A file could not be made, examined or opened (errno at construction).
class CSystemException : public CException {
public:
    CSystemException();
    ~CSystemException() override = default;
};

// Look-up, socket, connect, send or receive failed, the peer closed, or a
// wait ran out (errno at construction, or the code given).
class CSocketException : public CException {
public:
    CSocketException();
    explicit CSocketException(int code);
    ~CSocketException() override = default;
};

// The envelope did not parse: the parser's error code and "%s (line %d)".
class CXmlException : public CException {
public:
    explicit CXmlException(XML_ParserStruct *parser);
    // When the parser cannot be made at all.
    CXmlException(const wchar_t *message, int code);
    ~CXmlException() override = default;
};

// Raised by nothing in the agent; kept for the family's completeness.
class CTcpServerException : public CException {
public:
    CTcpServerException();
    ~CTcpServerException() override = default;
};

// An exception that is also a body object: it travels as an empty body under
// its own type text, which no receiver registers.
class CRemoteException : public CException, public CObject {
public:
    CRemoteException(const wchar_t *message, const wchar_t *detail, int code);
    ~CRemoteException() override = default;

    const wchar_t *GetKind() override { return m_szUid; }
    // Code, message and detail are not encoded: the body is empty.
    const char *XmlEncode() override { return ""; }

    static const wchar_t m_szUid[];
};

} // namespace msgsys
