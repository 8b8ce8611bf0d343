// One System V shared-memory segment with one System V semaphore on the same
// key, used as a lock between processes. The semaphore's value is the lock:
// 1 free, 0 taken. The creator finds the lock taken, prepares the segment
// and calls Unlock once. Objects are created with mode 0660 and the product
// group.
#pragma once

#include <sys/types.h>

class CSyncMem {
public:
    CSyncMem() = default;
    virtual ~CSyncMem();
    CSyncMem(const CSyncMem &) = delete;
    CSyncMem &operator=(const CSyncMem &) = delete;

    bool Create(key_t key, int size, bool removeFirst);
    bool Open(key_t key);
    void Close();
    bool Lock(bool force, int ms);
    bool Unlock();
    bool Attach(bool lock, int ms, bool force);
    void Detach();

    void *Address() const { return address_; }
    int Size() const { return size_; }
    bool IsOwner() const { return owner_; }
    int SemaphoreId() const { return semaphore_; }
    int SegmentId() const { return segment_; }

private:
    bool TryTake(int ms);

    key_t key_ = -1;
    bool owner_ = false;
    int semaphore_ = -1;
    int segment_ = -1;
    int size_ = 0;
    void *address_ = nullptr;
    bool lockedByAttach_ = false;
};
