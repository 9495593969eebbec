// Whether code runs on the process's main thread, where native dialogs must run.
#ifndef COMPANION_PLATFORM_MAIN_THREAD_H_
#define COMPANION_PLATFORM_MAIN_THREAD_H_

namespace companion {

// True on the thread that started the process. Thread-safe.
bool is_main_thread();

}  // namespace companion

#endif  // COMPANION_PLATFORM_MAIN_THREAD_H_
