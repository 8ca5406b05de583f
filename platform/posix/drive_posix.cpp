// The drive on this host: its root (KORVEX_DRIVE, else the mount point of the
// file system that holds the starting directory), the translation of drive
// paths to host names beneath it, the current directory, and the directory
// search.
//
// The drive is set up when it is first needed, so that a run that never
// touches it (the usage message, the help pages) works whatever KORVEX_DRIVE
// holds. The current directory's drive path and host path are kept here, so
// that getcwd and the search ask the host for neither.
//
// During a scan the read-ahead's workers (readahead.cpp) read the directories
// it will enter next with the reader the drive gives it at start (read_ahead);
// chdir into one that has been read takes its listing and leaves the host's
// current directory behind until something needs it there (a command, a
// search without a listing).
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif
#if __has_include(<linux/magic.h>)
#include <linux/magic.h>
#endif

#include "platform/drive_host.h"
#include "platform/posix/readahead.h"
#include "platform/posix/services_internal.h"
#include "platform/services.h"

namespace pc::posix {
namespace {

// One search in progress.
struct Search final : search_place {
  int fd;               // the searched directory, read with getdents64; -1 with a listing
  Listing* listing;     // the directory as the read-ahead read it, or nullptr
  std::size_t at;       // the next entry in listing
  bool predicts;        // the directories it finds are the read-ahead's predictions
  std::string pattern;  // empty: every name
  int mask;
  std::string prefix;   // the searched directory's host path and "/"
  dev_t device;         // the searched directory's device, when mounts are not listed
  int used = 0, filled = 0;  // the entries in buffer
  bool leaf;            // the scan's search of a directory that holds no directory: "." and ".." alone
  alignas(dirent64) char buffer[32768];
};

// A flag that the read-ahead's workers read while the scan's thread may set it.
struct SharedFlag {
  std::atomic<bool> value{false};
  SharedFlag() = default;
  SharedFlag(const SharedFlag& other) : value(other.value.load(std::memory_order_relaxed)) {}
  SharedFlag& operator=(const SharedFlag& other) { return *this = static_cast<bool>(other); }
  SharedFlag& operator=(bool on) {
    value.store(on, std::memory_order_relaxed);
    return *this;
  }
  operator bool() const { return value.load(std::memory_order_relaxed); }
};

struct Drive {
  bool ready = false;
  bool failed = false;
  int root_fd = -1;
  std::string root;                 // host path of the root ("/" or no trailing "/")
  std::string rel;                  // the current directory's host names from the root, "/" between
  std::string host;                 // host path of the current directory
  std::string text;                 // what getcwd gives; made from rel when first asked (empty till then)
  // The starting directory when it lies outside the root: current while
  // outside is set; getcwd then gives start_text, which chdir takes back.
  bool outside = false;
  int start_fd = -1;
  std::string start_host;
  std::string start_text;
  // Host paths of the mount points beneath the root, read once at start.
  std::unordered_set<std::string> mounts;
  bool mounts_listed = false;
  SharedFlag no_openat2;
  // The root's mount, for opens name by name to refuse a directory on
  // another (one mounted during the run); 0 when the host does not say.
  // Read once at start: the read-ahead's workers read it while the scan does.
  unsigned long long root_mount = 0;
  // Whether a directory's count of links here is two plus the directories
  // in it, as on the file systems that keep it so (ext2 to ext4, XFS,
  // tmpfs; not btrfs, nor a network's or FUSE's): a directory of two links
  // then holds none, and the scan, which keeps nothing else, need not read
  // it. On a wide tree most directories are such leaves, and each read of one
  // is a read of the disk when the tree is not in the caches.
  bool leaves = false;
  // The drive path (without drive letter) that rel was resolved from, when
  // rel is that path's names one for one ("\" and every name once, none of
  // them "." or ".."), so that the names it shares with the next path are
  // taken as they stand; empty when not known.
  std::string rel_path;
  // What chdir resolves a path into; their storage is kept from call to call.
  std::string next_rel, next_rel_path;
  // The current directory opened for reading by chdir, for the search that
  // follows to take (one open a directory instead of two); -1 once taken, or
  // when the directory can be entered but not read.
  int current_fd = -1;
  // The current directory as the read-ahead read it, for the search that
  // follows; nullptr once taken. While behind is set, the host's current
  // directory is still an earlier one: catch_up_current_directory enters it.
  Listing* current_listing = nullptr;
  bool behind = false;
};

// Directories that are done with are closed some at a time: the host gives
// the lowest free number, so in a scan their descriptors are mostly
// consecutive, and one close_range closes each run of consecutive numbers
// that are all among them.
struct Closing {
  int fds[64];
  int count = 0;
};
Closing g_closing;

// Closes count descriptors, each run of consecutive numbers among them with
// one close_range (one by one where the host has none).
void close_all(int* fds, int count) {
  std::sort(fds, fds + count);
  for (int at = 0; at < count;) {
    int last = at;
    while (last + 1 < count && fds[last + 1] == fds[last] + 1) ++last;
    if (last == at || ::close_range(static_cast<unsigned>(fds[at]), static_cast<unsigned>(fds[last]), 0) != 0)
      for (int i = at; i <= last; ++i) ::close(fds[i]);
    at = last + 1;
  }
}

void close_pending() {
  Closing& c = g_closing;
  close_all(c.fds, c.count);
  c.count = 0;
}

void close_later(int fd) {
  Closing& c = g_closing;
  c.fds[c.count++] = fd;
  if (c.count == static_cast<int>(std::size(c.fds))) close_pending();
}

// What open gives; when it fails for lack of descriptors, those that wait to
// be closed are closed, the read-ahead's workers give back theirs, and open
// is tried once more; when the limit is still too low (commands side by side
// hold their pipes), it is raised as for their pipes, and open tried again.
template <class Open>
int opened(Open open) {
  int fd = open();
  if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
    close_pending();
    readahead_quiesce();
    fd = open();
    while (fd < 0 && errno == EMFILE && raise_file_limit()) fd = open();
    int e = errno;
    readahead_resume();
    errno = e;
  }
  return fd;
}

void forget_current_fd(Drive& d) {
  if (d.current_fd >= 0) close_later(d.current_fd);
  d.current_fd = -1;
  readahead_release(d.current_listing);
  d.current_listing = nullptr;
}

Drive g_drive;
Search* g_spare = nullptr;  // one search's storage kept: a scan starts a search in every directory

std::string host_path(const std::string& root, std::string_view rel) {
  if (rel.empty()) return root;
  std::string path = root;
  if (path != "/") path += '/';
  path += rel;
  return path;
}

// The drive path of a path relative to the root (host names joined by "/"):
// "C:\" and the names with "\" between them, a host "\" shown as "/".
std::string drive_text(std::string_view rel) {
  std::string text(rel.size() + 3, '\0');
  text[0] = 'C', text[1] = ':', text[2] = '\\';
  char* out = text.data() + 3;
  for (char c : rel) *out++ = c == '/' ? '\\' : c == '\\' ? '/' : c;
  return text;
}

// The mount ID of a path, which tells a bind mount of the same file system
// from the directory it was mounted on; 0 when the host does not say.
unsigned long long mount_id(const char* path, dev_t* device) {
  struct stat st;
  if (::lstat(path, &st) != 0) return ~0ULL;
  *device = st.st_dev;
#ifdef STATX_MNT_ID
  struct statx sx;
  static_assert(sizeof(struct statx) >= 152, "statx carries the mount ID at byte 144");
  if (::statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID)) {
    unsigned long long id;
    std::memcpy(&id, reinterpret_cast<const char*>(&sx) + 144, sizeof id);
    return id;
  }
#endif
  return 0;
}

