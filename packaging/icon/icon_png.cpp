// Draws the application icon from com.halvora.ui.svg into a 32 x 32 RGBA PNG, and optionally into a C++ source
// that embeds the same PNG bytes for tervik-ui's window and tray:
//   halvora-icon-png ICON.svg OUT.png [OUT.cpp]
// The SVG is read only as far as this icon uses it: one <rect> (the opaque background) and one <polygon> (the
// arrow) with a "#RRGGBB" fill and whole-number corners; a pixel is the arrow's when its centre lies inside the
// polygon, so the stepped edges stay sharp at this size.
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kSize = 32;

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};
struct Point {
  double x = 0, y = 0;
};

std::optional<std::string> attribute(const std::string& svg, const std::string& element, const std::string& name) {
  const std::regex tag("<" + element + "\\b[^>]*>");
  std::smatch m;
  if (!std::regex_search(svg, m, tag)) return std::nullopt;
  const std::string text = m.str();
  const std::regex attr("\\s" + name + "=\"([^\"]*)\"");
  if (!std::regex_search(text, m, attr)) return std::nullopt;
  return m[1].str();
}

std::optional<Rgb> colour(const std::optional<std::string>& text) {
  if (!text || !std::regex_match(*text, std::regex("#[0-9A-Fa-f]{6}"))) return std::nullopt;
  const auto byte = [&](int at) { return static_cast<std::uint8_t>(std::stoi(text->substr(at, 2), nullptr, 16)); };
  return Rgb{byte(1), byte(3), byte(5)};
}

std::vector<Point> points(const std::string& text) {
  std::vector<Point> out;
  std::istringstream in(text);
  std::string pair;
  while (in >> pair) {
    const auto comma = pair.find(',');
    if (comma == std::string::npos) return {};
    out.push_back({std::stod(pair.substr(0, comma)), std::stod(pair.substr(comma + 1))});
  }
  return out;
}

bool inside(const std::vector<Point>& poly, double x, double y) {
  bool in = false;
  for (std::size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
    const Point a = poly[i], b = poly[j];
    if ((a.y > y) != (b.y > y) && x < (b.x - a.x) * (y - a.y) / (b.y - a.y) + a.x) in = !in;
  }
  return in;
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void chunk(std::vector<std::uint8_t>& png, const char* type, const std::vector<std::uint8_t>& data) {
  put_u32(png, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  const uLong crc = crc32(0, png.data() + start, static_cast<uInt>(png.size() - start));
  put_u32(png, static_cast<std::uint32_t>(crc));
}

std::optional<std::vector<std::uint8_t>> encode_png(const std::vector<std::uint8_t>& rgba) {
  std::vector<std::uint8_t> raw;
  for (int y = 0; y < kSize; ++y) {
    raw.push_back(0);  // filter: none
    raw.insert(raw.end(), rgba.begin() + y * kSize * 4, rgba.begin() + (y + 1) * kSize * 4);
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(packed_size);
  if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK)
    return std::nullopt;
  packed.resize(packed_size);
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> header;
  put_u32(header, kSize);
  put_u32(header, kSize);
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter set, no interlace
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", {});
  return png;
}

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: halvora-icon-png ICON.svg OUT.png [OUT.cpp]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string svg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto background = colour(attribute(svg, "rect", "fill"));
  const auto arrow = colour(attribute(svg, "polygon", "fill"));
  const auto corners = attribute(svg, "polygon", "points");
  const std::vector<Point> poly = corners ? points(*corners) : std::vector<Point>{};
  if (!background || !arrow || poly.size() < 3) {
    std::fprintf(stderr, "halvora-icon-png: %s needs a <rect> and a <polygon> with #RRGGBB fills\n", argv[1]);
    return 1;
  }
  std::vector<std::uint8_t> rgba;
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const Rgb c = inside(poly, x + 0.5, y + 0.5) ? *arrow : *background;
      rgba.insert(rgba.end(), {c.r, c.g, c.b, 0xff});
    }
  }
  const auto png = encode_png(rgba);
  if (!png || !write_file(argv[2], std::string(png->begin(), png->end()))) {
    std::fprintf(stderr, "halvora-icon-png: cannot write %s\n", argv[2]);
    return 1;
  }
  if (argc == 4) {
    std::string source =
        "// Generated by halvora-icon-png from packaging/icon/com.halvora.ui.svg.\n"
        "#include \"client/app_icon.hpp\"\n\nnamespace tervik::client {\nnamespace {\nconstexpr unsigned char "
        "kPng[] = {";
    for (std::size_t i = 0; i < png->size(); ++i) {
      if (i % 16 == 0) source += "\n    ";
      source += std::to_string((*png)[i]) + ",";
    }
    source +=
        "\n};\n}  // namespace\n\nstd::span<const unsigned char> app_icon_png() noexcept {\n  return kPng;\n}\n\n"
        "}  // namespace tervik::client\n";
    if (!write_file(argv[3], source)) {
      std::fprintf(stderr, "halvora-icon-png: cannot write %s\n", argv[3]);
      return 1;
    }
  }
  return 0;
}
