// A message received from the management server, owned whole: its body
// object goes with it, and so do its attachment files, whether or not they
// were copied elsewhere (they lie in the agent's own temporary folder).
#pragma once

#include <agentmsg/msg_object.h>

#include <memory>

class ReceivedReply {
public:
    explicit ReceivedReply(msgsys::CMessage *message);
    ~ReceivedReply();
    ReceivedReply(const ReceivedReply &) = delete;
    ReceivedReply &operator=(const ReceivedReply &) = delete;

    msgsys::CMessage &Message() { return *message_; }
    // The body when it is of class T, else null.
    template <class T>
    T *Body()
    {
        return dynamic_cast<T *>(body_.get());
    }

private:
    std::unique_ptr<msgsys::CMessage> message_;
    std::unique_ptr<msgsys::CObject> body_;
};
