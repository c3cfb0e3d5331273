#include "service/ipc_frame_reader.hpp"

#include <limits>

namespace tervik::service {
namespace {

bool is_trailing_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

IpcFrameReader::IpcFrameReader(std::size_t max_frame_len) : max_frame_len_(max_frame_len) { buf_.reserve(512); }

std::size_t IpcFrameReader::frame_limit() const noexcept {
  // max + 1 bytes are read for one frame; with no room for the sum there is no limit.
  return max_frame_len_ == std::numeric_limits<std::size_t>::max() ? max_frame_len_ : max_frame_len_ + 1;
}

void IpcFrameReader::push(std::string_view bytes) {
  // Drop consumed frames before growing, so the buffer stays within one frame plus one read.
  if (start_ > 0 && (start_ == buf_.size() || start_ >= 4096)) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  buf_.append(bytes);
}

bool IpcFrameReader::take(std::size_t content_end, std::size_t next_start) {
  std::size_t end = content_end;
  while (end > start_ && is_trailing_space(buf_[end - 1])) --end;
  const bool blank = end == start_;
  frame_ = std::string_view(buf_).substr(start_, end - start_);
  start_ = next_start;
  scanned_ = 0;
  return !blank;
}

IpcFrameReader::Kind IpcFrameReader::next() {
  frame_ = {};
  while (true) {
    const std::size_t limit = frame_limit();
    const std::size_t available = buf_.size() - start_;
    const std::size_t window = available < limit ? available : limit;
    const std::size_t lf = std::string_view(buf_).substr(start_ + scanned_, window - scanned_).find('\n');
    if (lf == std::string_view::npos) {
      scanned_ = window;
      if (window >= limit) return Kind::kTooLarge;
      return Kind::kNeedMore;
    }
    const std::size_t lf_pos = start_ + scanned_ + lf;
    if (take(lf_pos, lf_pos + 1)) return Kind::kFrame;
  }
}

IpcFrameReader::Kind IpcFrameReader::finish() {
  frame_ = {};
  const std::size_t available = buf_.size() - start_;
  if (available == 0) return Kind::kEndOfStream;
  if (available > max_frame_len_) return Kind::kTooLarge;
  if (take(buf_.size(), buf_.size())) return Kind::kFrame;
  return Kind::kEndOfStream;
}

}  // namespace tervik::service
