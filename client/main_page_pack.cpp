// tervik-page-pack: compresses the built page with Brotli into a C++ source that tervik-ui embeds.
//
//   tervik-page-pack OUT.cpp PATH CONTENT_TYPE FILE [PATH CONTENT_TYPE FILE ...]
#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

bool read_all(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool compress(const std::string& in, std::string& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  out.resize(size);
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                            reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                            reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_TRUE) {
    return false;
  }
  out.resize(size);
  return true;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || (argc - 2) % 3 != 0) {
    std::fprintf(stderr, "usage: tervik-page-pack OUT.cpp PATH CONTENT_TYPE FILE...\n");
    return 2;
  }
  std::string code =
      "// Made by tervik-page-pack from the built page; not to be edited.\n"
      "#include \"client/page_assets.hpp\"\n\nnamespace tervik::client {\nnamespace {\n";
  std::string table = "const PageAsset kAssets[] = {\n";
  for (int i = 2, n = 0; i < argc; i += 3, ++n) {
    std::string raw, packed;
    if (!read_all(argv[i + 2], raw)) {
      std::fprintf(stderr, "tervik-page-pack: cannot read %s\n", argv[i + 2]);
      return 1;
    }
    if (!compress(raw, packed)) {
      std::fprintf(stderr, "tervik-page-pack: cannot compress %s\n", argv[i + 2]);
      return 1;
    }
    code += "constexpr unsigned char kBytes" + std::to_string(n) + "[] = {";
    for (std::size_t k = 0; k < packed.size(); ++k) {
      if (k % 24 == 0) code += "\n   ";
      code += " " + std::to_string(static_cast<unsigned char>(packed[k])) + ",";
    }
    code += "\n};\n";
    table += "    {" + quoted(argv[i]) + ", " + quoted(argv[i + 1]) + ", {reinterpret_cast<const char*>(kBytes" +
             std::to_string(n) + "), sizeof kBytes" + std::to_string(n) + "}, " + std::to_string(raw.size()) + "},\n";
  }
  code += table +
          "};\n}  // namespace\n\nstd::span<const PageAsset> bundled_page_assets() noexcept {\n"
          "  return kAssets;\n}\n\n}  // namespace tervik::client\n";
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << code;
  return out.good() ? 0 : 1;
}
