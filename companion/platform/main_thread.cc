#include "companion/platform/main_thread.h"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <pthread.h>
#else
#include <unistd.h>
#endif

namespace companion {

#if defined(_WIN32)
namespace {
// Static initialisation runs on the thread that starts the process, before main.
const DWORD MAIN_THREAD = GetCurrentThreadId();
}  // namespace

bool is_main_thread() { return GetCurrentThreadId() == MAIN_THREAD; }
#elif defined(__APPLE__)
bool is_main_thread() { return pthread_main_np() != 0; }
#else
bool is_main_thread() { return ::gettid() == ::getpid(); }
#endif

}  // namespace companion
