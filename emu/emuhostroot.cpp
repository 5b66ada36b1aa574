// The host's kept directories of the root and the working tree, where the stores and the log files
// live. Each is reached from its tree's top, opened once, one name at a time and never through a
// symbolic link, and kept for the run: a name swapped on the way while the run goes on cannot send
// a store or a log file elsewhere.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "emuhost.h"

namespace emu {

namespace fs = std::filesystem;

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool InWorkingTree(const std::string& absolute) {
    const std::string mount = EmuHost::kWorkingTreeMount;
    return absolute == mount || absolute.compare(0, mount.size() + 1, mount + "/") == 0;
}

// Why a directory could not be opened (or made) at `name` of `parent`, in words; the error becomes
// ELOOP for a link and ENOTDIR for another kind of file.
std::string Refusal(int parent, const char* name, int* error) {
    struct stat status {};
    if (fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(status.st_mode)) {
            *error = ELOOP;
            return "a symbolic link (never followed here)";
        }
        if (!S_ISDIR(status.st_mode)) {
            *error = ENOTDIR;
            return "not a directory";
        }
    }
    return std::strerror(*error);
}

}  // namespace

fs::path EmuHost::LexicalHostPath(const std::string& path) const {
    std::string absolute;
    if (!EmulatedPath(path, &absolute)) return {};
    if (InWorkingTree(absolute)) {
        const std::string rest = absolute.substr(std::strlen(kWorkingTreeMount));
        return rest.empty() ? Options_.WorkingDirectory : Options_.WorkingDirectory / rest.substr(1);
    }
    return absolute == "/" ? Options_.Root : Options_.Root / absolute.substr(1);
}

int EmuHost::TreeDirectory(const std::string& path, bool create, std::string* why, int* error) {
    // A kept directory asked for by its own (normalised) name: the stores ask for theirs on every
    // lock, and kept directories stay for the run.
    if (!path.empty() && path[0] == '/') {
        auto kept = TreeDirectories_.Descriptors.find(path);
        if (kept != TreeDirectories_.Descriptors.end()) return kept->second;
    }
    std::string absolute;
    if (!EmulatedPath(path, &absolute)) {
        *why = path + ": outside the emulated file system";
        if (error != nullptr) *error = EINVAL;
        return -1;
    }
    auto kept = TreeDirectories_.Descriptors.find(absolute);
    if (kept != TreeDirectories_.Descriptors.end()) return kept->second;
    const bool in_tree = InWorkingTree(absolute);
    const std::string top_name = in_tree ? kWorkingTreeMount : "/";
    const fs::path top_path = in_tree ? Options_.WorkingDirectory : Options_.Root;
    auto fail = [&](const fs::path& where, int parent, const char* name, int failure) {
        *why = where.string() + ": " + Refusal(parent, name, &failure);
        if (error != nullptr) *error = failure;
        return -1;
    };

    // The top: its own last name is not followed either.
    auto top = TreeDirectories_.Descriptors.find(top_name);
    if (top == TreeDirectories_.Descriptors.end()) {
        int fd = ::open(top_path.c_str(), kDirectoryFlags);
        if (fd < 0 && errno == ENOENT && create) {
            std::error_code ignored;
            fs::create_directories(top_path, ignored);
            fd = ::open(top_path.c_str(), kDirectoryFlags);
        }
        if (fd < 0) return fail(top_path, AT_FDCWD, top_path.c_str(), errno);
        top = TreeDirectories_.Descriptors.emplace(top_name, fd).first;
    }
    int current = top->second;
    std::string walked = in_tree ? top_name : "";
    fs::path host = top_path;
    const std::string rest = absolute.substr(in_tree ? top_name.size() : 0);
    size_t start = 0;
    while (start < rest.size()) {
        size_t end = rest.find('/', start);
        if (end == std::string::npos) end = rest.size();
        const std::string name = rest.substr(start, end - start);
        start = end + 1;
        if (name.empty()) continue;
        walked += "/" + name;
        host /= name;
        auto known = TreeDirectories_.Descriptors.find(walked);
        if (known != TreeDirectories_.Descriptors.end()) {
            current = known->second;
            continue;
        }
        int fd = ::openat(current, name.c_str(), kDirectoryFlags);
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(current, name.c_str(), 0777) != 0 && errno != EEXIST)
                return fail(host, current, name.c_str(), errno);
            fd = ::openat(current, name.c_str(), kDirectoryFlags);
        }
        if (fd < 0) return fail(host, current, name.c_str(), errno);
        TreeDirectories_.Descriptors.emplace(walked, fd);
        current = fd;
    }
    return current;
}

EmuHost::TreeDirectorySet::~TreeDirectorySet() {
    for (const auto& [path, fd] : Descriptors) ::close(fd);
}

void EmuHost::Notice(const std::string& text) {
    if (!TreeDirectories_.NoticesTold.insert(text).second) return;  // said once a run
    std::fprintf(stderr, "emulated machine: %s\n", text.c_str());
    if (NoticeHook) NoticeHook(text);
}

}  // namespace emu
