#include "support/failing_vfs.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>

namespace velkora::testsupport {

namespace {

constexpr const char* kName = "velkora-failing";

struct State {
  std::mutex mu;  // guards the rest
  bool armed = false;
  std::string prefix;
  int failFrom = 0;  // the number of the first write that fails
  int writes = 0;
  bool met = false;
  // ArmWith: asked at the first write of each group (the writes up to a
  // sync), and at every write after one it refused.
  std::function<bool()> ask;
  bool inGroup = false;
  bool refusing = false;
};

// Never destroyed: a database closed by a static destructor still writes.
State& state() {
  static State* s = new State;
  return *s;
}

// The shim's file: its own header, then the default VFS's file in the same
// allocation.
struct File {
  sqlite3_file base;
  sqlite3_file* real;
  char* name;  // the full path, or null for a temporary file
};

constexpr int kFileHeader = (sizeof(File) + 7) & ~7;

sqlite3_vfs* root(sqlite3_vfs* vfs) {
  return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

sqlite3_file* real(sqlite3_file* f) {
  return reinterpret_cast<File*>(f)->real;
}

// Counts a write of `f` when the arming covers it, and says whether it fails.
bool covered(const State& s, sqlite3_file* f) {
  const char* name = reinterpret_cast<File*>(f)->name;
  return s.armed && name != nullptr && std::strncmp(name, s.prefix.c_str(), s.prefix.size()) == 0;
}

bool refused(sqlite3_file* f) {
  State& s = state();
  std::unique_lock lock(s.mu);
  if (!covered(s, f)) return false;
  ++s.writes;
  if (s.ask) {
    if (!s.inGroup) {
      s.inGroup = true;
      const std::function<bool()> ask = s.ask;
      lock.unlock();
      const bool no = ask();
      lock.lock();
      s.refusing = no;
    }
    if (!s.refusing) return false;
    // A refused write ends its group: the transaction rolls back, and the
    // next write asks again.
    s.inGroup = false;
    s.met = true;
    return true;
  }
  if (s.writes < s.failFrom) return false;
  s.met = true;
  return true;
}

void synced(sqlite3_file* f) {
  State& s = state();
  std::scoped_lock lock(s.mu);
  if (covered(s, f)) s.inGroup = false;
}

// ---- the file's methods: all pass through but the writes ----

int fileClose(sqlite3_file* f) {
  auto* file = reinterpret_cast<File*>(f);
  const int rc = file->real->pMethods->xClose(file->real);
  std::free(file->name);
  file->name = nullptr;
  return rc;
}
int fileRead(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
  return real(f)->pMethods->xRead(real(f), buf, n, at);
}
int fileWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
  if (refused(f)) return SQLITE_FULL;
  return real(f)->pMethods->xWrite(real(f), buf, n, at);
}
int fileTruncate(sqlite3_file* f, sqlite3_int64 size) {
  if (refused(f)) return SQLITE_FULL;
  return real(f)->pMethods->xTruncate(real(f), size);
}
int fileSync(sqlite3_file* f, int flags) {
  synced(f);
  return real(f)->pMethods->xSync(real(f), flags);
}
int fileSize(sqlite3_file* f, sqlite3_int64* size) {
  return real(f)->pMethods->xFileSize(real(f), size);
}
int fileLock(sqlite3_file* f, int level) {
  return real(f)->pMethods->xLock(real(f), level);
}
int fileUnlock(sqlite3_file* f, int level) {
  return real(f)->pMethods->xUnlock(real(f), level);
}
int fileCheckReservedLock(sqlite3_file* f, int* out) {
  return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int fileControl(sqlite3_file* f, int op, void* arg) {
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int fileSectorSize(sqlite3_file* f) {
  return real(f)->pMethods->xSectorSize(real(f));
}
int fileDeviceCharacteristics(sqlite3_file* f) {
  return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
int fileShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
}
int fileShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void fileShmBarrier(sqlite3_file* f) {
  real(f)->pMethods->xShmBarrier(real(f));
}
int fileShmUnmap(sqlite3_file* f, int deleteFlag) {
  return real(f)->pMethods->xShmUnmap(real(f), deleteFlag);
}
int fileFetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  return real(f)->pMethods->xFetch(real(f), at, n, out);
}
int fileUnfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  return real(f)->pMethods->xUnfetch(real(f), at, p);
}

constexpr sqlite3_io_methods methodsOfVersion(int version) {
  return sqlite3_io_methods{version,
                            fileClose,
                            fileRead,
                            fileWrite,
                            fileTruncate,
                            fileSync,
                            fileSize,
                            fileLock,
                            fileUnlock,
                            fileCheckReservedLock,
                            fileControl,
                            fileSectorSize,
                            fileDeviceCharacteristics,
                            version >= 2 ? fileShmMap : nullptr,
                            version >= 2 ? fileShmLock : nullptr,
                            version >= 2 ? fileShmBarrier : nullptr,
                            version >= 2 ? fileShmUnmap : nullptr,
                            version >= 3 ? fileFetch : nullptr,
                            version >= 3 ? fileUnfetch : nullptr};
}

// The shim offers a file exactly the methods its real file has (the default
// VFS's are version 3, with shared memory for WAL and memory-mapped reads).
const sqlite3_io_methods kMethods[] = {methodsOfVersion(1), methodsOfVersion(2),
                                       methodsOfVersion(3)};

// ---- the VFS: all passes through to the default one ----

int vfsOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  auto* file = reinterpret_cast<File*>(f);
  file->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kFileHeader);
  file->name = nullptr;
  const int rc = root(vfs)->xOpen(root(vfs), name, file->real, flags, outFlags);
  // SQLite closes a file whose methods are set even when the open failed.
  if (file->real->pMethods == nullptr) {
    file->base.pMethods = nullptr;
    return rc;
  }
  const int version = file->real->pMethods->iVersion;
  file->base.pMethods = &kMethods[version < 1 ? 0 : version > 3 ? 2 : version - 1];
  if (name != nullptr) file->name = strdup(name);
  return rc;
}
int vfsDelete(sqlite3_vfs* vfs, const char* name, int syncDir) {
  return root(vfs)->xDelete(root(vfs), name, syncDir);
}
int vfsAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return root(vfs)->xAccess(root(vfs), name, flags, out);
}
int vfsFullPathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  return root(vfs)->xFullPathname(root(vfs), name, n, out);
}
void* vfsDlOpen(sqlite3_vfs* vfs, const char* name) {
  return root(vfs)->xDlOpen(root(vfs), name);
}
void vfsDlError(sqlite3_vfs* vfs, int n, char* out) {
  root(vfs)->xDlError(root(vfs), n, out);
}
void (*vfsDlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return root(vfs)->xDlSym(root(vfs), handle, symbol);
}
void vfsDlClose(sqlite3_vfs* vfs, void* handle) {
  root(vfs)->xDlClose(root(vfs), handle);
}
int vfsRandomness(sqlite3_vfs* vfs, int n, char* out) {
  return root(vfs)->xRandomness(root(vfs), n, out);
}
int vfsSleep(sqlite3_vfs* vfs, int micros) {
  return root(vfs)->xSleep(root(vfs), micros);
}
int vfsCurrentTime(sqlite3_vfs* vfs, double* out) {
  return root(vfs)->xCurrentTime(root(vfs), out);
}
int vfsGetLastError(sqlite3_vfs* vfs, int n, char* out) {
  return root(vfs)->xGetLastError(root(vfs), n, out);
}
int vfsCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return root(vfs)->xCurrentTimeInt64(root(vfs), out);
}
int vfsSetSystemCall(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
  return root(vfs)->xSetSystemCall(root(vfs), name, call);
}
sqlite3_syscall_ptr vfsGetSystemCall(sqlite3_vfs* vfs, const char* name) {
  return root(vfs)->xGetSystemCall(root(vfs), name);
}
const char* vfsNextSystemCall(sqlite3_vfs* vfs, const char* name) {
  return root(vfs)->xNextSystemCall(root(vfs), name);
}

