// Pictures and raw streams into the camera's byte stream.
#include "scene.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <stb_image.h>

#include "sim/common/bounded_read.h"

namespace sim::scene {
namespace {

// A picture's declared size is checked against a budget before anything
// is allocated for it: at most 64 M pixels, and at most 256 MB for the
// decoder's buffers and ours together (an estimate from the header, see
// budget_check), far beyond any sensible scene for a 128 x 94 camera.
constexpr std::uint64_t kMaxPixels = 1ull << 26;
constexpr std::uint64_t kMaxDecodeBytes = 256ull << 20;
// No scene file needs more; it stops a read of a device or a huge file.
constexpr std::size_t kMaxFile = 128u << 20;

std::vector<std::uint8_t> read_file(const std::string& path, std::size_t limit = kMaxFile,
                                    const char* what = "a scene file") {
    try {
        return read_bounded(path, limit, what);
    } catch (const FileError& e) {
        throw Error(e.file(), e.problem());
    }
}

// Refuses a picture of w x h whose decoding would need about
// bytes_per_pixel per pixel (plus the file itself, already in memory).
void budget_check(const std::string& name, std::uint64_t w, std::uint64_t h, std::uint64_t bytes_per_pixel,
                  std::uint64_t file_bytes) {
    if (w == 0 || h == 0) throw Error(name, fmt::format("empty picture ({} x {})", w, h));
    if (w * h > kMaxPixels) throw Error(name, fmt::format("picture too large ({} x {}): over 64 M pixels", w, h));
    const std::uint64_t need = w * h * bytes_per_pixel + file_bytes;
    if (need > kMaxDecodeBytes)
        throw Error(name, fmt::format("picture too large ({} x {}): decoding it would take about {} MB, over 256 MB",
                                      w, h, (need + (1u << 20) - 1) >> 20));
}

bool starts_with(std::span<const std::uint8_t> b, std::string_view magic) {
    return b.size() >= magic.size() && std::memcmp(b.data(), magic.data(), magic.size()) == 0;
}
bool is_png(std::span<const std::uint8_t> b) { return starts_with(b, "\x89PNG\r\n\x1a\n"); }
bool is_jpeg(std::span<const std::uint8_t> b) { return starts_with(b, "\xFF\xD8\xFF"); }
bool is_pnm(std::span<const std::uint8_t> b) { return b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '6'; }
bool is_picture(std::span<const std::uint8_t> b) { return is_png(b) || is_jpeg(b) || is_pnm(b); }

bool has_extension(const std::string& path, std::string_view ext) {
    if (path.size() < ext.size()) return false;
    for (std::size_t i = 0; i < ext.size(); ++i) {
        char c = path[path.size() - ext.size() + i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != ext[i]) return false;
    }
    return true;
}

// Netpbm gray and colour maps, plain (P2, P3) and raw (P5, P6), with any
// maxval from 1 to 65535; samples are scaled to 0..255 with rounding.
class PnmReader {
public:
    PnmReader(std::span<const std::uint8_t> b, const std::string& name) : b_(b), name_(name) {}

    Image read() {
        const char kind = char(b_[1]);
        if (kind == '1' || kind == '4') fail("PBM bitmaps (P1, P4) are not supported; use PGM or PPM");
        pos_ = 2;
        const bool plain = kind == '2' || kind == '3';
        const int channels = (kind == '3' || kind == '6') ? 3 : 1;
        const std::uint64_t w = number("width"), h = number("height"), maxval = number("maxval");
        if (maxval == 0 || maxval > 65535) fail(fmt::format("maxval {} outside 1..65535", maxval));
        budget_check(name_, w, h, 3, b_.size());
        const std::uint64_t samples = w * h * channels;
        const unsigned width = maxval < 256 ? 1 : 2;
        if (plain) {
            // Every sample takes a digit and a separator: a short file cannot hold them all.
            if ((b_.size() - pos_ + 1) / 2 < samples)
                fail(fmt::format("truncated: {} bytes of pixel data cannot hold {} samples", b_.size() - pos_, samples));
        } else {
            if (pos_ >= b_.size() || !is_space(b_[pos_])) fail("truncated header: no white space after maxval");
            ++pos_;
            const std::uint64_t need = samples * width;
            if (b_.size() - pos_ < need)
                fail(fmt::format("truncated: {} bytes of pixel data, expected {}", b_.size() - pos_, need));
        }
        Image img{int(w), int(h), std::vector<std::uint8_t>(std::size_t(w * h * 3))};
        auto sample = [&](std::uint64_t i) -> std::uint32_t {
            if (plain) return std::uint32_t(number("sample"));
            const std::uint8_t* p = b_.data() + pos_ + i * width;
            return width == 1 ? p[0] : (std::uint32_t(p[0]) << 8 | p[1]);
        };
        for (std::uint64_t i = 0; i < w * h; ++i) {
            std::uint32_t px[3];
            for (int c = 0; c < channels; ++c) {
                px[c] = sample(i * channels + c);
                if (px[c] > maxval) fail(fmt::format("sample {} exceeds maxval {}", px[c], maxval));
            }
            for (int c = 0; c < 3; ++c)
                img.rgb[i * 3 + c] = std::uint8_t((px[channels == 3 ? c : 0] * 255 + maxval / 2) / maxval);
        }
        return img;
    }

private:
    [[noreturn]] void fail(const std::string& problem) const { throw Error(name_, problem); }
    static bool is_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

