#include "platform/thread_name.h"

#include <pthread.h>

// std::thread runs on pthreads on both systems here (MinGW's posix model).
void nameThread(std::thread& thread, const char* name) { pthread_setname_np(thread.native_handle(), name); }