// The mount point of the file system that holds the directory: walk up while
// the device and the mount stay the same.
std::string mount_point_of(std::string path) {
  dev_t device = 0;
  unsigned long long id = mount_id(path.c_str(), &device);
  if (id == ~0ULL) return path;  // the directory itself cannot be read: nothing to walk up from
  while (path != "/") {
    std::size_t slash = path.rfind('/');
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    dev_t parent_device;
    unsigned long long parent_id = mount_id(parent.c_str(), &parent_device);
    if (parent_id == ~0ULL || parent_device != device || parent_id != id) break;
    path = parent;
  }
  return path;
}

// A mount point's path as /proc/self/mountinfo writes it: space, tab, newline
// and backslash as three octal digits after a backslash.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

void list_mounts(Drive& d) {
  FILE* f = std::fopen("/proc/self/mountinfo", "re");
  if (!f) return;
  const std::string below = d.root == "/" ? "/" : d.root + "/";
  char* line = nullptr;
  std::size_t cap = 0;
  while (getline(&line, &cap, f) > 0) {
    // ID, parent ID, major:minor, root, mount point, ...
    std::string_view rest(line);
    for (int skip = 0; skip < 4; ++skip) {
      std::size_t space = rest.find(' ');
      if (space == std::string_view::npos) {
        rest = {};
        break;
      }
      rest.remove_prefix(space + 1);
    }
    std::string point = unescape(rest.substr(0, rest.find(' ')));
    if (point.size() > below.size() && point.compare(0, below.size(), below) == 0) d.mounts.insert(point);
  }
  std::free(line);
  d.mounts_listed = !std::ferror(f);
  std::fclose(f);
}

