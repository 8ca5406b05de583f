// One stream of a command run side by side, kept while it waits its turn and
// shown in the order written (see job_output.h).
#include "platform/posix/job_output.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace pc::posix {
namespace {

// Space in a file is set aside a step at a time, so that a write into it
// cannot find the file system full.
constexpr std::size_t kStep = std::size_t{1} << 20;
// The most that waits in a file before more is set aside, and the piece
// that is shown at a time.
constexpr std::size_t kPiece = 64 * 1024;

// An unnamed file in TMPDIR (else /tmp): gone from the file system at once.
int temporary_file() {
  const char* dir = std::getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
  int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = std::string(dir) + "/korvex.XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

}  // namespace

JobOutput::JobOutput(JobOutput&& other) noexcept
    : memory_(other.memory_),
      kept_(std::move(other.kept_)),
      spill_(std::exchange(other.spill_, -1)),
      size_(std::exchange(other.size_, 0)),
      reserved_(std::exchange(other.reserved_, 0)),
      unreserved_(other.unreserved_),
      beyond_(std::move(other.beyond_)) {
  other.kept_.clear();
  other.beyond_.clear();
}

JobOutput& JobOutput::operator=(JobOutput&& other) noexcept {
  if (this != &other) {
    release();
    memory_ = other.memory_;
    kept_ = std::move(other.kept_);
    spill_ = std::exchange(other.spill_, -1);
    size_ = std::exchange(other.size_, 0);
    reserved_ = std::exchange(other.reserved_, 0);
    unreserved_ = other.unreserved_;
    beyond_ = std::move(other.beyond_);
    other.kept_.clear();
    other.beyond_.clear();
  }
  return *this;
}

JobOutput::~JobOutput() { release(); }

void JobOutput::release() {
  memory_->used -= kept_.size() + beyond_.size();
  std::string().swap(kept_);
  std::string().swap(beyond_);
  if (spill_ >= 0) {
    ::close(spill_);
    --memory_->files;
  }
  spill_ = -1;
  size_ = reserved_ = 0;
}

// What this stream may still keep in memory: its own share and all streams'.
std::size_t JobOutput::memory_room() const {
  const Memory& memory = *memory_;
  const std::size_t mine = kept_.size() + beyond_.size();
  std::size_t room = mine < memory.per_job ? memory.per_job - mine : 0;
  const std::size_t left = memory.used < memory.in_all ? memory.in_all - memory.used : 0;
  return room < left ? room : left;
}

// A file to wait in, unless one failed a moment ago or no descriptor may be
// taken now.
bool JobOutput::open_file() {
  Memory& memory = *memory_;
  if (memory.file_room <= 0 || memory.now() < memory.retry_at) return false;
  int fd;
  while ((fd = temporary_file()) < 0 && errno == EMFILE && memory.raise_file_limit && memory.raise_file_limit()) {
  }
  if (fd < 0) {
    memory.retry_at = memory.now() + kRetry;
    return false;
  }
  spill_ = fd;
  ++memory.files;
  --memory.file_room;
  return true;
}

// Room in the file for a piece more: set aside a step at a time (a file
// system that sets none aside is written as it comes). False, and the file
// left alone a while, when it can take no more.
bool JobOutput::reserve() {
  if (unreserved_ || reserved_ - size_ >= kPiece) return true;
  Memory& memory = *memory_;
  if (memory.now() < memory.retry_at) return false;
  if (::fallocate(spill_, 0, static_cast<off_t>(reserved_), static_cast<off_t>(kStep)) == 0) {
    reserved_ += kStep;
    return true;
  }
  if (errno == EOPNOTSUPP || errno == ENOSYS) {
    unreserved_ = true;
    return true;
  }
  memory.retry_at = memory.now() + kRetry;
  return false;
}

std::size_t JobOutput::room() {
  std::size_t room = memory_room();
  if (spill_ < 0 && room == 0 && beyond_.empty()) open_file();
  if (spill_ >= 0 && beyond_.empty() && reserve()) room = unreserved_ ? kPiece : reserved_ - size_;
  if (room == 0) memory_->refused = true;
  return room;
}

void JobOutput::keep(const char* p, std::size_t n) {
  if (spill_ >= 0 && beyond_.empty()) {
    // Into the file, as far as it takes it: the rest waits in memory after it.
    while (n > 0) {
      const ssize_t w = ::pwrite(spill_, p, n, static_cast<off_t>(size_));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        memory_->retry_at = memory_->now() + kRetry;
        break;
      }
      size_ += static_cast<std::size_t>(w);
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    if (size_ > reserved_) reserved_ = size_;
    if (n == 0) return;
  }
  std::string& into = spill_ >= 0 ? beyond_ : kept_;
  if (into.size() + n > into.capacity()) {
    // Grown by doubling, but never past the bound for one stream.
    std::size_t grown = into.capacity() * 2;
    if (grown < into.size() + n) grown = into.size() + n;
    if (grown > memory_->per_job && into.size() + n <= memory_->per_job) grown = memory_->per_job;
    into.reserve(grown);
  }
  into.append(p, n);
  memory_->used += n;
}

long JobOutput::keep_from(int pipe, std::size_t most, char* buffer) {
  static bool no_splice = false;  // the file system moves nothing from a pipe
  if (spill_ >= 0 && beyond_.empty() && !no_splice) {
    loff_t at = static_cast<loff_t>(size_);
    const ssize_t n = ::splice(pipe, nullptr, spill_, &at, most, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n >= 0) {
      size_ += static_cast<std::size_t>(n);
      if (size_ > reserved_) reserved_ = size_;
      return n;
    }
    if (errno == EAGAIN || errno == EINTR) return -1;
    if (errno == EINVAL || errno == ENOSYS) no_splice = true;
    // Else the file takes no more: what comes waits after it (keep).
  }
  const ssize_t n = ::read(pipe, buffer, most);
  if (n > 0) keep(buffer, static_cast<std::size_t>(n));
  return n;
}

void JobOutput::show_waiting(Sink sink, int direct) {
  // What waits in memory, a piece at a time, so that nothing on the way
  // holds a copy of it all; its memory is given back.
  auto show_kept = [this, sink](std::string& kept) {
    for (std::size_t at = 0; at < kept.size(); at += kPiece)
      sink(kept.data() + at, kept.size() - at < kPiece ? kept.size() - at : kPiece);
    memory_->used -= kept.size();
    std::string().swap(kept);
  };
  show_kept(kept_);
  if (spill_ >= 0) {
    static char buffer[kPiece];
    std::size_t at = 0;
    if (direct >= 0) {
      off_t from = 0;
      while (at < size_) {
        // A signal, or a direct that would block or fails: the sink takes
        // the rest, by its own rules.
        const ssize_t n = ::sendfile(direct, spill_, &from, size_ - at);
        if (n <= 0) break;
        at = static_cast<std::size_t>(from);
      }
    }
    while (at < size_) {
      const std::size_t want = size_ - at < kPiece ? size_ - at : kPiece;
      const ssize_t n = ::pread(spill_, buffer, want, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sink(buffer, static_cast<std::size_t>(n));
      at += static_cast<std::size_t>(n);
    }
    ::close(spill_);
    --memory_->files;
    spill_ = -1;
    size_ = reserved_ = 0;
  }
  show_kept(beyond_);
}

}  // namespace pc::posix
