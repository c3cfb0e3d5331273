#include "intercept/datapath_backend.hpp"

#include <string>

#include <fmt/format.h>

namespace tervik::intercept {

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 0x2) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n;
  }
  return true;
}

/// Length of the Unicode white space character at the front (0 when none).
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto is = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  for (std::string_view seq : {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
                               "\xe2\x81\x9f", "\xe3\x80\x80"}) {
    if (is(seq)) return seq.size();
  }
  if (is("\xe2\x80") && i + 2 < s.size()) {
    const auto d = static_cast<unsigned char>(s[i + 2]);
    if (d >= 0x80 && d <= 0x8a) return 3;  // U+2000..U+200A
  }
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = space_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back over one character and test whether it is white space.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) >> 6) == 0x2) --start;
    if (space_at(s, start) != end - start) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

std::string_view datapath_backend_from_value(std::optional<std::string_view> value) {
  if (!value || !valid_utf8(*value)) return kAutoBackend;
  std::string v(trim_unicode(*value));
  if (v.empty()) return kAutoBackend;
  for (auto& ch : v) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (v == "wfp" || v == "wfp_v3" || v == "wfp-v3" || v == "callout") return kWfpBackendName;
  if (v == kNftTproxyBackendName || v == "nft" || v == "tproxy") return kNftTproxyBackendName;
  if (v == kAutoBackend) return kAutoBackend;
  return kWinDivertBackendName;
}

void DatapathBackends::add(DatapathBackend backend) {
  backends_.push_back(std::move(backend));
}

const DatapathBackend* DatapathBackends::find(std::string_view name) const {
  for (const auto& b : backends_) {
    if (b.name == name) return &b;
  }
  return nullptr;
}

std::vector<std::string_view> DatapathBackends::names() const {
  std::vector<std::string_view> out;
  for (const auto& b : backends_) out.push_back(b.name);
  return out;
}

std::expected<ResolvedBackend, InterceptError> DatapathBackends::resolve(std::string_view name) const {
  if (name != kAutoBackend) {
    const DatapathBackend* b = find(name);
    if (b == nullptr) return std::unexpected(InterceptError::io(fmt::format("unknown datapath backend: {}", name)));
    return ResolvedBackend{b, {}};
  }
  const auto usable = [](const DatapathBackend& b) -> std::expected<void, InterceptError> {
    if (!b.available) return {};
    return b.available();
  };
  ResolvedBackend out;
  const DatapathBackend* nft = find(kNftTproxyBackendName);
  if (nft != nullptr) {
    const auto ok = usable(*nft);
    if (ok) {
      out.backend = nft;
      return out;
    }
    out.notes.push_back({"Linux capture unavailable", ok.error().message()});
  }
  const DatapathBackend* callout = find(kWfpBackendName);
  const DatapathBackend* windivert = find(kWinDivertBackendName);
  if (callout != nullptr && windivert != nullptr) {
    if (const auto probe = usable(*callout); probe) {
      out.backend = callout;
      out.notes.push_back({"TERVIK_DATAPATH_BACKEND=auto selected WFP Callout v3", {}});
    } else {
      out.backend = windivert;
      out.notes.push_back({"WFP Callout v3 unavailable; falling back to WinDivert", probe.error().message()});
    }
    return out;
  }
  for (const auto& b : backends_) {
    if (&b != nft && usable(b)) {
      out.backend = &b;
      return out;
    }
  }
  return std::unexpected(InterceptError::io("no datapath backend available"));
}

std::expected<std::unique_ptr<Datapath>, InterceptError> DatapathBackends::start(std::string_view name,
                                                                                 const DatapathStartArgs& args) const {
  auto resolved = resolve(name);
  if (!resolved) return std::unexpected(resolved.error());
  return resolved->backend->start(args);
}

}  // namespace tervik::intercept
