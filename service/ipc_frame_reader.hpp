#pragma once
// Line framing of the IPC socket, without I/O: bytes go in as they arrive, frames come out.
//
// A frame is one line ended by a line feed. Its content is at most `max_frame_len` bytes; the reader never
// looks further than `max_frame_len` + 1 bytes into one frame, so a client cannot make the service hold more
// than that (plus one read) for a request. Trailing ASCII white space is cut, so "...\r\n" reads like "...\n";
// lines that hold only white space are skipped. At end of stream an unterminated last line is still a frame.
#include <cstddef>
#include <string>
#include <string_view>

namespace tervik::service {

class IpcFrameReader {
 public:
  enum class Kind {
    kFrame,       // frame() holds the content, trailing white space removed, never empty
    kNeedMore,    // push more bytes, or call finish() at end of stream
    kTooLarge,    // no line feed within max_frame_len + 1 bytes; the connection must close
    kEndOfStream  // finish() with nothing pending
  };

  explicit IpcFrameReader(std::size_t max_frame_len);

  /// Appends bytes read from the socket.
  void push(std::string_view bytes);

  /// The next frame from the bytes pushed so far. A kFrame result stays valid until the next call.
  [[nodiscard]] Kind next();

  /// Called once the peer ended the stream and next() asked for more: the unterminated last line (when it is
  /// not blank and not oversized) becomes a frame, else kEndOfStream or kTooLarge.
  [[nodiscard]] Kind finish();

  [[nodiscard]] std::string_view frame() const noexcept { return frame_; }

  /// How many bytes the socket may deliver in one read without the reader holding more than it needs.
  [[nodiscard]] std::size_t pending() const noexcept { return buf_.size() - start_; }

 private:
  [[nodiscard]] std::size_t frame_limit() const noexcept;
  [[nodiscard]] bool take(std::size_t content_end, std::size_t next_start);

  std::size_t max_frame_len_;
  std::string buf_;
  std::size_t start_ = 0;    // first byte of the frame being read
  std::size_t scanned_ = 0;  // bytes after start_ already known to hold no line feed
  std::string_view frame_;
};

}  // namespace tervik::service
