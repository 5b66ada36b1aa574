// The host seam: every request the OS layer makes of the operating system goes through
// KopHost. On FreeBSD it is served by the system; on these machines by the emulated host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// System error numbers, named. Their values follow FreeBSD's numbering, which the
// request code relies on only by name.
enum KopHostErrno : int32_t {
    KOP_HOST_OK = 0,
    KOP_HOST_EPERM = 1,
    KOP_HOST_ENOENT = 2,
    KOP_HOST_ESRCH = 3,
    KOP_HOST_EINTR = 4,
    KOP_HOST_EIO = 5,
    KOP_HOST_ENXIO = 6,
    KOP_HOST_EBADF = 9,
    KOP_HOST_ENOMEM = 12,
    KOP_HOST_EACCES = 13,
    KOP_HOST_EFAULT = 14,
    KOP_HOST_EBUSY = 16,
    KOP_HOST_EEXIST = 17,
    KOP_HOST_ENODEV = 19,
    KOP_HOST_ENOTDIR = 20,
    KOP_HOST_EISDIR = 21,
    KOP_HOST_EINVAL = 22,
    KOP_HOST_EMFILE = 24,
    KOP_HOST_ENOTTY = 25,
    KOP_HOST_EAGAIN = 35,
    KOP_HOST_ELOOP = 62,
    KOP_HOST_ENOSYS = 78,
};

// Open flags for device nodes and files.
enum : uint32_t {
    KOP_HOST_O_RDONLY = 0x0,
    KOP_HOST_O_RDWR = 0x2,
};

// What lstat/stat tells about a path.
struct KOP_HOST_FILE_INFO {
    bool IsDirectory;
    bool IsRegular;
    bool IsSymbolicLink;
    uint64_t Size;
};

// FreeBSD's port I/O request on /dev/io (access 0 read, 1 write; width 1, 2 or 4).
struct KOP_HOST_IODEV_PIO_REQ {
    uint32_t access;
    uint32_t port;
    uint32_t width;
    uint32_t val;
};

// The network driver's driver-specific request record (SIOCGDRVSPEC / SIOCSDRVSPEC).
struct KOP_HOST_IFDRV {
    char ifd_name[16];
    uint64_t ifd_cmd;
    uint64_t ifd_len;
    void* ifd_data;
};

// Request codes the OS layer sends. Numbers are the host's own encoding; only the
// meaning matters to the callers.
enum : uint64_t {
    KOP_HOST_IODEV_PIO = 0xC0107601,    // port I/O on /dev/io
    KOP_HOST_PCIOCGETCONF = 0xC0307005, // PCI device listing / match on /dev/pci
    KOP_HOST_PCIOCREAD = 0xC0147002,    // configuration read on /dev/pci
    KOP_HOST_PCIOCWRITE = 0xC0147003,   // configuration write on /dev/pci
    KOP_HOST_SIOCSDRVSPEC = 0x8028697B, // driver-specific set on a socket
    KOP_HOST_SIOCGDRVSPEC = 0xC028697B, // driver-specific get on a socket
};

// Interval timer value: {seconds, microseconds}.
struct KOP_HOST_TIMEVAL {
    int64_t Seconds;
    int64_t Microseconds;
};

using KOP_HOST_SIGNAL_HANDLER = void (*)(int signal_number);
constexpr int KOP_HOST_SIGALRM = 14;

class KopHost {
public:
    virtual ~KopHost() = default;

    // Last error of a failed request on this host.
    virtual int32_t LastError() const = 0;
    virtual std::string ErrorText(int32_t error) const = 0;

    // Device nodes and descriptors. Open answers a descriptor, or -1 with LastError set.
    virtual int Open(const char* path, uint32_t flags) = 0;
    virtual int Close(int fd) = 0;
    virtual int Ioctl(int fd, uint64_t request, void* argument) = 0;
    virtual int Socket(int domain, int type, int protocol) = 0;

    // Physical memory: map a range of a node ("/dev/mem", "/dev/kop") into the process.
    virtual void* Mmap(int fd, size_t length, uint64_t offset) = 0; // null on failure
    virtual int Munmap(void* address, size_t length) = 0;

    // Register access through a mapping.
    virtual uint8_t Read8(const volatile void* address) = 0;
    virtual uint16_t Read16(const volatile void* address) = 0;
    virtual uint32_t Read32(const volatile void* address) = 0;
    virtual void Write8(volatile void* address, uint8_t value) = 0;
    virtual void Write16(volatile void* address, uint16_t value) = 0;
    virtual void Write32(volatile void* address, uint32_t value) = 0;

    // Files: absolute system paths and paths relative to the working directory.
    virtual int Stat(const char* path, bool follow_links, KOP_HOST_FILE_INFO* info) = 0;
    virtual FILE* OpenFile(const char* path, const char* mode) = 0;
    // Opens a log file that root appends to, where others may plant names: for appending,
    // creating it with owner-only permissions. The open neither follows a final symbolic link
    // nor blocks (a FIFO without a reader fails at once). The opened file is then refused unless
    // it is a regular file with exactly one link, owned by the effective user; a refused file is
    // not written. The stream it answers blocks as usual. Null on failure, with LastError set.
    virtual FILE* OpenFileForAppendNoFollow(const char* path) = 0;

    // Shell commands.
    virtual int System(const char* command) = 0; // exit status, or -1 when it cannot run
    virtual FILE* Popen(const char* command) = 0; // read pipe, or null
    virtual int Pclose(FILE* pipe) = 0;           // the command's exit status

    // Time.
    virtual bool MonotonicClock(uint64_t* nanoseconds) = 0;
    virtual bool RealtimeClock(uint64_t* nanoseconds) = 0;
    virtual int64_t WallClock() = 0; // time() in seconds
    virtual void SleepMicroseconds(uint64_t microseconds) = 0;
    virtual int SetIntervalTimer(const KOP_HOST_TIMEVAL& interval, const KOP_HOST_TIMEVAL& value) = 0;
    virtual void SetSignalHandler(int signal_number, KOP_HOST_SIGNAL_HANDLER handler) = 0;

    // Process and machine.
    virtual uint32_t GetUid() = 0;
    virtual long ProcessorCount() = 0;
    virtual long PageSize() = 0;
    virtual const char* GetEnv(const char* name) = 0;
};

// The process's current host. The utility's main installs one; tests install their own.
KopHost* KopGetHost();
void KopSetHost(KopHost* host);