    std::uint64_t number(const char* what) {
        for (;;) {
            while (pos_ < b_.size() && is_space(b_[pos_])) ++pos_;
            if (pos_ < b_.size() && b_[pos_] == '#') {
                while (pos_ < b_.size() && b_[pos_] != '\n' && b_[pos_] != '\r') ++pos_;
                continue;
            }
            break;
        }
        if (pos_ >= b_.size()) fail(fmt::format("truncated: no {}", what));
        if (b_[pos_] < '0' || b_[pos_] > '9') fail(fmt::format("bad {}: not a number", what));
        std::uint64_t n = 0;
        while (pos_ < b_.size() && b_[pos_] >= '0' && b_[pos_] <= '9') {
            n = n * 10 + (b_[pos_++] - '0');
            if (n > 0xFFFFFFFFull) fail(fmt::format("bad {}: too large", what));
        }
        return n;
    }

    std::span<const std::uint8_t> b_;
    const std::string& name_;
    std::size_t pos_ = 0;
};

// stb_image grows its buffer to a PNG chunk's declared length before it
// reads the chunk, so a damaged length would have it ask for gigabytes:
// every chunk up to IEND must fit inside the file.
void check_png_chunks(std::span<const std::uint8_t> b, const std::string& name) {
    std::size_t pos = 8;
    while (pos + 12 <= b.size()) {
        const std::uint32_t len = std::uint32_t(b[pos]) << 24 | b[pos + 1] << 16 | b[pos + 2] << 8 | b[pos + 3];
        if (len > b.size() - pos - 12)
            throw Error(name, fmt::format("damaged PNG: the chunk at byte {} runs past the end of the file", pos));
        const bool end = std::memcmp(&b[pos + 4], "IEND", 4) == 0;
        pos += 12 + std::size_t(len);
        if (end) return;
    }
}

std::uint32_t be16(const std::uint8_t* p) { return std::uint32_t(p[0]) << 8 | p[1]; }
std::uint32_t be32(const std::uint8_t* p) { return be16(p) << 16 | be16(p + 2); }

// The budget of a PNG from its IHDR: stb inflates the whole picture at
// once (a byte per row for the filter), expands it to 8 or 16 bits per
// channel (4 channels, for us), an interlaced picture once more, and we
// keep 3 bytes per pixel; the concatenated data is at most the file again.
void check_png_budget(std::span<const std::uint8_t> b, const std::string& name) {
    if (b.size() < 8 + 8 + 13 || std::memcmp(&b[12], "IHDR", 4) != 0 || be32(&b[8]) != 13)
        throw Error(name, "cannot decode PNG: it does not start with a header chunk (IHDR)");
    const std::uint64_t w = be32(&b[16]), h = be32(&b[20]);
    const unsigned depth = b[24], colour = b[25], interlace = b[28];
    const unsigned channels = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
    const std::uint64_t sample_bytes = depth == 16 ? 2 : 1;
    const std::uint64_t per_pixel = (channels * depth + 7) / 8 + 1 + 4 * sample_bytes * (interlace ? 2 : 1) + 4 + 3;
    budget_check(name, w, h, per_pixel, 2 * b.size());
}

// The budget of a JPEG from its frame header (SOFn): stb keeps a plane of
// each component (and 2 bytes of coefficients per pixel and component when
// progressive), its 4-channel result and our 3 bytes per pixel. Without a
// frame header before the scan, stb itself refuses the file.
void check_jpeg_budget(std::span<const std::uint8_t> b, const std::string& name) {
    std::size_t pos = 2;
    while (pos + 4 <= b.size()) {
        if (b[pos] != 0xFF) return;
        const std::uint8_t m = b[pos + 1];
        if (m == 0xFF) { ++pos; continue; }
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) { pos += 2; continue; }
        if (m == 0xDA || m == 0xD9) return;  // the scan or the end, and no frame header
        const std::size_t len = be16(&b[pos + 2]);
        const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (sof) {
            if (len < 8 || pos + 2 + len > b.size()) throw Error(name, "cannot decode JPEG: its frame header is cut short");
            const std::uint64_t h = be16(&b[pos + 5]), w = be16(&b[pos + 7]), comps = b[pos + 9];
            const bool progressive = m == 0xC2 || m == 0xC6 || m == 0xCA || m == 0xCE;
            budget_check(name, w, h, comps * (progressive ? 3 : 1) + 4 + 3, b.size());
            return;
        }
        pos += 2 + len;
    }
}

Image decode_stb(std::span<const std::uint8_t> b, const std::string& name) {
    if (b.size() > 0x7FFFFFFF) throw Error(name, "too large");
    if (is_png(b)) {
        check_png_chunks(b, name);
        check_png_budget(b, name);
    } else {
        check_jpeg_budget(b, name);
    }
    int w = 0, h = 0, n = 0;
    if (!stbi_info_from_memory(b.data(), int(b.size()), &w, &h, &n))
        throw Error(name, fmt::format("cannot decode {}: {}", is_png(b) ? "PNG" : "JPEG", stbi_failure_reason()));
    if (w <= 0 || h <= 0 || std::uint64_t(w) * std::uint64_t(h) > kMaxPixels)
        throw Error(name, fmt::format("picture too large ({} x {})", w, h));
    std::unique_ptr<stbi_uc, void (*)(void*)> px(stbi_load_from_memory(b.data(), int(b.size()), &w, &h, &n, 4),
                                                  stbi_image_free);
    if (!px) throw Error(name, fmt::format("cannot decode {}: {}", is_png(b) ? "PNG" : "JPEG", stbi_failure_reason()));
    Image img{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 3)};
    const std::size_t count = std::size_t(w) * h;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned a = px.get()[i * 4 + 3];
        for (int c = 0; c < 3; ++c) img.rgb[i * 3 + c] = std::uint8_t((px.get()[i * 4 + c] * a + 127) / 255);
    }
    return img;
}

}  // namespace

