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
    KOP_HOST_ERANGE = 34,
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

// ---- Directories (the console library's file dialog) ----
// One entry of a directory stream, as readdir answers it: the entry's name.
struct KOP_HOST_DIRENT {
    char Name[256];
};
// An open directory stream (FreeBSD's DIR); the host that opened it defines it.
struct KOP_HOST_DIR;
// ---- end of directories ----

using KOP_HOST_SIGNAL_HANDLER = void (*)(int signal_number);
constexpr int KOP_HOST_SIGALRM = 14;

// ---- Terminal (console library) ----
// The break signals whose dispositions the console library sets; a null handler restores the
// default action.
constexpr int KOP_HOST_SIGINT = 2;
constexpr int KOP_HOST_SIGTRAP = 5;
constexpr int KOP_HOST_SIGABRT = 6;

// Terminal settings as FreeBSD's termios keeps them. The console library reads and changes the
// settings by name only; the values are the host's own encoding.
constexpr int KOP_HOST_NCCS = 20;
struct KOP_HOST_TERMIOS {
    uint32_t c_iflag;
    uint32_t c_oflag;
    uint32_t c_cflag;
    uint32_t c_lflag;
    uint8_t c_cc[KOP_HOST_NCCS];
    uint32_t c_ispeed;
    uint32_t c_ospeed;
};
enum : uint32_t {
    KOP_HOST_ISTRIP = 0x00000020,  // c_iflag: strip the eighth bit
    KOP_HOST_INLCR = 0x00000040,   // c_iflag: map NL to CR
    KOP_HOST_ICRNL = 0x00000100,   // c_iflag: map CR to NL
    KOP_HOST_IXON = 0x00000200,    // c_iflag: output flow control
    KOP_HOST_OPOST = 0x00000001,   // c_oflag: output processing
    KOP_HOST_ONOEOT = 0x00000008,  // c_oflag: discard EOT on output
    KOP_HOST_PARENB = 0x00001000,  // c_cflag: parity
    KOP_HOST_ECHO = 0x00000008,    // c_lflag: echo input
    KOP_HOST_ICANON = 0x00000100,  // c_lflag: line-by-line input
};
enum : int {
    KOP_HOST_VMIN = 16,   // c_cc: bytes a read waits for
    KOP_HOST_VTIME = 17,  // c_cc: tenths of a second a read waits
};
constexpr int KOP_HOST_TCSANOW = 0;
constexpr int KOP_HOST_STDIN = 0;
constexpr int KOP_HOST_STDOUT = 1;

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

    // Memory of the process: the access layer's own blocks. AllocateMemory answers a zero-filled
    // block, or null when none can be had; FreeMemory takes a block back (null is ignored).
    virtual void* AllocateMemory(size_t size) = 0;
    virtual void FreeMemory(void* block) = 0;
    // A copy out of memory that a device writes (DMA blocks, firmware tables) as the process reaches
    // it: on FreeBSD a plain copy. Wait loops poll descriptors and write-backs this way.
    virtual void CopyFromDeviceMemory(void* destination, const void* source, size_t length) = 0;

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

    // ---- Directories (the console library's file dialog) ----
    // Relative paths of every file call resolve against the current directory that Chdir sets.
    virtual KOP_HOST_DIR* OpenDir(const char* path) = 0;              // null with LastError set
    virtual const KOP_HOST_DIRENT* ReadDir(KOP_HOST_DIR* directory) = 0; // null at the end
    virtual void RewindDir(KOP_HOST_DIR* directory) = 0;
    virtual int CloseDir(KOP_HOST_DIR* directory) = 0;
    virtual int Chdir(const char* path) = 0;
    // The absolute current directory into the buffer; null with LastError set (ERANGE when the
    // buffer is too small).
    virtual char* Getcwd(char* buffer, size_t size) = 0;
    virtual int Mkdir(const char* path, uint32_t mode) = 0;
    // ---- end of directories ----

    // Process and machine.
    virtual uint32_t GetUid() = 0;
    virtual long ProcessorCount() = 0;
    virtual long PageSize() = 0;
    virtual const char* GetEnv(const char* name) = 0;

    // ---- Terminal (console library) ----
    // isatty: 1 when the descriptor is a terminal, else 0.
    virtual int IsATerminal(int fd) = 0;
    // tcgetattr / tcsetattr: 0, or -1 with LastError set.
    virtual int GetTerminalAttributes(int fd, KOP_HOST_TERMIOS* settings) = 0;
    virtual int SetTerminalAttributes(int fd, int action, const KOP_HOST_TERMIOS* settings) = 0;
    // read: the number of bytes read (0 when none is pending in raw mode), or -1 with LastError set.
    virtual long Read(int fd, void* buffer, size_t length) = 0;
};

// The process's current host. The utility's main installs one; tests install their own.
KopHost* KopGetHost();
void KopSetHost(KopHost* host);
