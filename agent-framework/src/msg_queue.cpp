#include <agentfw/msg_queue.h>
#include <agentfw/portability.h>

#include <grp.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kGrowthSlack = 512;
constexpr int kTrailerBytes = 4;
const char kProductGroup[] = "vantrel";
// Times the removal of an object on the key and its exclusive creation are
// tried before giving up.
constexpr int kExclusiveAttempts = 5;

// Items are host-order 32-bit words, read and written through these two so
// that no alignment is assumed.
int32_t LoadWord(const unsigned char *p)
{
    int32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

void StoreWord(unsigned char *p, int32_t v)
{
    memcpy(p, &v, sizeof v);
}

} // namespace

CBuffStore::CBuffStore(int size, unsigned char *data, bool owned)
{
    if (data != nullptr) {
        data_ = data;
        capacity_ = length_ = size;
        owned_ = owned;
    } else if (size > 0) {
        Reserve(size);
    }
}

CBuffStore::~CBuffStore()
{
    if (owned_)
        free(data_);
}

bool CBuffStore::Reserve(int size)
{
    if (size <= capacity_)
        return true;
    if (size <= 0)
        return size == 0;
    auto *fresh = static_cast<unsigned char *>(calloc(static_cast<size_t>(size), 1));
    if (fresh == nullptr)
        return false;
    if (data_ != nullptr && length_ > 0)
        memcpy(fresh, data_, static_cast<size_t>(length_));
    if (owned_)
        free(data_);
    data_ = fresh;
    capacity_ = size;
    owned_ = true;
    return true;
}

bool CBuffStore::Write(const void *bytes, int n)
{
    if (n < 0 || (n > 0 && bytes == nullptr))
        return false;
    if (n == 0)
        return true;
    if (position_ > INT_MAX - n - kGrowthSlack)
        return false;
    if (position_ + n > capacity_ && !Reserve(position_ + n + kGrowthSlack))
        return false;
    memcpy(data_ + position_, bytes, static_cast<size_t>(n));
    position_ += n;
    if (position_ > length_)
        length_ = position_;
    return true;
}

bool CBuffStore::Read(void *out, int n)
{
    if (n < 0)
        return false;
    if (n == 0)
        return true;
    if (out == nullptr || length_ - position_ < n)
        return false;
    memcpy(out, data_ + position_, static_cast<size_t>(n));
    position_ += n;
    return true;
}

bool CBuffStore::PutInt(int32_t value)
{
    unsigned char item[8];
    StoreWord(item, kTagInt);
    StoreWord(item + 4, value);
    return Write(item, sizeof item);
}

bool CBuffStore::GetInt(int32_t *out)
{
    if (out == nullptr || length_ - position_ < 8 || LoadWord(data_ + position_) != kTagInt)
        return false;
    *out = LoadWord(data_ + position_ + 4);
    position_ += 8;
    return true;
}

bool CBuffStore::PutString(const wchar_t *text)
{
    std::vector<char> narrow(1, '\0');
    if (text != nullptr && *text != L'\0') {
        int n = WideToMulti(nullptr, 0, text);
        narrow.assign(static_cast<size_t>(n) + 1, '\0');
        WideToMulti(narrow.data(), n + 1, text);
    }
    int count = static_cast<int>(strlen(narrow.data())) + 1;
    unsigned char head[8];
    StoreWord(head, kTagString);
    StoreWord(head + 4, count);
    int start = position_;
    if (!Write(head, sizeof head) || !Write(narrow.data(), count)) {
        position_ = start;
        return false;
    }
    return true;
}

int CBuffStore::StringItemCount() const
{
    if (length_ - position_ < 8 || LoadWord(data_ + position_) != kTagString)
        return -1;
    int32_t count = LoadWord(data_ + position_ + 4);
    if (count < 1 || count > length_ - position_ - 8)
        return -1;
    return count;
}