// The directory rel (host names from the root) is current, resolved from the
// drive path rel_path (empty: not known); both take the old ones' storage.
void enter_state(Drive& d, std::string& rel, std::string& rel_path) {
  d.outside = false;
  d.host.clear();  // made when a search needs it (mounts beneath the root)
  d.text.clear();  // made when getcwd asks
  d.rel.swap(rel);
  d.rel_path.swap(rel_path);
}

// What getcwd gives for the current directory.
const std::string& current_text(Drive& d) {
  if (d.text.empty()) d.text = drive_text(d.rel);
  return d.text;
}

[[noreturn]] void stop_drive(Drive& d, const std::string& message) {
  d.failed = true;
  stop_with(message.c_str());
}

// The mount an open descriptor is on, from /proc/self/fdinfo; 0 when the
// host does not say.
unsigned long long fd_mount(int fd) {
  char name[64];
  std::snprintf(name, sizeof name, "/proc/thread-self/fdinfo/%d", fd);
  int info = ::open(name, O_RDONLY | O_CLOEXEC);
  if (info < 0) return 0;
  char text[512];
  ssize_t n = ::read(info, text, sizeof text - 1);
  ::close(info);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* at = std::strstr(text, "\nmnt_id:");
  return at ? std::strtoull(at + 9, nullptr, 10) : 0;
}

bool read_ahead(const std::string& rel, Listing* into, char* buffer, std::size_t size);
void close_reads();

// Whether the file system of fd keeps a directory's links at two plus the
// directories in it (see Drive's leaves).
bool counts_directories(int fd) {
#if defined(EXT4_SUPER_MAGIC) && defined(XFS_SUPER_MAGIC) && defined(TMPFS_MAGIC)
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // and ext2, ext3
    case XFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
#else
  (void)fd;
  return false;
#endif
}

// Whether the directory of st holds no directory, as its links say (see
// Drive's leaves).
bool is_leaf(const Drive& d, const struct stat& st) { return d.leaves && st.st_nlink == 2; }

