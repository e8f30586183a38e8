// Sites of accesses for the checkers' reports: the function (the runtime's
// symbol lookup) and, through addr2line when the system has it, the file and
// line of the user's source. Looked up once per site: reports are few.
#include "access_tools.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>

namespace qorcurt::internal {

namespace {

// "file:line" of offset in file, or empty.
std::string source_line(const char* file, std::uintptr_t offset)
{
    int out[2];
    if (pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char hex[32];
    static_cast<void>(std::snprintf(hex, sizeof hex, "%#lx", static_cast<unsigned long>(offset)));
    std::string path = file;
    char tool[] = "addr2line";
    char flag[] = "-e";
    char* argv[] = {tool, flag, path.data(), hex, nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, tool, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[512];
    ssize_t n = 0;
    while (spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    if (spawned == 0) static_cast<void>(waitpid(pid, &status, 0));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.empty() || text.rfind("??", 0) == 0 || text.find(":?") != std::string::npos) return {};
    const std::size_t discriminator = text.find(" (discriminator");
    return discriminator == std::string::npos ? text : text.substr(0, discriminator);
}

std::string describe(const void* site)
{
    std::string text = symbol_name(site);
    Dl_info info{};
    if (dladdr(site, &info) == 0 || info.dli_fname == nullptr) return text;
    const auto at = reinterpret_cast<std::uintptr_t>(site);
    const auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    const bool relative = static_cast<const Elf64_Ehdr*>(info.dli_fbase)->e_type == ET_DYN;
    const char* file = info.dli_fname[0] == '\0' ? "/proc/self/exe" : info.dli_fname;
    // A return address: the call is the byte before it.
    const std::string line = source_line(file, (relative ? at - base : at) - 1);
    return line.empty() ? text : text + " (" + line + ")";
}

}  // namespace

std::string site_text(const void* site)
{
    static std::mutex lock;
    static std::map<const void*, std::string> known;
    const std::lock_guard<std::mutex> hold(lock);
    const auto it = known.find(site);
    if (it != known.end()) return it->second;
    return known.emplace(site, describe(site)).first->second;
}

}  // namespace qorcurt::internal
