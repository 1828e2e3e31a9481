// The asynchronous read notice of a socket: a process-wide poller thread
// watches registered sockets and posts a message to the owner window when one
// has data to read (or its peer closed it, or it failed).
//
// A socket gives one notice and then rests until its owner re-arms it, which
// the owner does after each receive; a receive that found the connection
// closed or broken does not re-arm, so no notice repeats.  The notice is
// posted as (msg, wParam, lParam = FD_READ).
#pragma once

#include "platform/message.h"

namespace vy {

constexpr LPARAM FD_READ = 0x01;

// Starts notices for socket fd.  Returns false when fd is negative or the
// poller cannot run.  A second call for the same fd replaces the first.
bool asyncSelect(int fd, HWND hwnd, UINT msg, WPARAM wParam);
// Lets fd give its next notice.
void asyncSelectRearm(int fd);
// Stops notices for fd; when it returns the poller no longer looks at fd, so
// the caller may close it.  Notices already posted stay queued (remove them
// with the target's removeMessages).
void asyncSelectCancel(int fd);

}  // namespace vy
