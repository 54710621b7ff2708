#pragma once

// For the archive targets: the fuzzer's bytes as a .tar.gz, and what an extracted tree must
// look like afterwards.
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_support.h"

namespace zz::fuzz {

// Header checksums written over, header by header, so that a mutated name, mode or type is
// read as such instead of being refused as a damaged header.
inline void fixTarChecksums(std::string& tar) {
  std::size_t at = 0;
  while (at + 512 <= tar.size()) {
    char* h = tar.data() + at;
    bool zero = true;
    for (int i = 0; i < 512 && zero; ++i) zero = h[i] == 0;
    if (zero) return;
    std::fill(h + 148, h + 156, ' ');
    unsigned long sum = 0;
    for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(h[i]);
    std::snprintf(h + 148, 8, "%06lo", sum & 0777777);
    h[155] = ' ';
    unsigned long long size = 0;
    for (int i = 124; i < 136 && h[i] >= '0' && h[i] <= '7'; ++i) size = size * 8 + static_cast<unsigned>(h[i] - '0');
    if (size > tar.size()) return;
    at += 512 + (size + 511) / 512 * 512;
  }
}

// The first byte's low bit says whether the rest is the archive as sent (a .tar.gz) or a bare
// tar stream, which is compressed here (its checksums fixed first unless bit 1 is set):
// mutating tar headers reaches far more of the reader than mutating deflate output does.
inline std::string archiveFromInput(Bytes& in) {
  const std::uint8_t shape = in.byte();
  std::string_view rest = in.rest();
  if (shape & 1) return std::string(rest);
  std::string tar(rest);
  if (!(shape & 2)) fixTarChecksums(tar);
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) violated("deflateInit2");
  std::string out(deflateBound(&z, tar.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(tar.data());
  z.avail_in = static_cast<uInt>(tar.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) violated("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline void writeFile(const std::string& path, std::string_view content, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ::chmod(path.c_str(), mode);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Only directories and regular files, none with set-id or sticky bits, none writable by others.
inline void checkTree(const std::string& root) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) violated("an extracted entry vanished");
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) violated("extracted a link, device, fifo or socket");
    if (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) violated("extracted a set-id or sticky bit");
    if (st.st_mode & S_IWOTH) violated("extracted a world-writable entry");
  }
  if (ec) violated("cannot walk the extracted tree");
}

// The names directly inside `dir`, for seeing that nothing appeared beside the destination.
inline std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace zz::fuzz
