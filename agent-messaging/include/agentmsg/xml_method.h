// The body of a remote call: a numeric method id and named, typed parameters.
//
// To send: construct the method with its id, construct one CVariant per
// parameter with its name and the method as handler, set the values, make the
// method the body of a message. The variants stay the caller's and must
// outlive the sending. To read an answer: construct a CVariant with the
// parameter's name and the received method as handler; it takes the
// parameter's value (once: a second variant of the same name finds nothing).
#pragma once

#include <agentmsg/msg_object.h>
#include <agentmsg/variant.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

class CXMLMethod : public msgsys::CObject, public CVariantHandler {
public:
    // With the id -1 the method is a received one: it owns the parameters it
    // decodes.
    explicit CXMLMethod(int id);
    ~CXMLMethod() override;
    CXMLMethod(const CXMLMethod &) = delete;
    CXMLMethod &operator=(const CXMLMethod &) = delete;

    // The factory registered with the messaging system.
    static msgsys::CObject *CreateObject();

    const wchar_t *GetKind() override { return m_szObjectUid; }
    void XmlStartElement(const wchar_t *name, const wchar_t *const *attributes) override;
    void XmlEndElement(const wchar_t *name) override;
    void XmlCData(const wchar_t *text, int count) override;
    // The document as UTF-8; the empty text for a received method.
    const char *XmlEncode() override;
    void VariantUserProc(CVariant *variant, VARIANT_Operation operation) override;

    int GetId() const { return id_; }
    bool IsReceived() const { return owning_; }
    // The parameters by name (ascending character order).
    const std::map<std::wstring, CVariant *> &Parameters() const { return parameters_; }

    static const wchar_t *const m_szObjectUid;

private:
    // One open param element while a received document is read.
    struct OpenParam {
        std::unique_ptr<CVariant> variant; // null: the element makes no parameter
        int type = VARIANT_NONE;           // of the type text, compared exactly
    };

    // Appends the parameter's element to the encode buffer; false when a
    // text has no UTF-8 form.
    bool EncodeParameter(CVariant &variant);
    void FinishParam();

    int id_;
    bool owning_;
    std::map<std::wstring, CVariant *> parameters_;
    int depth_ = 0;
    std::vector<OpenParam> open_;
    std::wstring collected_;
    std::string encoded_;
    std::wstring scratch_; // text form of a value that is not a string
};
