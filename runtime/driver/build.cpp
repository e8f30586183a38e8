/*
 * Turns one parsed command line into runs of the host compiler, and of ar for an archive, and
 * returns the exit status. The mode picks the path; sources are handled one after another, and the
 * first non-zero status ends the run. A CUDA source takes two compiler runs with a step in
 * between: it is preprocessed into a temporary file, rewritten in this process, and the result is
 * compiled as already preprocessed C++. C and plain C++ sources take a single run. The temporary
 * files belong to the builder, so they stay in place while later commands still name them.
 */
#include "build.hpp"

#include "driver_config.hpp"
#include "rewrite.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace qorcurt::driver {

namespace fs = std::filesystem;

namespace {

using args = std::vector<std::string>;

// from must not be the same vector as to, because insert may not take a range of the vector it
// grows. A braced list at a call becomes a temporary args.
void append(args& to, const args& from) { to.insert(to.end(), from.begin(), from.end()); }

bool is_source(const input_file& in) { return in.lang != language::linker_input; }

// name.o in the working directory, as nvcc names an object it is not told.
std::string default_object(const std::string& source)
{
    // The directory is dropped and only the last extension replaced: src/a.b.cu gives a.b.o.
    return fs::path(source).filename().replace_extension(".o").string();
}

std::string read_file(const std::string& path)
{
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    // Closing flushes the buffer, so a write that fails only then, as on a full disk, still sets
    // the stream state tested next.
    out.close();
    if (!out) static_cast<void>(std::fprintf(stderr, "qorcurt-cc: cannot write '%s'\n", path.c_str()));
    return static_cast<bool>(out);
}

// Carries out one build. It keeps references to the options and the toolchain, so both must
// outlive it.
class builder {
public:
    builder(const options& o, const toolchain& t) : o_(o), t_(t) {}

    int run()
    {
        if (o_.verbose) report();
        switch (o_.what) {
        case mode::preprocess: return each_source([&](const input_file& in) { return preprocess(in); });
        case mode::dependencies: return each_source([&](const input_file& in) { return dependencies(in); });
        case mode::device_link: return empty_object(o_.output.empty() ? "a_dlink.o" : o_.output);
        case mode::compile: return compile_each();
        case mode::link:
        case mode::library: return link();
        }
        // Reached only when the mode holds a value that no case names.
        return 1;
    }

private:
    // Where the toolkit-shaped folder is and what the link line names, as
    // CMake's CUDA support reads them from -v.
    void report() const
    {
        // The compute capability of the runtime's simulated devices.
        constexpr const char* default_architecture = "52";
        const std::string& k = t_.toolkit;
        static_cast<void>(
            std::fprintf(stderr, "#$ TOP=%s\n#$ NVVMIR_LIBRARY_DIR=%s/nvvm/libdevice\n", k.c_str(), k.c_str()));
        // $PATH is printed as these characters, for the reader of the output to interpret; nothing
        // expands it here.
        static_cast<void>(std::fprintf(stderr, "#$ PATH=%s:$PATH\n", fs::path(t_.cxx).parent_path().c_str()));
        static_cast<void>(std::fprintf(stderr, "#$ INCLUDES=\"-I%s/include\"\n#$ LIBRARIES=  \"-L%s/lib64\"\n",
                                       k.c_str(), k.c_str()));
        // The option's value follows "compute_" directly, so it is a bare number in the manner of
        // the default 52.
        static_cast<void>(std::fprintf(stderr, "#$ ARCHITECTURE= -arch compute_%s\n",
                                       o_.architecture.empty() ? default_architecture : o_.architecture.c_str()));
    }

    // Calls step on the sources in command-line order and returns the first non-zero status,
    // leaving later sources untouched. Linker inputs are skipped, and without a source the result
    // is 0.
    template <typename Step>
    int each_source(Step step)
    {
        for (const input_file& in : o_.inputs)
            if (is_source(in))
                if (const int status = step(in); status != 0) return status;
        return 0;
    }

