/*
 * Locates what a compilation needs and runs the host tools. The lookup resolves the host compiler,
 * picks the runtime of the build tree or the one beside the executable, and throws if its headers
 * or library are absent. Commands are spawned and waited for one at a time, and their end is
 * turned into an exit status. While one runs, SIGINT is ignored by the whole process, since its
 * threads share signal dispositions.
 */
#include "toolchain.hpp"

#include "driver_config.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace qorcurt::driver {

namespace fs = std::filesystem;

namespace {

bool same_file(const fs::path& a, const fs::path& b)
{
    // With an error_code, a path that does not exist gives false instead of an exception, so a
    // driver whose build tree is gone falls through to the installed layout.
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

// -ccbin may name the compiler or the directory that holds it.
std::string host_compiler_from(const std::string& ccbin)
{
    if (!ccbin.empty()) {
        std::error_code ec;
        // Anything that is not a directory, even a path that does not exist, is taken as the
        // compiler itself; a wrong one shows up only when it is run.
        if (!fs::is_directory(ccbin, ec)) return ccbin;
        for (const char* name : {"c++", "g++", "clang++"})
            if (fs::exists(fs::path(ccbin) / name, ec)) return (fs::path(ccbin) / name).string();
        throw std::runtime_error("qorcurt-cc: no C++ compiler (c++, g++, clang++) in -ccbin directory '" + ccbin + "'");
    }
    const char* env = std::getenv("QORCURT_CXX");
    // An empty QORCURT_CXX counts as unset.
    return env != nullptr && *env != '\0' ? env : "c++";
}

// The command's path: as given if it names a directory, else from PATH.
std::string on_path(const std::string& command)
{
    if (command.find('/') != std::string::npos) return command;
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    std::size_t from = 0;
    while (from <= dirs.size()) {
        // min turns npos into the end of the string for the last entry. An empty entry means the
        // current directory: "/usr/bin:" has size 9, so the second round starts at 9, finds to ==
        // from and tries ".", and the third start, 10, ends the loop.
        const std::size_t to = std::min(dirs.find(':', from), dirs.size());
        const fs::path candidate = fs::path(to == from ? "." : dirs.substr(from, to - from)) / command;
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
        from = to + 1;
    }
    // Not found: the bare name is kept, and the failure is reported when the command is run.
    return command;
}

// SIGINT ignored while it lives.
class interrupts_ignored {
public:
    // Saves the old disposition for the destructor to put back. Copying is deleted because a copy
    // would restore it a second time, perhaps too early.
    interrupts_ignored()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGINT, &ignore, &previous_);
    }
    ~interrupts_ignored() { sigaction(SIGINT, &previous_, nullptr); }
    interrupts_ignored(const interrupts_ignored&) = delete;
    interrupts_ignored& operator=(const interrupts_ignored&) = delete;

private:
    struct sigaction previous_ {};
};

}  // namespace

toolchain find_toolchain(const std::string& host_compiler)
{
    toolchain t;
    // By its full path: CMake takes the linker it uses from the driver's -v report.
    t.cxx = on_path(host_compiler_from(host_compiler));
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    fs::path include;
    fs::path library;
    if (!ec && same_file(self, QORCURT_DRIVER_BUILD_EXE)) {
        include = QORCURT_DRIVER_BUILD_INCLUDE;
        library = QORCURT_DRIVER_BUILD_LIBRARY;
    } else {
        const fs::path bin = ec ? fs::path(".") : self.parent_path();
        // The path is normalized as text only: /opt/q/bin joined with ../include becomes
        // /opt/q/include.
        include = (bin / QORCURT_DRIVER_INSTALL_INCLUDE).lexically_normal();
        library = (bin / QORCURT_DRIVER_INSTALL_LIBRARY).lexically_normal();
    }
    if (!fs::exists(include / "qorcurt" / "runtime.hpp", ec))
        throw std::runtime_error("qorcurt-cc: the CPU runtime's headers are not in '" + include.string() + "'");
    if (!fs::exists(library, ec))
        throw std::runtime_error("qorcurt-cc: the CPU runtime's library is not at '" + library.string() + "'");
    // Not checked for existence, unlike the headers and the library above.
    t.toolkit = (library.parent_path() / "qorcurt" / "toolkit").string();
    t.include_dirs = {(include / "qorcurt" / "cuda").string(), include.string()};
    t.link = {library.string(), QORCURT_DRIVER_BOOST_CONTEXT, "-pthread"};
    // The flags the runtime was linked with (a sanitizer's, say) hold for its users too.
    std::string flag;
    // The added space flushes the last flag, and the test for an empty flag drops runs of spaces:
    // "-a  -b" gives two entries.
    for (const char c : std::string(QORCURT_DRIVER_LINK_FLAGS) + " ") {
        if (c != ' ') {
            flag.push_back(c);
        } else if (!flag.empty()) {
            t.link.push_back(flag);
            flag.clear();
        }
    }
    return t;
}

int run_command(const std::vector<std::string>& argv, bool verbose, bool dry_run)
{
    if (verbose || dry_run) {
        std::string line = "#$";
        for (const std::string& a : argv) line.append(a.rfind("-L", 0) == 0 ? " \"" + a + "\"" : " " + a);
        static_cast<void>(std::fprintf(stderr, "%s\n", line.c_str()));
    }
    if (dry_run) return 0;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers refer to the strings in argv, which outlive the call. The cast is needed
    // because the spawn interface takes char* without changing the characters.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Ctrl-C reaches the whole process group: the command stops, and the
    // driver, which ignores it meanwhile, returns its status and removes its
    // temporary files.
    const interrupts_ignored ignoring;
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // An ignored signal stays ignored across exec, so without this reset the command would inherit
    // the driver's setting and Ctrl-C would not stop it.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // The error comes back as the return value, not in errno.
    const int err = posix_spawnp(&pid, args[0], nullptr, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (err != 0) {
        static_cast<void>(std::fprintf(stderr, "qorcurt-cc: cannot run '%s': %s\n", args[0], std::strerror(err)));
        return 1;
    }
    int status = 0;
    // A signal handled by the driver can interrupt the wait; the child is still running then, so
    // the wait is repeated.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return 1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A command ended by Ctrl-C (SIGINT, 2) gives 130, as in a shell.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
}

temporary_directory::temporary_directory()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qorcurt-cc.XXXXXX";
    // mkdtemp creates the directory and writes its name over the X characters in place, so pattern
    // holds the real path only after this call.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("qorcurt-cc: cannot create a temporary directory from '" + pattern +
                                 "': " + std::strerror(errno));
    path_ = pattern;
}

temporary_directory::~temporary_directory()
{
    // The error_code overload reports a failed removal without throwing, which would end the
    // program if it left a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace qorcurt::driver
