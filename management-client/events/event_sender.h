// The senders behind emevent_t: CEventBase is the queue of one edition with
// the event documents it writes; CEventMail and CEventFile are its two
// editions. The management client also queues its policy events on its
// edition's sender (emevent_queue), so that one queue per program and edition
// keeps the order of everything the edition reports.
#pragma once

#include "core/product/editions.h"
#include "management-client/events/emevent.h"
#include "management-client/events/event_queue.h"

#include <cstdint>
#include <string>
#include <vector>

class CEventBase : public CAgentEvSchedL {
public:
    // `edition` names the spool file and the attachment folders ("vtmvn",
    // "vtsamba"); the sender reaches the agent of `install_dir`.
    CEventBase(const wchar_t *product, const char *edition, const std::string &install_dir);
    ~CEventBase() override;

    // Queues the event of an error, warning or information text: the queue's
    // worker writes the documents of `kind_name` ("error", "warning", "info")
    // with the message into a new event folder and sends the event with
    // [XSL, XML] as its attachments. The caller does no file work; 0.
    uint32_t SendDocumentEvent(const char *kind_name, uint32_t code, const wchar_t *title, const wchar_t *text,
                               const char *message);
    // Queues an event whose attachments are these files, put into a new
    // event folder under their own names, in this order.
    uint32_t SendFilesEvent(const std::wstring &object, uint32_t code, uint32_t subcode, int32_t result,
                            uint32_t flags, const wchar_t *title, const wchar_t *text,
                            const std::vector<std::string> &files, std::vector<unsigned char> data = {});

    // The event documents of one kind (the XML document, then its
    // stylesheet), as they are written; in the message, what XML 1.0
    // forbids (control characters, bytes that are not UTF-8) is U+FFFD.
    static std::string EventDocument(const char *kind_name, const char *message);
    static std::string EventStylesheet(const char *kind_name);

};

class CEventMail : public CEventBase {
public:
    explicit CEventMail(const std::string &install_dir);
};

class CEventFile : public CEventBase {
public:
    explicit CEventFile(const std::string &install_dir);
};

struct emevent {
    CEventBase *sender;
    int32_t kind;
};

// Queues an event with these attachment files on the handle's sender (the
// client's policy events); 0 or an error code of emevent_send.
uint32_t emevent_queue(emevent_t *handle, const std::wstring &object, uint32_t code, uint32_t subcode,
                       int32_t result, uint32_t flags, const wchar_t *title, const wchar_t *text,
                       const std::vector<std::string> &files);
