// tarn: the port configuration utility, running on the emulated FreeBSD host.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "emubasedriver.h"
#include "emuhost.h"
#include "kop.h"
#include "tarn.h"

namespace {

constexpr size_t MAX_MACHINE_FILE_SIZE = 1 << 20;

// Reads the machine file: a regular file of at most 1 MiB. It is opened without waiting, so a
// FIFO or a device never blocks the start; false with the reason for anything else.
bool ReadMachineFile(const char* path, std::string* text, std::string* reason) {
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *reason = std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = false;
    if (::fstat(fd, &st) != 0) {
        *reason = std::strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        *reason = "it is a directory";
    } else if (!S_ISREG(st.st_mode)) {
        *reason = "it is not a regular file";
    } else if (static_cast<uint64_t>(st.st_size) > MAX_MACHINE_FILE_SIZE) {
        *reason = "it is larger than 1 MiB";
    } else {
        // The file may grow while it is read: one byte past the limit is enough to refuse it.
        std::string contents(MAX_MACHINE_FILE_SIZE + 1, '\0');
        size_t length = 0;
        ok = true;
        while (length < contents.size()) {
            ssize_t got = ::read(fd, contents.data() + length, contents.size() - length);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                *reason = std::strerror(errno);
                ok = false;
                break;
            }
            if (got == 0) break;
            length += static_cast<size_t>(got);
        }
        if (ok && length > MAX_MACHINE_FILE_SIZE) {
            *reason = "it is larger than 1 MiB";
            ok = false;
        }
        contents.resize(length);
        *text = std::move(contents);
    }
    ::close(fd);
    return ok;
}

// The host the utility runs on: the emulated machine named by TARN_EMU_MACHINE, or the
// built-in one, with its system files under TARN_EMU_ROOT (default ~/.tarn-emu). Null after a
// message on standard error when the machine file cannot be read or its machine is refused.
std::unique_ptr<emu::EmuHost> MakeHost() {
    emu::EmuHostOptions options;
    const char* root = std::getenv("TARN_EMU_ROOT");
    const char* home = std::getenv("HOME");
    options.Root =
        root && *root ? std::filesystem::path(root) : std::filesystem::path(home && *home ? home : ".") / ".tarn-emu";
    std::error_code ec;
    options.WorkingDirectory = std::filesystem::current_path(ec);
    options.InheritEnvironment = true;
    const char* machine = std::getenv("TARN_EMU_MACHINE");
    std::string reason;
    if (machine && *machine) {
        if (!ReadMachineFile(machine, &options.MachineText, &reason)) {
            std::fprintf(stderr, "Cannot read the machine file %s: %s\n", machine, reason.c_str());
            return nullptr;
        }
    } else {
        options.MachineText = emu::EmuMachine::DefaultText();
    }
    auto host = emu::EmuHost::Create(std::move(options), &reason);
    // Nobody reads the base drivers' request logs in the utility.
    if (host) host->Component<emu::EmuBaseDrivers>().RecordRequests = false;
    // The machine's notices (on standard error) go in the debug logs as well.
    if (host) host->NoticeHook = [](const std::string& text) { TarnLogMachineNotice(text.c_str()); };
    if (!host) {
        if (machine && *machine) {
            std::fprintf(stderr, "Cannot read the machine file %s: %s\n", machine, reason.c_str());
        } else {
            std::fprintf(stderr, "Cannot start the emulated machine: %s\n", reason.c_str());
        }
    }
    return host;
}

// Maps a failed platform start-up to its message and exit code.
int StartUpFailure(uint32_t status) {
    struct Row {
        uint32_t Status;
        const char* Message;
        int ExitCode;
    } rows[] = {
        {KOP_CONNECTION_DRIVER_FAILED, "\nUnable to locate the driver component. Please reinstall program.", 3},
        {KOP_BASE_DRIVER_NOT_FOUND, "\nError: Could not find required base driver.", 3},
        {KOP_ACCESS_DENIED, "\nInsufficient privileges. Please run this program from the Administrator account.", 2},
        {KOP_INCORRECT_OS, "\nThis program was built for a different version of operating system.", 2},
    };
    for (const auto& row : rows) {
        if (row.Status == status) {
            std::printf("%s\n", row.Message);
            return row.ExitCode;
        }
    }
    std::printf("%s\n", "\nError: OS layer initialization failed.");
    return 2;
}

int Run(int argc, char** argv) {
    auto host = MakeHost();
    if (!host) return 3;
    KopSetHost(host.get());

    if (!KopIsOsTypeCorrect(nullptr)) {
        std::printf("%s\n", "\nError: Attempt to run the binary on a wrong operating system.");
        return 2;
    }
    if (KopCheckRootPrivileges() != KOP_SUCCESS) {
        std::printf("%s\n", "\nError: Administrator privileges are required to run the tool.");
        return 2;
    }
    uint32_t flags = (KopIsDriverlessModeDefault() ? KOP_INIT_OS_DRIVERLESS : 0) | KOP_INIT_OS_QUIET;
    uint32_t status = KopInitializeOsEx(flags);
    int exit_code = status == KOP_SUCCESS ? TarnMain(argc, argv) : StartUpFailure(status);
    KopExitOs();
    std::fflush(stdout);
    return exit_code;
}

}  // namespace

// The emulator is C++ that may throw (memory, its file system); nothing of it ends the run with a
// signal.
int main(int argc, char** argv) {
    // The host's allocator hands large blocks out as fresh zeroed pages, as FreeBSD's does: the
    // family tables the adapters allocate whole and fill in part take memory only where written.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024);
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "The emulated machine failed: %s\n", e.what());
        return 3;
    }
}
