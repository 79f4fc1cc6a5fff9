/*
 * Turns scanned rows into a JPEG file on a second thread while the caller is still reading the
 * device. A small set of blocks circulates: Block hands a free one to the reader, Queue passes it
 * to the encoder, and NextRow puts it back on the free list once its rows are used up. One mutex
 * and one condition variable guard that exchange and the end flags. The reader calls Block and
 * Queue in turn, then Finish, which joins the thread and rethrows what failed there.
 */
#include "platform/twain/sane_bridge/sane_bridge_jpeg.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace platform::twain::sane_bridge {

namespace {

// Blocks of about 512 KiB, four of them: enough for the reader to fill one while the encoder
// works through the others, and little memory beside a page of tens of MiB.
constexpr std::size_t kBlockBytes = std::size_t{512} << 10;
constexpr int kBlocks = 4;

// What the encoder's row source throws when the reader gave up; never seen outside.
struct Stopped {};

}  // namespace

// An RGB row is passed through without a copy, so the result may point into the caller's block and
// is good only while that block is left alone. Otherwise `rgb` is overwritten by the next call.
const std::uint8_t* RgbRow(const ScannedImage& format, const std::uint8_t* src, std::uint8_t* rgb) {
  if (format.channels == 3) return src;
  const int width = format.width;
  if (format.bits_per_sample == 8) {
    for (int x = 0; x < width; ++x) rgb[3 * x] = rgb[3 * x + 1] = rgb[3 * x + 2] = src[x];
  } else {
    // SANE lineart: a set bit is black.
    for (int x = 0; x < width; ++x) {
      // Pixel 10 is in byte 1 (10 >> 3), shifted right by 7 - 2 = 5.
      const bool black = (src[x >> 3] >> (7 - (x & 7))) & 1;
      rgb[3 * x] = rgb[3 * x + 1] = rgb[3 * x + 2] = black ? 0x00 : 0xFF;
    }
  }
  return rgb;
}

struct JpegStreamWriter::Parts {
  ScannedImage format;
  platform::jpeg::Density density;
  int fd = -1;
  int rows_per_block = 1;

  std::mutex mutex;  // guards what follows, shared with the encoder's thread
  std::condition_variable changed;
  std::vector<std::vector<std::uint8_t>> blocks;
  std::vector<int> free_blocks;
  std::deque<std::pair<int, int>> queued;  // block, rows
  int handed_out = -1;                     // the block the reader fills
  int rows_queued = 0;
  bool ended = false;     // the reader has no more rows
  bool stopping = false;  // the reader gave up
  bool stopped = false;   // the encoder has ended
  std::exception_ptr error;

  // The encoder's thread only.
  int current = -1, current_rows = 0, next_row = 0;
  std::vector<std::uint8_t> rgb, white;

  std::thread thread;

  // The encoder must have been joined by now, since it writes to `fd`. After Finish has taken the
  // descriptor, `fd` is -1 and nothing is closed here.
  ~Parts() {
    if (fd >= 0) ::close(fd);
  }

  const std::uint8_t* NextRow() {
    if (current < 0 || next_row == current_rows) {
      std::unique_lock<std::mutex> lock(mutex);
      // The used-up block goes back only when the next row is asked for, because an RGB row handed
      // out earlier points straight into it.
      if (current >= 0) {
        free_blocks.push_back(current);
        current = -1;
        changed.notify_all();
      }
      changed.wait(lock, [this] { return !queued.empty() || ended || stopping; });
      // Stopping wins over rows still queued, while `ended` lets the queue drain first. The
      // exception is the way out of the encoder's row callback.
      if (stopping) throw Stopped{};
      // A page that came short: the rest is blank paper.
      if (queued.empty()) return white.data();
      current = queued.front().first;
      current_rows = queued.front().second;
      next_row = 0;
      queued.pop_front();
    }
    // Read without the lock: a block that is neither free nor queued belongs to this thread, and
    // `blocks` itself does not change once the thread runs.
    const std::uint8_t* src =
        blocks[current].data() + static_cast<std::size_t>(next_row++) * format.bytes_per_line;
    return RgbRow(format, src, rgb.data());
  }