Image decode_bytes(std::span<const std::uint8_t> bytes, const std::string& name) {
    try {
        if (is_pnm(bytes)) return PnmReader(bytes, name).read();
        if (is_png(bytes) || is_jpeg(bytes)) return decode_stb(bytes, name);
    } catch (const std::bad_alloc&) {
        throw Error(name, "out of memory while decoding the picture");
    }
    throw Error(name, "not a PNG, JPEG, PGM or PPM picture");
}

Image decode_file(const std::string& path) { return decode_bytes(read_file(path), path); }

Image resize(const Image& in, int width, int height) {
    if (in.width <= 0 || in.height <= 0 || width <= 0 || height <= 0 ||
        in.rgb.size() != std::size_t(in.width) * in.height * 3)
        throw Error("resize", fmt::format("bad picture geometry {} x {} -> {} x {}", in.width, in.height, width, height));
    // Output pixel i covers [i*in, (i+1)*in) and source pixel s covers
    // [s*out, (s+1)*out) on a common axis; their overlap is the weight.
    // The weights of one output pixel add up to `in` on each axis, so the
    // sum over both axes divided by in_w*in_h is the exact area mean.
    const std::uint64_t iw = in.width, ih = in.height, ow = width, oh = height;
    std::vector<std::uint64_t> acc(ow * oh * 3, 0), row(ow * 3);
    for (std::uint64_t sy = 0; sy < ih; ++sy) {
        std::fill(row.begin(), row.end(), 0);
        for (std::uint64_t sx = 0; sx < iw; ++sx) {
            const std::uint8_t* p = &in.rgb[(sy * iw + sx) * 3];
            for (std::uint64_t i = sx * ow / iw; i < ow && i * iw < (sx + 1) * ow; ++i) {
                const std::uint64_t w = std::min((i + 1) * iw, (sx + 1) * ow) - std::max(i * iw, sx * ow);
                for (int c = 0; c < 3; ++c) row[i * 3 + c] += w * p[c];
            }
        }
        for (std::uint64_t j = sy * oh / ih; j < oh && j * ih < (sy + 1) * oh; ++j) {
            const std::uint64_t w = std::min((j + 1) * ih, (sy + 1) * oh) - std::max(j * ih, sy * oh);
            for (std::uint64_t k = 0; k < ow * 3; ++k) acc[j * ow * 3 + k] += w * row[k];
        }
    }
    const std::uint64_t d = iw * ih;
    Image out{width, height, std::vector<std::uint8_t>(ow * oh * 3)};
    for (std::size_t k = 0; k < acc.size(); ++k) out.rgb[k] = std::uint8_t((acc[k] + d / 2) / d);
    return out;
}

Stream stream_from_image(const Image& image) {
    const Image scaled = (image.width == kWidth && image.height == kHeight) ? image : resize(image, kWidth, kHeight);
    Stream s(kStreamBytes);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const std::uint8_t* p = scaled.at(x, y);
            const auto b = to_565(p[0], p[1], p[2]);
            s[std::size_t(y) * kLineBytes + 2 * x] = b[0];
            s[std::size_t(y) * kLineBytes + 2 * x + 1] = b[1];
        }
    return s;
}

