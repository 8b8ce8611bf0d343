// Messages of the agent link: a CBuffStore is a growable byte buffer of
// tagged items (host byte order, little-endian on x86-64):
//   int item:    int32 tag 1, int32 value
//   string item: int32 tag 2, int32 count, count bytes of multibyte text
//                ending with its zero byte
// A CMsgQueueData's first item is the message kind; CMsgQueue sends and
// receives such buffers whole over a System V message queue (mode 0660,
// product group).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

class CBuffStore {
public:
    explicit CBuffStore(int size = 0, unsigned char *data = nullptr, bool owned = false);
    virtual ~CBuffStore();
    CBuffStore(const CBuffStore &) = delete;
    CBuffStore &operator=(const CBuffStore &) = delete;

    bool Write(const void *bytes, int n);
    bool Read(void *out, int n);
    bool Reserve(int size);
    bool PutInt(int32_t value);
    bool GetInt(int32_t *out);
    bool PutString(const wchar_t *text);
    bool GetStringBuf(wchar_t *out, int capacity);
    bool GetString(std::wstring &out);
    bool GetText(std::wstring &out);
    bool PeekTag(int32_t tag) const;

    unsigned char *Data() const { return data_; }
    int Capacity() const { return capacity_; }
    int Length() const { return length_; }
    int Position() const { return position_; }
    void SetPosition(int position) { position_ = position; }
    // Empties the buffer (length and position 0); the storage stays.
    void Empty() { length_ = position_ = 0; }
    void SetLength(int length) { length_ = length; }

    static constexpr int32_t kTagInt = 1;
    static constexpr int32_t kTagString = 2;

private:
    // The byte count of the string item at the position, or -1 when there is
    // no complete one.
    int StringItemCount() const;

    bool owned_ = false;
    unsigned char *data_ = nullptr;
    int capacity_ = 0;
    int length_ = 0;
    int position_ = 0;
};

class CMsgQueueData : public CBuffStore {
public:
    explicit CMsgQueueData(int size = 0) : CBuffStore(size) {}

    bool StartMessage(int32_t kind);
    bool ReadKind(int32_t *out);

    bool ready = false;
};

class CMsgQueue {
public:
    CMsgQueue() = default;
    virtual ~CMsgQueue();
    CMsgQueue(const CMsgQueue &) = delete;
    CMsgQueue &operator=(const CMsgQueue &) = delete;

    bool Create(key_t key, bool noWait, bool removeFirst);
    // Becomes the owner of the queue on the key when an earlier run of this
    // user left it (made by this user, mode 0660), so that the messages in
    // it are kept; any other queue is replaced as by Create(key, false, true).
    bool TakeOver(key_t key);
    bool Open(key_t key, bool noWait);
    void Close();
    bool Send(CMsgQueueData *message, bool noWait, bool *sent);
    bool Receive(CMsgQueueData *message, long type, bool noWait, bool *received);

    key_t Key() const { return key_; }
    int Id() const { return id_; }
    bool IsOwner() const { return owner_; }

    // Bytes reserved for a received message; a sender refuses longer ones.
    static constexpr int kReceiveReserve = 262144;

private:
    key_t key_ = 0;
    int id_ = -1;
    bool owner_ = false;
    std::vector<unsigned char> packet_; // the receive buffer, reused
};

// The product group ("vantrel"); false when the system has no such group.
bool FindProductGroup(gid_t *gid);
// Gives a System V object just created by this process the product group
// when that group exists; its mode stays 0660.
void GiveIpcToProductGroup(int id, bool isQueue);
