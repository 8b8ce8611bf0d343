/*
 * Checks how IPC keys are reserved through lock files in /tmp. While a TempInstall lives, a second
 * IpcKeyLock cannot take the keys of its root or keyed folder, and once it is destroyed both can
 * be taken. A key with a message queue is refused even though nobody holds its lock.
 */
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>

#include <cstdio>

namespace {

// Must spell the name exactly as IpcKeyLock::acquire does, or the checks look at the wrong file.
std::string LockFile(key_t key)
{
    char name[64];
    snprintf(name, sizeof name, "/tmp/vt-ipc-key-%08x.lock", static_cast<unsigned>(key));
    return name;
}

bool Exists(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

TEST(TempInstallKeys, TheKeysOfAnInstallationAndItsKeyedFoldersAreHeldWhileItLives)
{
    key_t root_key, folder_key;
    std::string folder;
    {
        vt_test::TempInstall install({0x51});
        // ftok needs an existing folder, so both keys are computed before the installation removes
        // its tree.
        root_key = ftok(install.root().c_str(), 0x51);
        folder = install.make_keyed_folder("other", {0x51});
        EXPECT_EQ(folder.rfind(install.path("other"), 0), 0u) << folder;
        folder_key = ftok(folder.c_str(), 0x51);
        EXPECT_NE(folder_key, root_key);
        for (key_t key : {root_key, folder_key}) {
            vt_test::IpcKeyLock other;
            EXPECT_FALSE(other.acquire(key));
            EXPECT_TRUE(Exists(LockFile(key)));
        }
    }
    EXPECT_FALSE(Exists(folder));
    for (key_t key : {root_key, folder_key}) {
        EXPECT_FALSE(Exists(LockFile(key)));
        vt_test::IpcKeyLock other;
        EXPECT_TRUE(other.acquire(key));
    }
}

TEST(TempInstallKeys, AKeyWithAnObjectIsRefusedUntilTheObjectGoes)
{
    vt_test::TempInstall install;
    const key_t key = ftok(install.root().c_str(), 0x52);
    vt_test::IpcKeyLock lock;
    ASSERT_TRUE(lock.acquire(key));
    int queue = msgget(key, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(queue, 0);
    // Releasing removes the lock file, so the refusal below comes from the queue alone.
    lock.release();
    EXPECT_FALSE(Exists(LockFile(key)));
    EXPECT_FALSE(lock.acquire(key));
    EXPECT_FALSE(lock.held());
    ASSERT_EQ(msgctl(queue, IPC_RMID, nullptr), 0);
    EXPECT_TRUE(lock.acquire(key));
    EXPECT_TRUE(lock.held());
}

} // namespace
