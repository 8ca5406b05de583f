// The output of one command run side by side, kept while it waits its turn
// and shown in the order written (see job_output.h).
#include "platform/posix/job_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/posix/fd_io.h"

namespace pc::posix {
namespace {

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
      beyond_(std::move(other.beyond_)),
      partial_(std::move(other.partial_)) {
  other.kept_.clear();
  other.beyond_.clear();
}

JobOutput& JobOutput::operator=(JobOutput&& other) noexcept {
  if (this != &other) {
    release();
    memory_ = other.memory_;
    kept_ = std::move(other.kept_);
    spill_ = std::exchange(other.spill_, -1);
    beyond_ = std::move(other.beyond_);
    partial_ = std::move(other.partial_);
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
  partial_.clear();
  if (spill_ >= 0) ::close(spill_);
  spill_ = -1;
}

void JobOutput::keep(const char* p, std::size_t n) {
  Memory& memory = *memory_;
  if (spill_ < 0) {
    std::size_t room = kept_.size() < memory.per_job ? memory.per_job - kept_.size() : 0;
    if (memory.used + room > memory.in_all) room = memory.used < memory.in_all ? memory.in_all - memory.used : 0;
    const std::size_t take = n < room ? n : room;
    if (kept_.size() + take > kept_.capacity()) {
      std::size_t grown = kept_.capacity() * 2;
      if (grown < kept_.size() + take) grown = kept_.size() + take;
      kept_.reserve(grown < memory.per_job ? grown : memory.per_job);
    }
    kept_.append(p, take);
    memory.used += take;
    p += take;
    n -= take;
    if (n == 0) return;
    spill_ = temporary_file();
  }
  // Once the file has refused a write, it takes nothing more: what follows
  // waits in memory after it.
  if (n > 0 && spill_ >= 0 && beyond_.empty()) {
    std::size_t written = 0;
    write_all(spill_, p, n, nullptr, &written);
    p += written;
    n -= written;
  }
  // No room for a file, or none left in it: memory rather than a loss, in
  // the order written.
  (spill_ >= 0 ? beyond_ : kept_).append(p, n);
  memory.used += n;
}

void JobOutput::show_waiting(Sink sink) {
  // What waits in memory, a piece at a time, so that nothing on the way
  // holds a copy of it all; its memory is given back.
  auto show_kept = [this, sink](std::string& kept) {
    constexpr std::size_t kPiece = 64 * 1024;
    for (std::size_t at = 0; at < kept.size(); at += kPiece)
      show(kept.data() + at, kept.size() - at < kPiece ? kept.size() - at : kPiece, false, sink);
    memory_->used -= kept.size();
    std::string().swap(kept);
  };
  show_kept(kept_);
  if (spill_ >= 0) {
    static char buffer[64 * 1024];
    ::lseek(spill_, 0, SEEK_SET);
    ssize_t n;
    while ((n = ::read(spill_, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) show(buffer, static_cast<std::size_t>(n), false, sink);
    ::close(spill_);
    spill_ = -1;
  }
  show_kept(beyond_);
}

void JobOutput::show(const char* p, std::size_t n, bool last, Sink sink) {
  partial_.append(p, n);
  std::size_t end = partial_.size();
  if (!last) {
    std::size_t at = end, continuation = 0;
    while (at > 0 && continuation < 3 && (static_cast<unsigned char>(partial_[at - 1]) & 0xC0) == 0x80) {
      --at;
      ++continuation;
    }
    if (at > 0) {
      const unsigned char lead = static_cast<unsigned char>(partial_[at - 1]);
      const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (length > continuation + 1) end = at - 1;
    }
  }
  if (end > 0) sink(partial_.data(), end);
  partial_.erase(0, end);
}

}  // namespace pc::posix