    // Commands go through here rather than straight to run_command, so that the verbose and
    // dry-run settings reach them all.
    int command(const args& argv) const { return run_command(argv, o_.verbose, o_.dry_run); }

    // A fresh file named after source (objects keep their names in a -lib archive).
    std::string temporary(const std::string& source, const char* suffix)
    {
        // The counter gives each call a directory of its own, so x/a.cu and y/a.cu can both become
        // a.o without clashing: as the first two files they are 1/a.o and 2/a.o under the
        // temporary directory.
        const fs::path dir = fs::path(temp_.path()) / std::to_string(++temporaries_);
        std::error_code ec;
        fs::create_directory(dir, ec);
        return (dir / fs::path(source).stem()).string() + suffix;
    }

    // The predefined macros of nvcc's host pass; __QORCURT__ tells the
    // runtime's headers to leave the markers for the rewrite.
    args cuda_macros() const
    {
        args m{"-D__CUDACC__",
               "-D__NVCC__",
               "-D__QORCURT__=1",
               "-D__CUDACC_VER_MAJOR__=" + std::to_string(QORCURT_DRIVER_CUDA_MAJOR),
               "-D__CUDACC_VER_MINOR__=" + std::to_string(QORCURT_DRIVER_CUDA_MINOR),
               "-D__CUDACC_VER_BUILD__=0"};
        if (o_.relocatable) m.emplace_back("-D__CUDACC_RDC__");
        if (o_.relaxed_constexpr) m.emplace_back("-D__CUDACC_RELAXED_CONSTEXPR__");
        if (o_.extended_lambda) m.emplace_back("-D__CUDACC_EXTENDED_LAMBDA__");
        return m;
    }

    // The runtime's headers need C++17: an older standard (old Makefiles ask
    // for c++11 or c++14) is raised to it, GNU dialects to gnu++17.
    std::string standard() const
    {
        static const std::set<std::string> older{"c++98", "c++03", "c++0x", "c++11", "c++1y", "c++14", "c++1z"};
        const std::string& s = o_.standard;
        if (s.empty()) return "-std=c++17";
        const bool gnu = s.rfind("gnu", 0) == 0;
        // A GNU name is looked up under its plain form: gnu++14 becomes c++14, is found, and
        // yields -std=gnu++17. Names outside the set, such as c++20, pass through unchanged.
        if (older.count(gnu ? "c" + s.substr(3) : s) != 0) return gnu ? "-std=gnu++17" : "-std=c++17";
        return "-std=" + s;
    }

    // The host compiler's options to preprocess in: language, standard,
    // macros, the user's include paths, then the runtime's.
    args preprocessing(const input_file& in) const
    {
        // The -x option applies to the files after it, so callers add the input path behind these
        // options. C gets no -std, since standard() names a C++ dialect. The forced include gives
        // a CUDA source the runtime's declarations even if it includes nothing itself.
        args a{t_.cxx};
        append(a, in.lang == language::c ? args{"-x", "c"} : args{"-x", "c++", standard()});
        if (in.lang == language::cuda) append(a, cuda_macros());
        append(a, o_.preprocessor);
        for (const std::string& dir : t_.include_dirs) append(a, {"-isystem", dir});
        if (in.lang == language::cuda) append(a, {"-include", "cuda_runtime.h"});
        append(a, o_.compiler);
        return a;
    }

    // -MD names the dependency file and target after the object, or in a
    // compile-and-link after the executable.
    args dependency_options(std::string object) const
    {
        if (!o_.dependencies_with_compile) return {};
        // A linked program's objects are temporary, so the rule has to name the executable. With
        // no output given, a.out leads to the file a.d and the target a.out.
        if (o_.what == mode::link) object = o_.output.empty() ? "a.out" : o_.output;
        const std::string file =
            o_.dependency_file.empty() ? fs::path(object).replace_extension(".d").string() : o_.dependency_file;
        // File and target are spelled out because, for a CUDA source, the run that gets these
        // options writes a temporary .ii file, whose name would be useless in a rule. -MMD leaves
        // out system headers, and with them the runtime's, whose directories are passed with
        // -isystem.
        args a{o_.user_headers_only ? "-MMD" : "-MD", "-MF", file};
        for (const std::string& target : targets(object)) append(a, {"-MT", target});
        return a;
    }

