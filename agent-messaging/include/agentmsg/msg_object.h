// Messages and body objects. A body object writes itself as the XML of the
// SOAP body and reads itself back from the parser events of a received body;
// its type GUID text names its class on the wire. A message carries one body
// object, routing texts and attached files.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>

namespace msgsys {

class CObject {
public:
    virtual ~CObject() = default;

    // The type GUID text of the body class.
    virtual const wchar_t *GetKind() = 0;
    virtual void XmlBeginDecoding() {}
    virtual void XmlEndDecoding() {}
    virtual void XmlStartNamespace(const wchar_t *prefix, const wchar_t *ns) {}
    virtual void XmlEndNamespace(const wchar_t *prefix) {}
    // Attributes: name, value, name, value, ..., null.
    virtual void XmlStartElement(const wchar_t *name, const wchar_t *const *attributes) {}
    virtual void XmlEndElement(const wchar_t *name) {}
    // `count` characters, not zero-ended.
    virtual void XmlCData(const wchar_t *text, int count) {}
    // The body's XML as UTF-8, valid until the next call or the object's end.
    virtual const char *XmlEncode() { return ""; }
};

// Identifier -> file path, ordered by the identifiers' wide characters.
using AttachmentMap = std::map<std::wstring, std::wstring>;

class CMessageData {
public:
    CObject *object = nullptr; // not owned
    std::unique_ptr<AttachmentMap> attachments; // made on the first addition
    std::wstring from;
    std::wstring to;
    std::unique_ptr<std::list<std::wstring>> via; // made on the first addition
    bool inside_body = false;
};

class CMessage {
public:
    CMessage();
    // Neither the body object nor the attachment files are touched.
    virtual ~CMessage();
    CMessage(const CMessage &) = delete;
    CMessage &operator=(const CMessage &) = delete;

    void SetObject(CObject *object) { data_->object = object; }
    CObject *GetObject() const { return data_->object; }

    // Routing texts written in the envelope's header (omitted when empty).
    void SetFrom(const wchar_t *text);
    void SetTo(const wchar_t *text);
    void AddVia(const wchar_t *text);
    const std::wstring &GetFrom() const { return data_->from; }
    const std::wstring &GetTo() const { return data_->to; }
    // Null until the first AddVia.
    const std::list<std::wstring> *GetVia() const { return data_->via.get(); }

    // Adds the pair; an identifier already present keeps its first path.
    // Throws MemoryException (an empty map is dropped again).
    void AddAttachment(const wchar_t *path, const wchar_t *identifier);
    // Copies the path of the identifier, cut to `size` characters with the
    // zero. Throws CException "No attachments files" or "Invalid attachment
    // indentifier".
    void GetAttachmentFile(const wchar_t *identifier, wchar_t *buffer, int size) const;
    // Deletes every attachment file and drops the map; false when a file
    // could not be deleted.
    bool RemoveAttachmentFiles();
    // Null until the first AddAttachment.
    const AttachmentMap *GetAttachments() const { return data_->attachments.get(); }
    bool HasAttachment(const std::wstring &identifier) const;

    // The reader's flag while it parses a body.
    bool InsideBody() const { return data_->inside_body; }
    void SetInsideBody(bool inside) { data_->inside_body = inside; }

private:
    std::unique_ptr<CMessageData> data_;
};

} // namespace msgsys

// Base of the agent's documents: turns the parser events of a body into calls
// of OnElement with the current element path ("/AgentPolicyResponse/Product").
class CXMLDataObject : public msgsys::CObject {
public:
    CXMLDataObject() = default;
    ~CXMLDataObject() override = default;
    CXMLDataObject(const CXMLDataObject &) = delete;
    CXMLDataObject &operator=(const CXMLDataObject &) = delete;

    void XmlStartElement(const wchar_t *name, const wchar_t *const *attributes) override;
    void XmlEndElement(const wchar_t *name) override;
    void XmlCData(const wchar_t *text, int count) override;

    // Called at every element start (attributes, no text) and end (the text
    // collected since the last start or end inside it, untrimmed). During
    // both calls the path ends with the element.
    virtual void OnElement(bool start, const wchar_t *name, const wchar_t *const *attributes,
                           const wchar_t *text, int count)
    {
    }

    // Converts the text to UTF-8 into the object's own buffer (replacing the
    // last one) and returns it; the empty text when it cannot be converted.
    const char *SetEncodedText(const std::wstring &text);

    const std::wstring &Path() const { return path_; }
    // Compares the current path with `path`, case ignored.
    bool PathIs(const wchar_t *path) const;

private:
    std::wstring path_;
    std::wstring collected_;
    std::string encoded_;
};