bool CBuffStore::GetStringBuf(wchar_t *out, int capacity)
{
    int count = StringItemCount();
    if (out == nullptr || count < 0 || capacity < count)
        return false;
    std::string narrow(reinterpret_cast<const char *>(data_ + position_ + 8), static_cast<size_t>(count));
    MultiToWide(out, capacity, narrow.c_str());
    position_ += 8 + count;
    return true;
}

bool CBuffStore::GetString(std::wstring &out)
{
    int count = StringItemCount();
    if (count < 0)
        return false;
    const char *text = reinterpret_cast<const char *>(data_ + position_ + 8);
    const size_t length = strnlen(text, static_cast<size_t>(count));
    // Plain ASCII (most texts of the link) is widened byte by byte in one
    // pass, without the locale's converter and without a copy.
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
    size_t ascii = 0;
    while (ascii < length && bytes[ascii] < 0x80)
        ++ascii;
    if (ascii == length) {
        out.resize(length);
        wchar_t *wide = out.data();
        for (size_t i = 0; i < length; ++i)
            wide[i] = static_cast<wchar_t>(bytes[i]);
    } else {
        std::string narrow(text, length);
        int n = MultiToWide(nullptr, 0, narrow.c_str());
        std::vector<wchar_t> wide(static_cast<size_t>(n) + 1);
        MultiToWide(wide.data(), n + 1, narrow.c_str());
        out = wide.data();
    }
    position_ += 8 + count;
    return true;
}

bool CBuffStore::GetText(std::wstring &out)
{
    int32_t value;
    if (GetInt(&value)) {
        out = std::to_wstring(value);
        return true;
    }
    return GetString(out);
}

bool CBuffStore::PeekTag(int32_t tag) const
{
    return length_ - position_ >= 4 && LoadWord(data_ + position_) == tag;
}

// ---------------------------------------------------------------------------

bool CMsgQueueData::StartMessage(int32_t kind)
{
    Empty();
    ready = false;
    if (!PutInt(kind))
        return false;
    ready = true;
    return true;
}

bool CMsgQueueData::ReadKind(int32_t *out)
{
    ready = false;
    SetPosition(0);
    return GetInt(out);
}

// ---------------------------------------------------------------------------

