// Build step: compresses the page's files with Brotli and writes an
// assembly file that links each compressed blob into the executable with
// .incbin, plus the C++ table that names them, sorted by path.
//
//   tavoku-embed-assets OUT_DIR MANIFEST
//
// Each MANIFEST line is an asset path ("/index.html"), a tab, and the file
// that holds its bytes.

#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string path;  // asset path, "/" first
  fs::path source;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Asset paths end up in an assembler string, a C++ string and a file name
// under OUT_DIR, so they are held to what a page's file names need.
void check_asset_path(const std::string& path) {
  const bool ok = path.size() > 1 && path[0] == '/' && path.find("//") == std::string::npos &&
                  path.find("/../") == std::string::npos && path.find("/./") == std::string::npos &&
                  !path.ends_with("/..") && !path.ends_with("/.") && !path.ends_with("/") &&
                  std::all_of(path.begin(), path.end(), [](unsigned char c) {
                    return c >= 0x20 && c != 0x7f && c != '"' && c != '\\';
                  });
  if (!ok) throw std::runtime_error("unusable asset path \"" + path + "\"");
}

std::vector<Entry> read_manifest(const fs::path& manifest) {
  std::vector<Entry> entries;
  std::istringstream in(read_file(manifest));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const auto tab = line.find('\t');
    if (tab == std::string::npos) throw std::runtime_error("manifest line without a tab: " + line);
    Entry entry{line.substr(0, tab), line.substr(tab + 1)};
    check_asset_path(entry.path);
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });
  const auto twin =
      std::adjacent_find(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.path == b.path; });
  if (twin != entries.end()) throw std::runtime_error("asset path given twice: " + twin->path);
  return entries;
}

std::string mime_type(const fs::path& path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".txt", "text/plain; charset=utf-8"},
  };
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

// Fonts, sounds and pictures are compressed already; the best Brotli
// setting would spend seconds each to gain nothing.
bool already_compressed(const std::string& mime) {
  return mime.starts_with("font/woff") || mime == "audio/mpeg" || mime == "audio/ogg" ||
         mime == "image/png" || mime == "image/jpeg" || mime == "image/gif" || mime == "image/webp";
}

std::string compress(const std::string& data, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// What the blob was made from; when it still matches, the file is not
// compressed again, which keeps rebuilds of a page with thousands of
// images quick.
std::string source_stamp(const fs::path& source, std::size_t size) {
  const auto time = fs::last_write_time(source).time_since_epoch().count();
  return source.string() + "\n" + std::to_string(size) + "\n" + std::to_string(time) + "\n";
}

std::string cpp_string(const std::string& s) {
  return "\"" + s + "\"";  // asset paths and types hold no quote or backslash
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s OUT_DIR MANIFEST\n", argv[0]);
    return 2;
  }
  const fs::path out_dir = fs::absolute(argv[1]);
  const std::vector<Entry> entries = read_manifest(argv[2]);

  std::ostringstream asm_file, table, rows;
  asm_file << "/* generated by tavoku-embed-assets */\n\t.section .rodata\n";
  table << "// generated by tavoku-embed-assets\n#include \"tavoku/shell/assets.hpp\"\n\n"
        << "namespace tavoku::shell {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    const std::string mime = mime_type(entry.path);
    std::error_code ec;
    const auto size = fs::file_size(entry.source, ec);
    if (ec) throw std::runtime_error("cannot read " + entry.source.string() + ": " + ec.message());
    const fs::path blob = out_dir / "blobs" / (entry.path.substr(1) + ".br");
    const fs::path stamp = out_dir / "blobs" / (entry.path.substr(1) + ".from");
    const std::string made_from = source_stamp(entry.source, size);
    if (!fs::exists(blob) || !fs::exists(stamp) || read_file(stamp) != made_from) {
      const std::string data = read_file(entry.source);
      if (data.size() != size) throw std::runtime_error(entry.source.string() + " changed");
      fs::create_directories(blob.parent_path());
      write_file(blob, compress(data, already_compressed(mime) ? 2 : BROTLI_MAX_QUALITY));
      write_file(stamp, made_from);
    }
    const std::string sym = "tavoku_asset_" + std::to_string(i);
    asm_file << "\t.globl " << sym << "\n\t.balign 16\n"
             << sym << ":\n\t.incbin \"" << blob.string() << "\"\n"
             << sym << "_end:\n\t.globl " << sym << "_end\n";
    table << "extern \"C\" const unsigned char " << sym << "[];\nextern \"C\" const unsigned char "
          << sym << "_end[];\n";
    rows << "      {" << cpp_string(entry.path) << ", " << cpp_string(mime) << ", " << sym << ", "
         << sym << "_end, " << size << "},\n";
  }
  asm_file << "\t.section .note.GNU-stack,\"\",@progbits\n";
  table << "\nstd::span<const Asset> embedded_assets() {\n  static const Asset kAssets[] = {\n"
        << rows.str() << "      {}};\n  return std::span<const Asset>(kAssets, " << entries.size()
        << ");\n}\n\n}  // namespace tavoku::shell\n";
  write_file(out_dir / "assets.S", asm_file.str());
  write_file(out_dir / "asset_table.cpp", table.str());
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "tavoku-embed-assets: %s\n", e.what());
  return 1;
}
