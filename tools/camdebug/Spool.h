// Copyright (c) 2026 The orbcam-debug Authors.
//
// Output on its way to a descriptor that may be slower than its source: a
// reply read from a debug endpoint as fast as the server writes it, held
// until stdout takes it. What is held stays in memory up to a bound; beyond
// it, it goes to an unlinked temporary file, which is read back in order as
// the descriptor drains.
//
// One producer thread appends, one consumer thread drains; both may call at
// once. Each append is written whole within one write() (with what was
// appended before and after it), so a line appended with its line break is
// never split between writes by the spool.

#ifndef ORBCAM_TOOLS_CAMDEBUG_SPOOL_H_
#define ORBCAM_TOOLS_CAMDEBUG_SPOOL_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace camdebug {

class Spool {
 public:
  // The memory that held output may take, and the largest single write.
  static constexpr size_t kDefaultMemoryLimit = size_t{8} * 1024 * 1024;
  static constexpr size_t kChunkSize = size_t{256} * 1024;

  explicit Spool(size_t memoryLimit = kDefaultMemoryLimit);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Producer: holds `bytes` for the consumer. Waits only when the memory is
  // full and no temporary file can be made (the reason then goes once to
  // stderr). Returns false once the consumer has stopped on a write error:
  // nothing more will be written.
  bool append(std::string_view bytes);

  // Producer: nothing more will be appended.
  void finish();

  // Consumer: writes everything appended to `fd`, in order, until finish()
  // was called and all of it is written. Returns 0, or the errno of the
  // write that failed (after which append() returns false).
  int drainTo(int fd);

  // Either side: ends the spool as if a write had failed with `error`;
  // what is held is not written.
  void abandon(int error);

  // The bytes held and not yet written, in memory and in the file.
  uint64_t heldBytes() const;
  // The bytes held in memory now, and in the temporary file at the most;
  // for the tests.
  size_t heldInMemory() const;
  uint64_t mostSpilled() const;
  // The size of the temporary file now (0 when there is none).
  uint64_t fileSize() const;

 private:
  bool spillLocked(std::string_view bytes);

  mutable std::mutex mLock;
  std::condition_variable mChanged;
  // The state below is guarded by mLock. Older output is always in
  // memory: while the file holds anything, appends go to the file.
  std::deque<std::string> mChunks;  // whole appends, front first
  size_t mMemory = 0;               // bytes in mChunks
  const size_t mMemoryLimit;
  int mFile = -1;
  bool mFileFailed = false;
  uint64_t mFileEnd = 0;             // bytes written to the file
  uint64_t mFileStart = 0;           // bytes of it read back
  std::deque<uint32_t> mFileChunks;  // sizes of its unread pieces
  uint64_t mMostSpilled = 0;
  bool mFinished = false;
  int mError = 0;
};

}  // namespace camdebug

#endif  // ORBCAM_TOOLS_CAMDEBUG_SPOOL_H_