bool FindProductGroup(gid_t *gid)
{
    struct group entry, *found = nullptr;
    std::vector<char> buffer(16384);
    if (getgrnam_r(kProductGroup, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return false;
    *gid = found->gr_gid;
    return true;
}

void GiveIpcToProductGroup(int id, bool isQueue)
{
    gid_t gid;
    if (!FindProductGroup(&gid))
        return;
    if (isQueue) {
        struct msqid_ds ds;
        if (msgctl(id, IPC_STAT, &ds) == 0) {
            ds.msg_perm.gid = gid;
            msgctl(id, IPC_SET, &ds);
        }
    } else {
        struct shmid_ds ds;
        if (shmctl(id, IPC_STAT, &ds) == 0) {
            ds.shm_perm.gid = gid;
            shmctl(id, IPC_SET, &ds);
        }
    }
}

CMsgQueue::~CMsgQueue()
{
    Close();
}

bool CMsgQueue::Create(key_t key, bool noWait, bool removeFirst)
{
    Close();
    const int flags = IPC_CREAT | 0660 | (noWait ? IPC_NOWAIT : 0);
    int id = -1;
    if (removeFirst) {
        // Another local user may create a queue on the key between the
        // removal and the creation; taking that one would hand registrations
        // and events to a queue of its choosing. Only a queue made here is
        // used: the creation is exclusive and the pair is tried again a few
        // times when someone else got in first.
        for (int attempt = 0; id < 0 && attempt < kExclusiveAttempts; ++attempt) {
            int old = msgget(key, 0);
            if (old >= 0)
                msgctl(old, IPC_RMID, nullptr);
            id = msgget(key, flags | IPC_EXCL);
            if (id < 0 && errno != EEXIST)
                return false;
        }
    } else {
        id = msgget(key, flags);
    }
    if (id < 0)
        return false;
    GiveIpcToProductGroup(id, true);
    key_ = key;
    id_ = id;
    owner_ = true;
    return true;
}

bool CMsgQueue::TakeOver(key_t key)
{
    Close();
    // Only this user (or root) can have made a queue whose creator and owner
    // are this user, and only they can have set its mode.
    const int id = msgget(key, 0);
    struct msqid_ds ds {};
    if (id >= 0 && msgctl(id, IPC_STAT, &ds) == 0 && ds.msg_perm.cuid == geteuid() &&
        ds.msg_perm.uid == geteuid() && (ds.msg_perm.mode & 0777) == 0660) {
        key_ = key;
        id_ = id;
        owner_ = true;
        return true;
    }
    return Create(key, false, true);
}

bool CMsgQueue::Open(key_t key, bool noWait)
{
    Close();
    int id = msgget(key, 0660);
    if (id < 0)
        return false;
    key_ = key;
    id_ = id;
    owner_ = false;
    return true;
}

void CMsgQueue::Close()
{
    if (id_ >= 0 && owner_)
        msgctl(id_, IPC_RMID, nullptr);
    key_ = 0;
    id_ = -1;
    owner_ = false;
}

bool CMsgQueue::Send(CMsgQueueData *message, bool noWait, bool *sent)
{
    if (sent != nullptr)
        *sent = false;
    if (id_ < 0 || message == nullptr || !message->ready || message->Length() < 4)
        return false;
    // The first word (the kind's tag) is the message type; the text is the
    // rest of the buffer plus four zero bytes, so that the text's size equals
    // the buffer's length. A message the receiver could not take is refused
    // here instead of blocking the queue.
    int length = message->Length();
    if (length > kReceiveReserve - kTrailerBytes)
        return false;
    std::vector<unsigned char> packet(sizeof(long) + static_cast<size_t>(length), 0);
    long type = LoadWord(message->Data());
    if (type <= 0)
        return false;
    memcpy(packet.data(), &type, sizeof type);
    memcpy(packet.data() + sizeof(long), message->Data() + 4, static_cast<size_t>(length - 4));
    for (;;) {
        if (msgsnd(id_, packet.data(), static_cast<size_t>(length), noWait ? IPC_NOWAIT : 0) == 0) {
            if (sent != nullptr)
                *sent = true;
            return true;
        }
        if (errno == EINTR)
            continue;
        return errno == EAGAIN;
    }
}

bool CMsgQueue::Receive(CMsgQueueData *message, long type, bool noWait, bool *received)
{
    if (received != nullptr)
        *received = false;
    if (id_ < 0 || message == nullptr)
        return false;
    message->Empty();
    message->ready = false;
    if (!message->Reserve(kReceiveReserve))
        return false;
    const size_t textCapacity = static_cast<size_t>(message->Capacity() - kTrailerBytes);
    // Kept between calls: a receiving thread takes message after message,
    // and a buffer of this size made anew each time costs more than the
    // receive itself.
    if (packet_.size() < sizeof(long) + textCapacity)
        packet_.resize(sizeof(long) + textCapacity);
    unsigned char *packet = packet_.data();
    for (;;) {
        ssize_t n = msgrcv(id_, packet, textCapacity, type, noWait ? IPC_NOWAIT : 0);
        if (n >= 0) {
            long got;
            memcpy(&got, packet, sizeof got);
            if (got > INT32_MAX || n < kTrailerBytes)
                return false; // not a message of the agent link; dropped
            StoreWord(message->Data(), static_cast<int32_t>(got));
            memcpy(message->Data() + 4, packet + sizeof(long), static_cast<size_t>(n));
            message->SetLength(static_cast<int>(n));
            message->SetPosition(0);
            if (received != nullptr)
                *received = true;
            return true;
        }
        if (errno == EINTR)
            continue;
        if (errno == E2BIG) {
            // Too long for the reserve: take it off the queue so that it does
            // not block every later receive, and report nothing received.
            msgrcv(id_, packet, textCapacity, type, IPC_NOWAIT | MSG_NOERROR);
            return false;
        }
        return errno == EAGAIN;
    }
}