// Sets the drive up, or stops the program when it cannot be.
void start_drive(Drive& d) {
  char here[PATH_MAX];
  if (!::getcwd(here, sizeof here)) {
    int e = errno;
    stop_drive(d, std::string("The current directory cannot be found: ") + std::strerror(e));
  }
  const char* setting = std::getenv("KORVEX_DRIVE");
  if (setting && *setting) {
    char resolved[PATH_MAX];
    int fd = -1;
    if (::realpath(setting, resolved)) fd = ::open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && ::faccessat(fd, ".", X_OK, AT_EACCESS) != 0) {
      int e = errno;
      ::close(fd);
      fd = -1;
      errno = e;
    }
    if (fd < 0) {
      int e = errno;
      stop_drive(d, std::string("KORVEX_DRIVE \"") + setting + "\" is not a readable directory: " + std::strerror(e));
    }
    d.root = resolved;
    d.root_fd = fd;
  } else {
    d.root = mount_point_of(here);
    d.root_fd = ::open(d.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (d.root_fd < 0) {
      int e = errno;
      stop_drive(d, "The drive's root " + d.root + " cannot be opened: " + std::strerror(e));
    }
  }
  list_mounts(d);
  d.root_mount = fd_mount(d.root_fd);
  d.leaves = counts_directories(d.root_fd);
  readahead_start(read_ahead, close_reads);

  std::string start = here;
  const std::string below = d.root == "/" ? "/" : d.root + "/";
  if (start == d.root || start.compare(0, below.size(), below) == 0) {
    std::string rel = start == d.root ? std::string() : start.substr(below.size());
    std::string unknown;
    enter_state(d, rel, unknown);
  } else {
    d.start_fd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    d.start_host = start;
    d.start_text = "C:" + start;
    d.outside = true;
    d.host = d.start_host;
    d.text = d.start_text;
  }
  d.ready = true;
}

// The drive, set up at its first need. Null once setting it up has failed
// (the program is ending then).
Drive* drive() {
  if (g_drive.failed) return nullptr;
  if (!g_drive.ready) start_drive(g_drive);
  return &g_drive;
}

// Opens the directory rel (host names joined by "/", "" for the root) beneath
// the root without following any symbolic link and without crossing into
// another mount (EXDEV): for reading when it can be read (flags O_RDONLY),
// else as a place only (O_PATH). Every open of a directory of the drive comes
// here; the read-ahead's workers call it while the scan does, so it changes
// nothing shared but the flag no_openat2.
int open_beneath_once(Drive& d, const std::string& rel, int flags) {
  const char* path = rel.empty() ? "." : rel.c_str();
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
  if (!d.no_openat2) {
    open_how how{};
    how.flags = static_cast<unsigned>(flags | O_DIRECTORY | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    long fd = ::syscall(SYS_openat2, d.root_fd, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS && errno != EPERM && errno != EINVAL && errno != E2BIG) return -1;
    d.no_openat2 = true;  // the kernel (or its filter) does not have it
  }
#endif
  // One name at a time; O_NOFOLLOW with O_PATH opens a link itself, which
  // O_DIRECTORY then refuses.
  int fd = ::openat(d.root_fd, ".", (rel.empty() ? flags : O_PATH) | O_DIRECTORY | O_CLOEXEC);
  std::size_t at = 0;
  while (fd >= 0 && at < rel.size()) {
    std::size_t slash = rel.find('/', at);
    if (slash == std::string::npos) slash = rel.size();
    std::string name = rel.substr(at, slash - at);
    int last = slash == rel.size() ? flags : O_PATH;
    int next = ::openat(fd, name.c_str(), last | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    ::close(fd);
    errno = e;
    fd = next;
    at = slash + 1;
  }
  // A directory on another mount than the root's: a mount made beneath the
  // drive after its mounts were listed. (Every mount is a new one, so one
  // crossed on the way leaves the directory on another too.)
  if (fd >= 0 && !rel.empty()) {
    unsigned long long mount = d.root_mount ? fd_mount(fd) : 0;
    if (mount != 0 && mount != d.root_mount) {
      ::close(fd);
      errno = EXDEV;
      return -1;
    }
  }
  return fd;
}

int open_beneath(Drive& d, const std::string& rel, int flags = O_PATH) {
  return opened([&] { return open_beneath_once(d, rel, flags); });
}

// The length of the text that a and b begin with; b holds no NUL.
std::size_t common_start(const char* a, std::size_t a_size, const std::string& b) {
  const std::size_t n = std::min(a_size, b.size());
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + k, 8);
    std::memcpy(&y, b.data() + k, 8);
    if (x != y) break;
  }
  while (k < n && a[k] == b[k]) ++k;
  return k;
}