// The full path SQLite will give the shim for files under `prefix`: it
// resolves symbolic links (such as a temporary folder that is one), so the
// prefix must be resolved too, as far as it exists.
std::string resolved(const std::string& prefix) {
  if (prefix.empty()) return prefix;
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(prefix, ec);
  if (ec) return prefix;
  std::string out = p.string();
  // weakly_canonical drops a final separator, which keeps a folder's prefix
  // from matching a sibling whose name begins the same.
  if (prefix.back() == '/' && (out.empty() || out.back() != '/')) out.push_back('/');
  return out;
}

}  // namespace

void FailingVfs::Install() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_initialize();
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (base == nullptr || std::strcmp(base->zName, kName) == 0) return;
    static sqlite3_vfs vfs{};
    vfs.iVersion = base->iVersion < 3 ? base->iVersion : 3;
    vfs.szOsFile = kFileHeader + base->szOsFile;
    vfs.mxPathname = base->mxPathname;
    vfs.zName = kName;
    vfs.pAppData = base;
    vfs.xOpen = vfsOpen;
    vfs.xDelete = vfsDelete;
    vfs.xAccess = vfsAccess;
    vfs.xFullPathname = vfsFullPathname;
    vfs.xDlOpen = vfsDlOpen;
    vfs.xDlError = vfsDlError;
    vfs.xDlSym = vfsDlSym;
    vfs.xDlClose = vfsDlClose;
    vfs.xRandomness = vfsRandomness;
    vfs.xSleep = vfsSleep;
    vfs.xCurrentTime = vfsCurrentTime;
    vfs.xGetLastError = vfsGetLastError;
    if (vfs.iVersion >= 2) vfs.xCurrentTimeInt64 = vfsCurrentTimeInt64;
    if (vfs.iVersion >= 3) {
      vfs.xSetSystemCall = vfsSetSystemCall;
      vfs.xGetSystemCall = vfsGetSystemCall;
      vfs.xNextSystemCall = vfsNextSystemCall;
    }
    if (sqlite3_vfs_register(&vfs, 1) != SQLITE_OK) std::abort();
  });
}

void FailingVfs::Arm(std::string pathPrefix, int n) {
  Install();
  State& s = state();
  std::string prefix = resolved(pathPrefix);
  std::scoped_lock lock(s.mu);
  s.armed = true;
  s.prefix = std::move(prefix);
  s.failFrom = n < 1 ? 1 : n;
  s.ask = nullptr;
  s.writes = 0;
  s.met = false;
}

void FailingVfs::ArmWith(std::string pathPrefix, std::function<bool()> refuse) {
  Install();
  State& s = state();
  std::string prefix = resolved(pathPrefix);
  std::scoped_lock lock(s.mu);
  s.armed = true;
  s.prefix = std::move(prefix);
  s.ask = std::move(refuse);
  s.inGroup = false;
  s.refusing = false;
  s.writes = 0;
  s.met = false;
}

void FailingVfs::Disarm() {
  State& s = state();
  std::scoped_lock lock(s.mu);
  s.armed = false;
  s.ask = nullptr;
}

int FailingVfs::Writes() {
  State& s = state();
  std::scoped_lock lock(s.mu);
  return s.writes;
}

bool FailingVfs::Met() {
  State& s = state();
  std::scoped_lock lock(s.mu);
  return s.met;
}

}  // namespace velkora::testsupport
