#include "sim/runner/output_check.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>

#include "sim/common/input_error.h"
#include "sim/output/atomic_file.h"
#include "sim/output/frame_output.h"

namespace sim {

namespace {

namespace fs = std::filesystem;

// What a name stands for: the file it reaches, or the path it would be made at.
struct FileId {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string path;  // absolute, normalised
    bool operator==(const FileId& o) const {
        return exists == o.exists && (exists ? dev == o.dev && ino == o.ino : path == o.path);
    }
};

std::string normalised(const std::string& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return fs::path(path).lexically_normal().string();
    const fs::path p = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal().string() : p.string();
}

FileId id_of(const std::string& path) {
    FileId id;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.path = normalised(path);
        return id;
    }
    // A new file, or a dangling link: where the file would be made.
    std::string target = path;
    try {
        target = output::resolve_output(path).path;
    } catch (const output::Error&) {
    }
    id.path = normalised(target);
    return id;
}

struct Input {
    std::string what, path;
    FileId id;
};

// A folder stands for every file in it: writing one would change what the
// folder shows.
std::vector<Input> expand(const std::vector<NamedInput>& inputs) {
    std::vector<Input> out;
    for (const NamedInput& in : inputs) {
        std::error_code ec;
        if (!fs::is_directory(in.path, ec)) {
            const FileId id = id_of(in.path);
            if (id.exists) out.push_back({in.what, in.path, id});  // a missing input fails as it is read
            continue;
        }
        for (fs::directory_iterator it(in.path, ec), end; !ec && it != end; it.increment(ec)) {
            const FileId id = id_of(it->path().string());
            if (id.exists) out.push_back({"a file of " + in.what, it->path().string(), id});
        }
    }
    return out;
}

// One name an output will write: a plain output, or one frame of a numbered one.
struct Name {
    const NamedOutput* output;
    std::string path;
    FileId id;
    unsigned long frame = 0;  // a numbered output's frame, else 0

    std::string who() const {
        if (frame) return fmt::format("{} (frame {})", output->option, frame);
        return output->part.empty() ? output->option : fmt::format("{} ({})", output->option, output->part);
    }
};

void check_against_inputs(const Name& n, const std::vector<Input>& inputs) {
    if (n.path == "-") return;
    for (const Input& in : inputs)
        if (in.id == n.id)
            throw InputError(fmt::format("{}: {}: is {} ({}); an output never replaces an input", n.who(), n.path,
                                         in.what, in.path));
}

void check_pair(const Name& a, const Name& b) {
    const bool same = (a.path == "-" || b.path == "-") ? a.path == b.path : a.id == b.id;
    if (same) throw InputError(fmt::format("{} and {} name the same file: {}", a.who(), b.who(), b.path));
}

// A numbered output's folder and the pattern of its file names.
struct Numbered {
    const NamedOutput* output;
    std::string folder;        // as the frames' names have it ("" for the working folder)
    std::string file_pattern;  // the last part of the pattern
    std::string folder_id;     // normalised
};

Numbered numbered_of(const NamedOutput& o) {
    std::string one, two;
    try {
        one = output::numbered_path(o.path, 1);
        two = output::numbered_path(o.path, 2);
    } catch (const output::Error& e) {
        throw InputError(fmt::format("{}: {}", o.option, e.what()));
    }
    const std::string folder = one.substr(0, one.rfind('/') + 1);  // "" or ending in '/'
    if (two.compare(0, folder.size(), folder) != 0 || two.find('/', folder.size()) != std::string::npos)
        throw InputError(fmt::format("{}: {}: the frame number goes in the file's name, not its folder's", o.option,
                                     o.path));
    const std::size_t slash = o.path.rfind('/');
    return {&o, folder, slash == std::string::npos ? o.path : o.path.substr(slash + 1),
            normalised(folder.empty() ? "." : folder)};
}

// The frame whose name this is, within the frames the output writes.
std::optional<unsigned long> frame_of(const Numbered& n, const std::string& file_name) {
    const auto frame = output::numbered_match(n.file_pattern, file_name);
    if (!frame || *frame < 1 || *frame > n.output->last) return std::nullopt;
    return frame;
}

// Two numbered outputs in one folder that would write one name for some
// frame ("f%d.pgm" and "f%02d.pgm" at frame 10). The frames looked at are
// the first 10,000 and each power of ten from there on (where the digits of
// two widths meet), against every frame of the other.
void check_numbered_pair(const Numbered& a, const Numbered& b) {
    if (a.folder_id != b.folder_id) return;
    std::vector<unsigned long> frames;
    for (unsigned long f = 1; f <= std::min(a.output->last, 10'000ul); ++f) frames.push_back(f);
    for (unsigned long f = 100'000; f <= a.output->last && f <= std::numeric_limits<unsigned long>::max() / 10; f *= 10)
        frames.push_back(f);
    for (const unsigned long f : frames) {
        const std::string file = output::numbered_path(a.file_pattern, f);
        if (const auto other = frame_of(b, file))
            throw InputError(fmt::format("{} (frame {}) and {} (frame {}) name the same file: {}", a.output->option, f,
                                         b.output->option, *other, a.folder + file));
    }
}

}  // namespace

void check_outputs_against_inputs(const std::vector<NamedInput>& named_inputs, const std::vector<NamedOutput>& outputs) {
    const std::vector<Input> inputs = expand(named_inputs);
    std::vector<Name> plain;
    std::vector<Numbered> numbered;
    for (const NamedOutput& o : outputs) {
        if (o.numbered) numbered.push_back(numbered_of(o));
        else plain.push_back({&o, o.path, o.path == "-" ? FileId{} : id_of(o.path)});
    }
    for (std::size_t i = 0; i < plain.size(); ++i) {
        check_against_inputs(plain[i], inputs);
        for (std::size_t k = 0; k < i; ++k) check_pair(plain[k], plain[i]);
    }
    for (std::size_t i = 0; i < numbered.size(); ++i)
        for (std::size_t k = 0; k < i; ++k) {
            check_numbered_pair(numbered[k], numbered[i]);
            check_numbered_pair(numbered[i], numbered[k]);
        }
    for (const Numbered& n : numbered) {
        // The frames' names that exist already: each must be writable, and
        // neither an input nor another output.
        std::error_code ec;
        for (fs::directory_iterator it(n.folder.empty() ? "." : n.folder, ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::string file = it->path().filename().string();
            const auto frame = frame_of(n, file);
            if (!frame) continue;
            const Name name{n.output, n.folder + file, id_of(n.folder + file), *frame};
            try {
                output::resolve_output(name.path);
            } catch (const output::Error& e) {
                throw InputError(fmt::format("{}: {}", name.who(), e.what()));
            }
            check_against_inputs(name, inputs);
            for (const Name& other : plain) check_pair(other, name);
        }
        // The other outputs that do not exist yet, by their paths.
        for (const Name& other : plain) {
            if (other.path == "-" || other.id.exists) continue;
            const fs::path p(other.id.path);
            if (p.parent_path().string() != n.folder_id) continue;
            if (const auto frame = frame_of(n, p.filename().string()))
                check_pair(other, Name{n.output, n.folder + p.filename().string(), other.id, *frame});
        }
    }
}

}  // namespace sim