    args targets(const std::string& object) const
    {
        return o_.dependency_targets.empty() ? args{object} : o_.dependency_targets;
    }

    // The .cu file preprocessed and rewritten into a C++ translation unit.
    int cuda_translation_unit(const input_file& in, const args& extra, const std::string& out)
    {
        const std::string preprocessed = temporary(in.path, ".ii");
        args pre = preprocessing(in);
        append(pre, extra);
        append(pre, {"-E", in.path, "-o", preprocessed});
        if (const int status = command(pre); status != 0) return status;
        // A dry run leaves no preprocessed text to rewrite. Success is returned so that the caller
        // goes on to its next command.
        if (o_.dry_run) return 0;
        const std::string text = read_file(preprocessed);
        // Problem offsets refer to this exact text, so the same string has to go to
        // source_location. All problems are printed before the step fails, and no unit is written
        // if there is one.
        const rewrite_result r = rewrite_cuda(text);
        for (const rewrite_problem& p : r.problems)
            static_cast<void>(
                std::fprintf(stderr, "%s: error: %s\n", source_location(text, p.offset).c_str(), p.message.c_str()));
        if (!r.problems.empty()) return 1;
        return write_file(out, r.text) ? 0 : 1;
    }

    int compile(const input_file& in, const std::string& object)
    {
        if (in.lang != language::cuda) {
            args a = preprocessing(in);
            append(a, dependency_options(object));
            append(a, {"-c", in.path, "-o", object});
            return command(a);
        }
        const std::string unit = temporary(in.path, ".cu.ii");
        // The dependency options belong to this first run: the unit compiled afterwards has its
        // includes already expanded and could no longer name the headers.
        if (const int status = cuda_translation_unit(in, dependency_options(object), unit); status != 0) return status;
        // The unit is past preprocessing, so macros and include paths are not repeated. The
        // standard must be that of the first run, because the headers were expanded under it.
        args a{t_.cxx, "-x", "c++-cpp-output", standard()};
        append(a, o_.compiler);
        append(a, access_instrumentation());
        append(a, {"-c", unit, "-o", object});
        return command(a);
    }

    // The compiler's access instrumentation, which calls the runtime's
    // checkers (the program links without the sanitizer's library). Not with
    // a sanitizer of the user's, which it cannot be combined with, nor for a
    // runtime under ThreadSanitizer, whose library owns those entry points.
    args access_instrumentation() const
    {
        if (!o_.checked_accesses) return {};
        // rfind with position 0 tests for a prefix only. A user's -fsanitize=address is enough to
        // switch the instrumentation off, while among the toolchain's link options only a thread
        // sanitizer does.
        const auto sanitizer = [](const std::string& flag) { return flag.rfind("-fsanitize=", 0) == 0; };
        const auto thread_sanitizer = [](const std::string& flag) {
            return flag.rfind("-fsanitize=", 0) == 0 && flag.find("thread") != std::string::npos;
        };
        if (std::any_of(o_.compiler.begin(), o_.compiler.end(), sanitizer) ||
            std::any_of(t_.link.begin(), t_.link.end(), thread_sanitizer))
            return {};
        // g++ warns that fences are not instrumented: they need not be.
        args a{"-fsanitize=thread", "-Wno-unknown-warning-option", "-Wno-tsan"};
        const auto debug = [](const std::string& flag) { return flag.rfind("-g", 0) == 0; };
        // Any -g option of the user's, even -g0, is left to decide the debug information;
        // otherwise -g1 adds just enough for line numbers.
        if (o_.line_info && std::none_of(o_.compiler.begin(), o_.compiler.end(), debug)) a.emplace_back("-g1");
        return a;
    }

