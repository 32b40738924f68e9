// Copyright (c) 2026 The orbcam-debug Authors.

#include <android/log.h>
#include <host/Host.h>

#include <unistd.h>
#include "StderrWriter.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/StringFormat.h"

namespace {

std::mutex gHookMutex;
std::shared_ptr<const orbcam::host::AndroidLogHook> gHook;  // guarded by gHookMutex

char priorityLetter(int prio) {
  switch (prio) {
    case ANDROID_LOG_VERBOSE: return 'V';
    case ANDROID_LOG_DEBUG: return 'D';
    case ANDROID_LOG_INFO: return 'I';
    case ANDROID_LOG_WARN: return 'W';
    case ANDROID_LOG_ERROR: return 'E';
    case ANDROID_LOG_FATAL: return 'F';
    case ANDROID_LOG_SILENT: return 'S';
    default: return '?';
  }
}

}  // namespace

namespace orbcam {
namespace host {

void setAndroidLogHook(AndroidLogHook hook) {
  std::shared_ptr<const AndroidLogHook> next;
  if (hook) next = std::make_shared<const AndroidLogHook>(std::move(hook));
  std::lock_guard<std::mutex> lock(gHookMutex);
  gHook.swap(next);
  // The previous hook is released after the lock, in `next`'s destructor.
}

}  // namespace host
}  // namespace orbcam

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  if (fmt == nullptr) return -1;
  va_list args;
  va_start(args, fmt);
  bool failed = false;
  const std::string text = orbcam::base::vformat(fmt, args, &failed);
  va_end(args);
  if (failed) return -1;
  const int length = static_cast<int>(text.size());

  std::shared_ptr<const orbcam::host::AndroidLogHook> hook;
  {
    std::lock_guard<std::mutex> lock(gHookMutex);
    hook = gHook;
  }
  const std::string tagText = tag != nullptr ? tag : "";
  if (hook) {
    (*hook)(prio, tagText, text);
    return length;
  }
  // As the platform's log reader shows a record: the head on every line of
  // it. A final line break ends the last line. One write for the record.
  std::string head;
  head += priorityLetter(prio);
  head += '/';
  head += tagText;
  head += '(';
  head += std::to_string(::getpid());
  head += "): ";
  std::string record;
  record.reserve(head.size() + text.size() + 1);
  size_t start = 0;
  do {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    record += head;
    record.append(text, start, end - start);
    record += '\n';
    start = end + 1;
  } while (start < text.size());
  orbcam::host::writeWholeToStderr(record);
  return length;
}
