#include "MultiStreamWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>

#include "CaptureFile.h"
#include "Recorder.h"
#include "sidecar/log.h"

namespace pendrel {
namespace {

// Frames are assembled as native int16 and written as they lie in memory.
static_assert(std::endian::native == std::endian::little, "the WAV data is little-endian");

constexpr int64_t kHeaderBytes = 44;
constexpr off_t kSizesFrom = 4;  // the RIFF size; the data size ends the header

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

MultiStreamWriter::MultiStreamWriter(std::filesystem::path url, int64_t sampleRate,
                                     int64_t micCount, uint64_t maxDataBytes)
    : url_(std::move(url)),
      sampleRate_(sampleRate),
      channels_(micCount + 1),
      micCount_(micCount),
      maxDataBytes_(std::min(maxDataBytes, kMaxDataBytes)),
      micFIFOs_(static_cast<size_t>(micCount)) {
  const auto cannotOpen = [this] {
    return RecorderError::micUnavailable("cannot open " + url_.string() + " for writing");
  };
  dirFd_ = openCaptureDirectory(url_.parent_path());
  if (dirFd_ < 0) throw cannotOpen();
  fd_ = createCaptureFile(dirFd_, url_.filename().c_str());
  struct stat created;
  if (fd_ >= 0 && ::fstat(fd_, &created) == 0) {
    fileDev_ = created.st_dev;
    fileIno_ = created.st_ino;
    const auto head = header(channels_, sampleRate_, 0);
    if (::pwrite(fd_, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size())) return;
    // A file that cannot take its header (a full disk) cannot take a recording either.
  }
  if (fd_ >= 0) ::close(fd_);
  ::close(dirFd_);
  throw cannotOpen();
}

MultiStreamWriter::~MultiStreamWriter() {
  if (fd_ >= 0) ::close(fd_);
  ::close(dirFd_);
}

std::array<uint8_t, 44> MultiStreamWriter::header(int64_t channels, int64_t sampleRate,
                                                  int64_t dataBytes) {
  std::array<uint8_t, 44> h{};
  std::memcpy(&h[0], "RIFF", 4);
  put32(&h[4], static_cast<uint32_t>(dataBytes + 36));
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  put32(&h[16], 16);
  put16(&h[20], 1);
  put16(&h[22], static_cast<uint32_t>(channels));
  put32(&h[24], static_cast<uint32_t>(sampleRate));
  put32(&h[28], static_cast<uint32_t>(sampleRate * channels * 2));
  put16(&h[32], static_cast<uint32_t>(channels * 2));
  put16(&h[34], 16);
  std::memcpy(&h[36], "data", 4);
  put32(&h[40], static_cast<uint32_t>(dataBytes));
  return h;
}

int16_t MultiStreamWriter::toPcm16(float x) {
  // Full scale is 32767 and the value is truncated, not rounded; x >= 1 and NaN both fail x < 1.
  if (x < 1.0f) return static_cast<int16_t>(std::max(x, -1.0f) * 32767.0f);
  return 32767;
}

void MultiStreamWriter::appendSystem(std::span<const float> samples) {
  std::lock_guard<std::mutex> guard(lock_);
  if (finished_ || samples.empty()) return;

  const uint64_t frameBytes = static_cast<uint64_t>(channels_) * 2;
  const uint64_t room = (maxDataBytes_ - static_cast<uint64_t>(dataBytes_)) / frameBytes;
  size_t n = samples.size();
  if (n > room) {
    n = static_cast<size_t>(room);
    if (!limitLogged_) {
      limitLogged_ = true;
      sidecar::logErr("pendrel: " + url_.string() +
                      " reached the WAV size limit; further audio is not written");
    }
    if (n == 0) return;
  }

  const size_t ch = static_cast<size_t>(channels_);
  std::vector<int16_t>& block = block_;
  block.assign(n * ch, 0);
  int16_t* out = block.data();
  for (size_t i = 0; i < n; ++i) out[i * ch] = toPcm16(samples[i]);
  for (size_t j = 0; j < micFIFOs_.size(); ++j) {
    MicQueue& queue = micFIFOs_[j];
    const size_t t = std::min(queue.size(), n);
    const float* mic = queue.data();
    for (size_t k = 0; k < t; ++k) out[k * ch + j + 1] = toPcm16(mic[k]);
    queue.pop(t);
  }
  if (!writeBlock(block)) return;
  dataBytes_ += static_cast<int64_t>(block.size() * 2);
  // Paced by the audio itself: a second of frames, about once a second of wall time while the
  // capture runs, and nothing to catch up on while it delivers nothing.
  if (dataBytes_ - sizesWrittenFor_ >= sampleRate_ * channels_ * 2) writeSizes();
}

void MultiStreamWriter::writeSizes() {
  // The data went out before the sizes that count it, so the header never claims more than
  // the file holds. Both sizes go in one write of bytes 4 … 43 (the fixed fields between them
  // written again as they are), so no moment's header has one size without the other.
  const auto head = header(channels_, sampleRate_, dataBytes_);
  (void)::pwrite(fd_, head.data() + kSizesFrom, head.size() - kSizesFrom, kSizesFrom);
  sizesWrittenFor_ = dataBytes_;
}

bool MultiStreamWriter::writeBlock(const std::vector<int16_t>& block) {
  const char* data = reinterpret_cast<const char*>(block.data());
  const size_t total = block.size() * 2;
  const off_t base = kHeaderBytes + dataBytes_;
  size_t done = 0;
  while (done < total) {
    const ssize_t w = ::pwrite(fd_, data + done, total - done, base + static_cast<off_t>(done));
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    const int err = w < 0 ? errno : EIO;
    // Undo the part that did land, so the file keeps exactly the counted frames and the next
    // block continues at the same offset without a hole.
    (void)::ftruncate(fd_, base);
    if (!writeErrorLogged_) {
      writeErrorLogged_ = true;
      sidecar::logErr("pendrel: write " + url_.string() + " failed: " + std::strerror(err) +
                      "; audio dropped");
    }
    return false;
  }
  return true;
}

void MultiStreamWriter::appendMic(int64_t index, std::span<const float> samples) {
  if (index < 0 || index >= micCount_ || samples.empty()) return;
  std::lock_guard<std::mutex> guard(lock_);
  if (finished_) return;
  micFIFOs_[static_cast<size_t>(index)].push(samples,
                                             static_cast<size_t>(sampleRate_ * kMicQueueSeconds));
}

void MultiStreamWriter::MicQueue::push(std::span<const float> more, size_t cap) {
  samples.insert(samples.end(), more.begin(), more.end());
  if (size() > cap) pop(size() - cap);  // the oldest go
}

void MultiStreamWriter::MicQueue::pop(size_t n) {
  head += std::min(n, size());
  if (head == samples.size()) {
    samples.clear();
    head = 0;
  } else if (head >= samples.size() - head) {
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(head));
    head = 0;
  }
}

int64_t MultiStreamWriter::finish() {
  std::lock_guard<std::mutex> guard(lock_);
  finishLocked();
  return durationMs();
}

void MultiStreamWriter::finishLocked() {
  if (finished_) return;
  finished_ = true;
  for (MicQueue& queue : micFIFOs_) queue = MicQueue{};
  if (fd_ < 0) return;

  // Patched through the descriptor that wrote the data: a reopen by name could reach another
  // file if the directory changed meanwhile.
  writeSizes();
  (void)::fsync(fd_);
  ::close(fd_);
  fd_ = -1;
}

MultiStreamWriter::Removal MultiStreamWriter::removeFile() {
  std::lock_guard<std::mutex> guard(lock_);
  finishLocked();
  if (removalTried_) return Removal::alreadyTried;
  removalTried_ = true;
  // By the directory the file was made in, not by the path: the host's folder may have been
  // renamed or re-pointed since. The name may still have been given to another file there
  // meanwhile (renamed away, replaced); that one is not ours to delete. Between this check and
  // the unlink the entry could still change; no call removes a name only if it is a given inode.
  const std::filesystem::path name = url_.filename();
  struct stat entry;
  if (::fstatat(dirFd_, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
      entry.st_dev != fileDev_ || entry.st_ino != fileIno_) {
    return Removal::notThisFile;
  }
  if (::unlinkat(dirFd_, name.c_str(), 0) != 0) return Removal::failed;
  return Removal::removed;
}

int64_t MultiStreamWriter::durationMs() const {
  const int64_t frames = channels_ >= 1 ? dataBytes_ / (channels_ * 2) : 0;
  // In double and in this order, as the duration is defined: 48,048 frames give 1000, not 1001.
  return static_cast<int64_t>(static_cast<double>(frames) / static_cast<double>(sampleRate_) *
                              1000.0);
}

}  // namespace pendrel