  void Encode() {
    platform::jpeg::RowSource source;
    source.width = format.width;
    source.height = format.height;
    source.layout = platform::jpeg::PixelLayout::kRgb;
    source.context = this;
    source.row = [](void* context, int) { return static_cast<Parts*>(context)->NextRow(); };
    source.density = density;
    // An exception leaving a thread's function would end the process, so it is kept for Finish to
    // rethrow. Stopped leaves `error` null.
    std::exception_ptr failure;
    try {
      platform::jpeg::EncodeToFile(source, fd);
    } catch (const Stopped&) {
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mutex);
    error = failure;
    // Set on success too, so a reader waiting in Block wakes up once the encoder has taken all it
    // wants.
    stopped = true;
    changed.notify_all();
  }

  void StopAndJoin() {
    if (!thread.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
      changed.notify_all();
    }
    thread.join();
  }
};

JpegStreamWriter::JpegStreamWriter(const ScannedImage& format, const std::string& path,
                                   platform::jpeg::Density density)
    : parts_(std::make_unique<Parts>()) {
  // Checked before the file is opened, so a bad format does not empty an existing file. It also
  // rules out a zero line length in the division below.
  CheckImageFormat(format, /*with_pixels=*/false);
  Parts& p = *parts_;
  p.format = format;
  p.format.pixels.clear();
  p.density = density;
  const std::size_t line = static_cast<std::size_t>(format.bytes_per_line);
  // A line of 7650 bytes gives 524288 / 7650 = 68 rows. A line longer than a block's 512 KiB still
  // gets one row.
  p.rows_per_block = static_cast<int>(std::max<std::size_t>(1, kBlockBytes / line));
  for (int i = 0; i < kBlocks; ++i) {
    p.blocks.emplace_back(line * static_cast<std::size_t>(p.rows_per_block));
    p.free_blocks.push_back(i);
  }
  p.rgb.resize(static_cast<std::size_t>(format.width) * 3);
  p.white.assign(static_cast<std::size_t>(format.width) * 3, 0xFF);
  p.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  // No thread is started then; `stopped` makes Block return nullptr and Finish rethrows the error.
  if (p.fd < 0) {
    p.error = std::make_exception_ptr(platform::jpeg::WriteError(errno));
    p.stopped = true;
    return;
  }
  // Started last, because the encoder reads the fields above without the lock. The reference stays
  // valid as Parts is on the heap and the destructor joins first.
  p.thread = std::thread([&p] { p.Encode(); });
}

JpegStreamWriter::~JpegStreamWriter() { parts_->StopAndJoin(); }

int JpegStreamWriter::RowsPerBlock() const { return parts_->rows_per_block; }

std::uint8_t* JpegStreamWriter::Block() {
  Parts& p = *parts_;
  std::unique_lock<std::mutex> lock(p.mutex);
  p.changed.wait(lock, [&p] { return !p.free_blocks.empty() || p.stopped; });
  // Tested before the free list, as blocks may well be free when the encoder has ended.
  if (p.stopped) return nullptr;
  p.handed_out = p.free_blocks.back();
  p.free_blocks.pop_back();
  return p.blocks[p.handed_out].data();
}

// Ends the reader's hold on the block. A count of 0 puts it back unused, a count above the block's
// rows is cut, and without a block in hand the call does nothing.
void JpegStreamWriter::Queue(int count) {
  Parts& p = *parts_;
  std::lock_guard<std::mutex> lock(p.mutex);
  if (p.handed_out < 0) return;
  count = std::clamp(count, 0, p.rows_per_block);
  if (count > 0) {
    p.queued.emplace_back(p.handed_out, count);
    p.rows_queued += count;
  } else {
    p.free_blocks.push_back(p.handed_out);
  }
  p.handed_out = -1;
  p.changed.notify_all();
}

bool JpegStreamWriter::Finish() {
  Parts& p = *parts_;
  bool any;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    any = p.rows_queued > 0;
    // Without a single row there is no picture to finish.
    (any ? p.ended : p.stopping) = true;
    p.changed.notify_all();
  }
  if (p.thread.joinable()) p.thread.join();
  // The join makes it fine to read `error` without the lock. If this throws, `fd` is left for
  // ~Parts to close.
  if (p.error) std::rethrow_exception(p.error);
  const int fd = p.fd;
  // Cleared before closing, so that ~Parts does not close the same descriptor again if close
  // reports a failure.
  p.fd = -1;
  if (fd >= 0 && ::close(fd) != 0) throw platform::jpeg::WriteError(errno);
  return any;
}

}  // namespace platform::twain::sane_bridge
