// The shared memory ranges of the running block (shared_ranges.hpp): its
// arena, and the static __shared__ variables of plain C++ sources, which are
// thread-local objects; the symbol tables of the loaded files tell them from
// the runtime's and the libraries' own.
#include "shared_ranges.hpp"

#include "blocks.hpp"
#include "shared_memory.hpp"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace qorcurt::internal {

namespace {

// Names of thread-local objects that are not users' shared variables.
bool runtime_variable(const char* mangled)
{
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                           &std::free);
    const std::string name = status == 0 && text ? text.get() : mangled;
    static const char* const owned[] = {
        "qorcurt::", "cooperative_groups::", "nvcuda::", "std::", "__gnu_cxx::", "guard variable", "TLS ", "__"};
    for (const char* prefix : owned)
        if (name.rfind(prefix, 0) == 0) return true;
    return name == "threadIdx" || name == "blockIdx" || name == "blockDim" || name == "gridDim";
}

// The thread-local objects of one loaded file from its symbol table (none
// when it has none, as stripped libraries), placed at the calling thread's
// instance of its storage.
void add_shared_symbols(const char* path, std::uintptr_t storage, std::vector<memory_range>& out)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    void* map = MAP_FAILED;
    if (fstat(fd, &st) == 0 && st.st_size > 0)
        map = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return;
    const auto size = static_cast<std::size_t>(st.st_size);
    const auto* file = static_cast<const unsigned char*>(map);
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(file);
    const bool sections_inside = size >= sizeof(Elf64_Ehdr) && std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 &&
                                 header->e_shoff < size &&
                                 header->e_shnum <= (size - header->e_shoff) / sizeof(Elf64_Shdr);
    const auto* sections = sections_inside ? reinterpret_cast<const Elf64_Shdr*>(file + header->e_shoff) : nullptr;
    for (unsigned int i = 0; sections != nullptr && i < header->e_shnum; ++i) {
        const Elf64_Shdr& s = sections[i];
        if (s.sh_type != SHT_SYMTAB || s.sh_link >= header->e_shnum) continue;
        const Elf64_Shdr& names = sections[s.sh_link];
        if (s.sh_offset > size || s.sh_size > size - s.sh_offset || names.sh_offset > size ||
            names.sh_size > size - names.sh_offset)
            continue;
        const auto* symbols = reinterpret_cast<const Elf64_Sym*>(file + s.sh_offset);
        const char* text = reinterpret_cast<const char*>(file + names.sh_offset);
        for (std::size_t k = 0; k < s.sh_size / sizeof(Elf64_Sym); ++k) {
            const Elf64_Sym& sym = symbols[k];
            if (ELF64_ST_TYPE(sym.st_info) != STT_TLS || sym.st_size == 0 || sym.st_name >= names.sh_size) continue;
            if (std::memchr(text + sym.st_name, 0, names.sh_size - sym.st_name) == nullptr) continue;
            if (!runtime_variable(text + sym.st_name)) out.push_back({storage + sym.st_value, sym.st_size});
        }
    }
    munmap(map, size);
}

int add_file(dl_phdr_info* info, std::size_t, void* out)
{
    if (info->dlpi_tls_data == nullptr) return 0;
    const char* path = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? info->dlpi_name : "/proc/self/exe";
    add_shared_symbols(path, reinterpret_cast<std::uintptr_t>(info->dlpi_tls_data),
                       *static_cast<std::vector<memory_range>*>(out));
    return 0;
}

std::vector<memory_range> static_shared_ranges()
{
    std::vector<memory_range> r;
    dl_iterate_phdr(add_file, &r);
    std::sort(r.begin(), r.end(), [](const memory_range& a, const memory_range& b) { return a.start < b.start; });
    return r;
}

}  // namespace

std::vector<memory_range> block_shared_ranges()
{
    // A CPU thread's static storage stays where it is for its life.
    thread_local const std::vector<memory_range> static_ranges = static_shared_ranges();
    std::vector<memory_range> r;
    // The block's arena: the driver's static variables and the dynamic part.
    const detail::shared_window room = block_shared_room();
    if (room.begin != room.end)
        r.push_back({reinterpret_cast<std::uintptr_t>(room.begin), static_cast<std::size_t>(room.end - room.begin)});
    r.insert(r.end(), static_ranges.begin(), static_ranges.end());
    return r;
}

}  // namespace qorcurt::internal