Image image_from_stream(std::span<const std::uint8_t> stream) {
    if (stream.size() != kStreamBytes)
        throw Error("stream", fmt::format("{} bytes, expected {} (94 lines x 256 bytes)", stream.size(), kStreamBytes));
    Image img{kWidth, kHeight, std::vector<std::uint8_t>(std::size_t(kWidth) * kHeight * 3)};
    for (std::size_t p = 0; p < std::size_t(kWidth) * kHeight; ++p) {
        const unsigned v = unsigned(stream[2 * p]) << 8 | stream[2 * p + 1];
        const unsigned r = v >> 11, g = (v >> 5) & 0x3F, b = v & 0x1F;
        img.rgb[p * 3 + 0] = std::uint8_t(r << 3 | r >> 2);
        img.rgb[p * 3 + 1] = std::uint8_t(g << 2 | g >> 4);
        img.rgb[p * 3 + 2] = std::uint8_t(b << 3 | b >> 2);
    }
    return img;
}

Stream read_raw(const std::string& path) {
    Stream s;
    try {
        s = read_bounded(path, kMaxFile, "a raw stream");
    } catch (const FileError& e) {
        throw Error(e.file(), e.problem());
    }
    if (s.empty() || s.size() % kStreamBytes != 0)
        throw Error(path, fmt::format("raw stream of {} bytes, expected a whole number of frames of {} bytes "
                                      "(94 lines x 256 bytes)",
                                      s.size(), kStreamBytes));
    return s;
}

namespace {

constexpr std::string_view kFolderExtensions[] = {".png", ".jpg", ".jpeg", ".pgm", ".ppm", ".pnm", ".raw", ".bin"};

// Every picture or raw stream of a folder, in the order of their names.
Stream load_one(const std::string& spec);  // below

Stream load_folder(const std::string& folder, std::vector<std::string>* names) {
    std::vector<std::string> files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        for (const auto ext : kFolderExtensions)
            if (has_extension(name, ext)) {
                // A picture's name on a FIFO, a device or a dangling link is
                // refused, not left out: the sequence would lose a frame unseen.
                std::error_code kind;
                if (!std::filesystem::is_regular_file(it->path(), kind))
                    throw Error(it->path().string(), "not a regular file (each picture of a scene folder must be one)");
                files.push_back(it->path().string());
                break;
            }
    }
    if (ec) throw Error(folder, "cannot list the folder: " + ec.message());
    if (files.empty()) throw Error(folder, "no pictures or raw streams in this folder (.png, .jpg, .pgm, .ppm, .raw, .bin)");
    std::sort(files.begin(), files.end());
    return load_sequence(files, names);
}

}  // namespace

Stream load(const std::string& spec, std::vector<std::string>* names) {
    if (std::error_code ec; std::filesystem::is_directory(spec, ec)) return load_folder(spec, names);
    Stream s = load_one(spec);
    if (names) {
        const std::size_t frames = s.size() / kStreamBytes;
        for (std::size_t k = 0; k < frames; ++k) names->push_back(frames == 1 ? spec : fmt::format("{}#{}", spec, k));
    }
    return s;
}

namespace {

// A pattern, a picture or a raw stream.
Stream load_one(const std::string& spec) {
    constexpr std::string_view kPattern = "pattern:";
    if (spec.rfind(kPattern, 0) == 0) return pattern(std::string_view(spec).substr(kPattern.size()));
    if (has_extension(spec, ".raw") || has_extension(spec, ".bin")) return read_raw(spec);
    std::vector<std::uint8_t> bytes = read_file(spec);
    if (is_picture(bytes)) {
        try {
            return stream_from_image(decode_bytes(bytes, spec));
        } catch (const std::bad_alloc&) {
            throw Error(spec, "out of memory while scaling the picture");
        }
    }
    if (!bytes.empty() && bytes.size() % kStreamBytes == 0) return bytes;
    throw Error(spec, fmt::format("not a PNG, JPEG, PGM or PPM picture, nor a raw stream of frames of {} bytes (it has {} bytes)",
                                  kStreamBytes, bytes.size()));
}

}  // namespace

Stream load_sequence(std::span<const std::string> specs, std::vector<std::string>* names) {
    Stream all;
    for (const auto& spec : specs) {
        const Stream s = load(spec, names);
        if (all.size() + s.size() > kMaxSceneBytes)
            throw Error(spec, "the scenes together are too large (over " + size_text(kMaxSceneBytes) + ")");
        all.insert(all.end(), s.begin(), s.end());
    }
    return all;
}

}  // namespace sim::scene