// The host names of a drive path, from the root. False (errno set) for a
// path on another drive, a name too long for the host, or a relative path
// while the current directory is outside the drive. rel_path gets the path
// when rel is its names one for one, else it is emptied.
bool resolve(const Drive& d, const char* path, std::string* rel, std::string* rel_path) {
  const char* p = path;
  if ((p[0] == 'C' || p[0] == 'c') && p[1] == ':') {
    p += 2;
  } else if (((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':') {
    errno = ENOENT;
    return false;
  }
  const char* const whole = p;
  const std::size_t size = std::strlen(p);
  bool plain = *p == '\\';
  if (*p == '\\') {
    // The names this path shares with the current directory's, up to a "\"
    // (or the end) in both, stand in rel already.
    std::size_t shared = 0;
    if (!d.rel_path.empty()) {
      const std::string& last = d.rel_path;
      shared = common_start(p, size, last);
      if (!((shared == last.size() || last[shared] == '\\') && (p[shared] == '\0' || p[shared] == '\\')))
        while (last[--shared] != '\\') {
        }
    }
    rel->assign(d.rel, 0, shared > 0 ? shared - 1 : 0);
    p += shared;
  } else if (d.outside) {
    errno = ENOENT;
    return false;
  } else {
    *rel = d.rel;
  }
  // The names are copied in place: room for every byte left of the path and a
  // "/" before its first name.
  const std::size_t base = rel->size();
  rel->resize(base + size - static_cast<std::size_t>(p - whole) + 1);
  char* const begin = rel->data();
  char* out = begin + base;  // the end of the names so far
  const bool backslashes = std::memchr(p, '/', size - static_cast<std::size_t>(p - whole)) != nullptr;
  while (*p) {
    if (*p == '\\') {
      ++p;
      if (*p == '\\' || *p == '\0') plain = false;  // an empty name
      continue;
    }
    const char* end = ::strchrnul(p, '\\');
    const std::size_t length = static_cast<std::size_t>(end - p);
    const char* name = p;
    p = end;
    if (length == 1 && name[0] == '.') {
      plain = false;
      continue;
    }
    if (length == 2 && name[0] == '.' && name[1] == '.') {
      // Never above the root.
      while (out > begin && out[-1] != '/') --out;
      if (out > begin) --out;
      plain = false;
      continue;
    }
    if (length > NAME_MAX) {
      errno = ENAMETOOLONG;
      return false;
    }
    if (out != begin) *out++ = '/';
    std::memcpy(out, name, length);
    // A "/" in a drive name stands for a backslash in the host name.
    if (backslashes)
      for (std::size_t i = 0; i < length; ++i)
        if (out[i] == '/') out[i] = '\\';
    out += length;
  }
  rel->resize(static_cast<std::size_t>(out - begin));
  if (plain) rel_path->assign(whole, size);
  else rel_path->clear();
  return true;
}

bool matches(const char* pattern, const char* name) {
  // DOS-style: "?" one character, "*" any run; letters in either case.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name) {
    if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (*pattern == '?' || (*pattern && lower(*pattern) == lower(*name))) {
      ++pattern;
      ++name;
    } else if (star) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

void end_search(Search* s) {
  if (s->fd >= 0) close_later(s->fd);
  readahead_release(s->listing);
  s->listing = nullptr;
  if (!g_spare) g_spare = s;
  else delete s;
}

// The FA_* bits of an entry of the directory open as fd, before any mask:
// prefix is the directory's host path and "/" (when mounts are listed),
// device its device (when they are not).
unsigned char attributes(const Drive& d, int fd, const char* name, unsigned char type, const std::string& prefix,
                         dev_t device) {
  bool dot_entry = name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
  if (type == DT_UNKNOWN) {
    struct stat st;
    type = ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
  }
  unsigned char attrib = 0;
  if (name[0] == '.') attrib |= FA_HIDDEN;
  if (type == DT_DIR) {
    attrib |= FA_DIREC;
    if (!dot_entry) {
      if (d.mounts_listed) {
        if (!d.mounts.empty()) {
          std::string path = prefix + name;
          if (d.mounts.count(path)) attrib |= FA_SYSTEM;
        }
      } else {
        struct stat st;
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev != device) attrib |= FA_SYSTEM;
      }
    }
  }
  return attrib;
}

// Gives the entry to the search's record when its mask and pattern take it.
// Of a scan's search, a directory the scan will enter is a prediction.
bool offer(ffblk* record, Search* s, unsigned char attrib, const char* name) {
  if (attrib & (FA_HIDDEN | FA_SYSTEM | FA_DIREC | FA_LABEL) & ~s->mask) return false;
  std::size_t n = 0;
  for (; name[n] && n < MAXNAME - 1; ++n) record->ff_name[n] = name[n] == '\\' ? '/' : name[n];
  record->ff_name[n] = '\0';
  if (!s->pattern.empty() && !matches(s->pattern.c_str(), record->ff_name)) return false;
  record->ff_attrib = attrib;
  if (s->predicts && scan_enters(attrib, name)) readahead_expect(name);
  return true;
}

// What the scan's search of a leaf gives: the two entries every directory
// holds, first, as the host gives them.
const std::vector<char> kLeafEntries = {FA_HIDDEN | FA_DIREC, '.', '\0', FA_HIDDEN | FA_DIREC, '.', '.', '\0'};

int next_entry(Search* s, ffblk* record) {
  const Drive& d = g_drive;
  if (s->listing || s->leaf) {
    const std::vector<char>& entries = s->leaf ? kLeafEntries : s->listing->entries;
    while (s->at < entries.size()) {
      unsigned char attrib = static_cast<unsigned char>(entries[s->at]);
      const char* name = entries.data() + s->at + 1;
      s->at += 2 + std::strlen(name);
      if (offer(record, s, attrib, name)) return 0;
    }
    set_error(ENMFILE);
    return -1;
  }
  for (;;) {
    if (s->used >= s->filled) {
      ssize_t n = ::getdents64(s->fd, s->buffer, sizeof s->buffer);
      if (n <= 0) {
        set_error(n < 0 ? errno : ENMFILE);
        return -1;
      }
      s->used = 0;
      s->filled = static_cast<int>(n);
    }
    auto* e = reinterpret_cast<dirent64*>(s->buffer + s->used);
    s->used += e->d_reclen;
    if (offer(record, s, attributes(d, s->fd, e->d_name, e->d_type, s->prefix, s->device), e->d_name)) return 0;
  }
}

// The errors of an open beneath the root as chdir gives them: a symbolic
// link is not a directory here; nothing reaches outside.
int entry_error(int e) { return e == ELOOP ? ENOTDIR : e; }

// Makes the host's current directory the drive's, after chdir took a
// listing. 0, or the error of entering it.
int catch_up(Drive& d) {
  if (!d.behind) return 0;
  int fd = open_beneath(d, d.rel);
  if (fd < 0) return entry_error(errno);
  int e = ::fchdir(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (e == 0) d.behind = false;
  return e;
}

// The directories a worker has read, still open, closed together: each run
// of consecutive numbers among them with one close_range.
constexpr int kReadsKept = 32;
struct Reads {
  int fds[kReadsKept];
  int count = 0;
};
thread_local Reads t_reads;

void close_reads() {
  Reads& r = t_reads;
  close_all(r.fds, r.count);
  r.count = 0;
}

// A directory read is done with. In a worker's own table of descriptors the
// next open takes the lowest number free, so the numbers kept run mostly
// one after another; elsewhere (the scan's thread, a table shared) it is
// closed at once, as the scan's limit counts it.
void done_reading(int fd) {
  if (!readahead_own_table()) {
    ::close(fd);
    return;
  }
  Reads& r = t_reads;
  r.fds[r.count++] = fd;
  if (r.count == kReadsKept) close_reads();
}

// The read-ahead's reader (see Reader in readahead.h).
bool read_ahead(const std::string& rel, Listing* into, char* buffer, std::size_t size) {
  const Drive& d = g_drive;
  // What chdir would open, by way of its "." entry: looking a name up in a
  // directory asks the host what fchdir asks of it (search permission), so
  // the open succeeds only where chdir would, without entering the directory
  // (the workers share the process's current directory with the scan). On
  // failure, or without a descriptor to spare, the scan opens it itself.
  thread_local std::string dotted;
  dotted.assign(rel);
  dotted += rel.empty() ? "." : "/.";
  int fd = open_beneath_once(g_drive, dotted, O_RDONLY);
  if (fd < 0 && errno == EMFILE && t_reads.count > 0) {
    close_reads();
    fd = open_beneath_once(g_drive, dotted, O_RDONLY);
  }
  if (fd < 0) return false;
  std::string prefix;
  dev_t device = 0;
  if (d.mounts_listed && !d.mounts.empty()) {
    prefix = host_path(d.root, rel);
    if (prefix != "/") prefix += '/';
  }
  if (!d.mounts_listed || d.leaves) {
    struct stat st;
    if (::fstat(fd, &st) == 0) {
      device = st.st_dev;
      if (is_leaf(d, st)) {
        into->leaf = true;
        done_reading(fd);
        return true;
      }
    }
  }
  bool read = true;
  while (read) {
    ssize_t n = ::getdents64(fd, buffer, size);
    if (n <= 0) {
      read = n == 0;
      break;
    }
    // Each entry takes fewer bytes kept than the host's record of it.
    std::vector<char>& out = into->entries;
    if (out.capacity() - out.size() < static_cast<std::size_t>(n)) {
      const std::size_t before = out.capacity();
      const std::size_t wanted = std::max(out.size() + static_cast<std::size_t>(n), 2 * before);
      if (!readahead_reserve(into, wanted - before)) {
        read = false;
        break;
      }
      out.reserve(wanted);
    }
    for (ssize_t at = 0; at < n;) {
      auto* e = reinterpret_cast<dirent64*>(buffer + at);
      at += e->d_reclen;
      out.push_back(static_cast<char>(attributes(d, fd, e->d_name, e->d_type, prefix, device)));
      out.insert(out.end(), e->d_name, e->d_name + std::strlen(e->d_name) + 1);
    }
  }
  done_reading(fd);
  return read;
}

}  // namespace

void drive_reset_for_test(bool walk_by_names) {
  Drive& d = g_drive;
  forget_current_fd(d);
  readahead_reset_for_test();
  if (d.root_fd >= 0) ::close(d.root_fd);
  if (d.start_fd >= 0) ::close(d.start_fd);
  close_pending();
  d = Drive();
  d.no_openat2 = walk_by_names;
}

int catch_up_current_directory() {
  Drive& d = g_drive;
  return d.ready ? catch_up(d) : 0;
}

// Giving chdir's descriptor over spares the command's start an open, and
// the new process a copy of every directory waiting to be closed.
int take_current_directory() {
  Drive& d = g_drive;
  if (int e = d.ready ? catch_up(d) : 0) {
    errno = e;
    return -1;
  }
  if (d.current_fd >= 0) {
    const int fd = d.current_fd;
    d.current_fd = -1;
    return fd;
  }
  return opened([] { return ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC); });
}

}  // namespace pc::posix

