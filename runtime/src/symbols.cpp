// Names of kernels for failure messages, from the symbol table of the file
// that holds them: kernels are often local symbols, which dladdr cannot name.
#include "internal.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

namespace {

std::string demangled(const char* name)
{
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                           &std::free);
    return status == 0 && text ? std::string(text.get()) : std::string(name);
}

// A read-only view of a whole file.
class mapped_file {
public:
    explicit mapped_file(const char* path)
    {
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st {};
        if (fstat(fd, &st) == 0 && st.st_size > 0) {
            void* p = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (p != MAP_FAILED) {
                data_ = static_cast<const unsigned char*>(p);
                size_ = static_cast<std::size_t>(st.st_size);
            }
        }
        close(fd);
    }
    ~mapped_file()
    {
        if (data_) munmap(const_cast<unsigned char*>(data_), size_);
    }
    mapped_file(const mapped_file&) = delete;
    mapped_file& operator=(const mapped_file&) = delete;

    // The object at offset, or null when it does not lie inside the file.
    template <typename T>
    const T* at(std::size_t offset, std::size_t count = 1) const
    {
        if (data_ == nullptr || offset > size_ || count > (size_ - offset) / sizeof(T)) return nullptr;
        return reinterpret_cast<const T*>(data_ + offset);
    }

private:
    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

// The function symbol of the ELF file that covers address (an offset in the
// file's address space), or empty.
std::string symtab_name(const char* path, std::uintptr_t address)
{
    const mapped_file file(path);
    const auto* header = file.at<Elf64_Ehdr>(0);
    if (header == nullptr || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
        header->e_ident[EI_CLASS] != ELFCLASS64)
        return {};
    const auto* sections = file.at<Elf64_Shdr>(header->e_shoff, header->e_shnum);
    if (sections == nullptr) return {};
    for (unsigned int i = 0; i < header->e_shnum; ++i) {
        const Elf64_Shdr& s = sections[i];
        if (s.sh_type != SHT_SYMTAB || s.sh_link >= header->e_shnum || s.sh_entsize != sizeof(Elf64_Sym)) continue;
        const Elf64_Shdr& strings = sections[s.sh_link];
        const auto* symbols = file.at<Elf64_Sym>(s.sh_offset, s.sh_size / sizeof(Elf64_Sym));
        const auto* names = file.at<char>(strings.sh_offset, strings.sh_size);
        if (symbols == nullptr || names == nullptr) continue;
        for (std::size_t k = 0; k < s.sh_size / sizeof(Elf64_Sym); ++k) {
            const Elf64_Sym& sym = symbols[k];
            if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_name >= strings.sh_size) continue;
            if (address >= sym.st_value && address < sym.st_value + (sym.st_size ? sym.st_size : 1)) {
                const char* name = names + sym.st_name;
                if (std::memchr(name, '\0', strings.sh_size - sym.st_name) != nullptr) return demangled(name);
            }
        }
    }
    return {};
}

}  // namespace

namespace qorcurt {

namespace {

// Launches of kernels without an address (the driver's generic form) stand
// for them by their source text.
struct registered_names {
    std::mutex lock;
    std::set<const void*> names;
};

registered_names& kernel_names()
{
    static registered_names names;
    return names;
}

}  // namespace

void detail::register_kernel_name(const char* name)
{
    registered_names& r = kernel_names();
    const std::lock_guard<std::mutex> hold(r.lock);
    r.names.insert(name);
}

std::string internal::symbol_name(const void* address)
{
    {
        registered_names& r = kernel_names();
        const std::lock_guard<std::mutex> hold(r.lock);
        if (r.names.count(address) != 0) return static_cast<const char*>(address);
    }
    Dl_info info{};
    if (dladdr(address, &info) != 0) {
        if (info.dli_sname != nullptr) return demangled(info.dli_sname);
        const auto at = reinterpret_cast<std::uintptr_t>(address);
        const auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
        const auto* header = static_cast<const Elf64_Ehdr*>(info.dli_fbase);
        const std::uintptr_t offset = header->e_type == ET_DYN ? at - base : at;
        // The main program's path as dladdr gives it may be relative.
        const bool main_program = base + header->e_phoff == getauxval(AT_PHDR);
        const char* path = main_program ? "/proc/self/exe" : info.dli_fname;
        std::string name = path != nullptr ? symtab_name(path, offset) : std::string();
        if (!name.empty()) return name;
    }
    char text[32];
    static_cast<void>(std::snprintf(text, sizeof text, "%p", address));
    return text;
}

}  // namespace qorcurt