    int compile_each()
    {
        // Sources are counted before anything is compiled, so a clash with -o leaves no object
        // behind. Linker inputs do not count.
        int sources = 0;
        for (const input_file& in : o_.inputs) sources += is_source(in) ? 1 : 0;
        if (!o_.output.empty() && sources > 1) {
            static_cast<void>(
                std::fprintf(stderr, "qorcurt-cc: -o names one output, but -c has %d sources\n", sources));
            return 1;
        }
        return each_source(
            [&](const input_file& in) { return compile(in, o_.output.empty() ? default_object(in.path) : o_.output); });
    }

    // For a CUDA source the result is the rewritten unit, not the plain preprocessor output.
    // Without an output name it is written to a temporary file and copied to stdout; for other
    // languages the compiler prints it itself.
    int preprocess(const input_file& in)
    {
        if (in.lang != language::cuda) {
            args a = preprocessing(in);
            append(a, {"-E", in.path});
            if (!o_.output.empty()) append(a, {"-o", o_.output});
            return command(a);
        }
        const std::string unit = o_.output.empty() ? temporary(in.path, ".cu.ii") : o_.output;
        if (const int status = cuda_translation_unit(in, {}, unit); status != 0) return status;
        if (o_.output.empty() && !o_.dry_run) static_cast<void>(std::fputs(read_file(unit).c_str(), stdout));
        return 0;
    }

    int dependencies(const input_file& in)
    {
        args a = preprocessing(in);
        append(a, {o_.user_headers_only ? "-MM" : "-M"});
        for (const std::string& target : o_.dependency_targets) append(a, {"-MT", target});
        // An explicit dependency file wins over -o; with neither, the compiler writes the rule to
        // stdout.
        const std::string file = !o_.dependency_file.empty() ? o_.dependency_file : o_.output;
        if (!file.empty()) append(a, {"-MF", file});
        a.push_back(in.path);
        return command(a);
    }

    // The device-link step's object: all code is host code, so it is empty.
    int empty_object(const std::string& object) const
    {
        // /dev/null serves as an empty source; -x c++ is needed because its name has no extension
        // to show a language.
        return command({t_.cxx, "-x", "c++", "-c", "/dev/null", "-o", object});
    }

    int link()
    {
        // Objects are kept in command-line order, mixing given files and freshly compiled ones,
        // because a linker resolves static archives by position.
        args objects;
        for (const input_file& in : o_.inputs) {
            if (!is_source(in)) {
                std::error_code ec;
                if (!fs::exists(in.path, ec)) {
                    static_cast<void>(
                        std::fprintf(stderr, "qorcurt-cc: don't know what to do with '%s'\n", in.path.c_str()));
                    return 1;
                }
                objects.push_back(in.path);
                continue;
            }
            const std::string object = temporary(in.path, ".o");
            if (const int status = compile(in, object); status != 0) return status;
            objects.push_back(object);
        }
        if (o_.what == mode::library) {
            // The archive holds these objects only, as a fresh one.
            const std::string archive = o_.output.empty() ? "a.a" : o_.output;
            std::error_code ec;
            // ar's r operation would keep old members of an existing archive. Removal comes after
            // the compiles, so a failed source leaves the former archive in place.
            if (!o_.dry_run) fs::remove(archive, ec);
            args a{"ar", "rcs", archive};
            append(a, objects);
            return command(a);
        }
        args a{t_.cxx};
        // Compiler options are repeated because some, such as -fsanitize=address, matter when
        // linking too. The libraries follow the objects that need them, and the user's library
        // paths are searched before the toolkit's.
        append(a, o_.compiler);
        append(a, objects);
        append(a, o_.linker);
        a.push_back("-L" + t_.toolkit + "/lib64");
        append(a, t_.link);
        if (o_.shared) a.emplace_back("-shared");
        append(a, {"-o", o_.output.empty() ? "a.out" : o_.output});
        return command(a);
    }

    const options& o_;
    const toolchain& t_;
    // Lives as long as the builder, since one command's output file is the next one's input.
    temporary_directory temp_;
    int temporaries_ = 0;
};

}  // namespace

int build(const options& o, const toolchain& t) { return builder(o, t).run(); }

}  // namespace qorcurt::driver