namespace pc {

using posix::serve_pending;
using posix::set_error;

search_place* host::begin_search(const char* pattern, int mask) {
  posix::Drive* d = posix::drive();
  if (!d) {
    set_error(ENOENT);
    return nullptr;
  }
  // The listing read ahead, else the descriptor chdir opened, else the
  // current directory opened now.
  posix::Listing* listing = d->current_listing;
  d->current_listing = nullptr;
  int fd = d->current_fd;
  d->current_fd = -1;
  // The scan's search, which keeps directories alone: of a leaf it needs
  // nothing. Any other reads every entry.
  const bool every_name = !pattern || std::strcmp(pattern, "*.*") == 0 || std::strcmp(pattern, "*") == 0;
  const bool scans = mask == posix::kScanMask && every_name && !d->outside;
  if (listing && listing->leaf && !scans) {
    posix::readahead_release(listing);
    listing = nullptr;
  }
  if (!listing && fd < 0) {
    if (int e = posix::catch_up(*d)) {
      set_error(e);
      return nullptr;
    }
    fd = posix::opened([] { return ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) {
      set_error(errno);
      return nullptr;
    }
  }
  posix::Search* s = posix::g_spare ? posix::g_spare : new posix::Search;  // buffer filled before read
  posix::g_spare = nullptr;
  s->pattern.clear();
  s->prefix.clear();
  s->used = s->filled = 0;
  s->listing = listing;
  s->at = 0;
  s->fd = fd;
  s->mask = mask;
  s->device = 0;
  s->leaf = listing && listing->leaf;
  if (!every_name) s->pattern = pattern;
  // A scan's search of a directory not read ahead: what it finds are the
  // directories the scan enters next.
  s->predicts = !listing && scans && posix::readahead_searching(d->rel);
  if (d->mounts_listed && !d->mounts.empty() && !listing) {
    if (d->host.empty()) d->host = posix::host_path(d->root, d->rel);
    s->prefix = d->host == "/" ? "/" : d->host + "/";
  }
  if ((!d->mounts_listed || (d->leaves && scans)) && !listing) {
    struct stat st;
    if (::fstat(fd, &st) == 0) {
      s->device = st.st_dev;
      s->leaf = scans && is_leaf(*d, st);
    }
  }
  return s;
}

int host::next_entry(search_place* place, ffblk* record) {
  return posix::next_entry(static_cast<posix::Search*>(place), record);
}

void host::end_search(search_place* place) { posix::end_search(static_cast<posix::Search*>(place)); }

void host::serve_pending() { posix::serve_pending(); }
void host::no_more_entries() { set_error(ENMFILE); }
void host::buffer_too_small() { set_error(ERANGE); }

const std::string* host::current_drive_path() {
  posix::Drive* d = posix::drive();
  if (!d) {
    set_error(ENOENT);
    return nullptr;
  }
  return &posix::current_text(*d);
}

int chdir(const char* path) {
  serve_pending();
  if (!path || !*path) {
    set_error(ENOENT);
    return -1;
  }
  posix::Drive* d = posix::drive();
  if (!d) {
    set_error(ENOENT);
    return -1;
  }
  if (!d->start_text.empty() && std::strcmp(d->start_text.c_str(), path) == 0) {
    if (::fchdir(d->start_fd) != 0) {
      set_error(errno);
      return -1;
    }
    posix::forget_current_fd(*d);
    d->behind = false;
    d->outside = true;
    d->rel_path.clear();
    d->host = d->start_host;
    d->text = d->start_text;
    return 0;
  }
  std::string& rel = d->next_rel;
  if (!posix::resolve(*d, path, &rel, &d->next_rel_path)) {
    set_error(errno);
    return -1;
  }
  // The drive path is "C:\" and the names.
  if (rel.size() >= PATH_MAX || rel.size() + 3 >= static_cast<std::size_t>(MAXPATH)) {
    set_error(ENAMETOOLONG);
    return -1;
  }
  // Read ahead: entered as the listing found it. The host's current directory
  // follows when something needs it.
  if (posix::Listing* listing = posix::readahead_take(rel)) {
    posix::forget_current_fd(*d);
    d->current_listing = listing;
    d->behind = true;
    posix::enter_state(*d, rel, d->next_rel_path);
    return 0;
  }
  // Opened for reading, so that the search that follows needs no open of its
  // own; a directory that may be entered but not read is opened as a place.
  bool readable = true;
  int fd = posix::open_beneath(*d, rel, O_RDONLY);
  if (fd < 0 && errno == EACCES) {
    readable = false;
    fd = posix::open_beneath(*d, rel, O_PATH);
  }
  if (fd < 0) {
    // A symbolic link is not a directory here; nothing reaches outside. A
    // mount point (one made after the mounts were listed) is another drive.
    set_error(posix::entry_error(errno));
    return -1;
  }
  if (::fchdir(fd) != 0) {
    set_error(errno);
    ::close(fd);
    return -1;
  }
  d->behind = false;
  posix::forget_current_fd(*d);
  if (readable) {
    d->current_fd = fd;
  } else {
    ::close(fd);
  }
  posix::enter_state(*d, rel, d->next_rel_path);
  return 0;
}

}  // namespace pc
