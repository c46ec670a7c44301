#pragma once
// The crash UI's view of another process's windows on an X display: the crashed program cannot
// ask its own toolkit where its windows are (it is not to be trusted after a crash), so the
// helper finds them on the display by the process id every window of ours carries
// (_NET_WM_PID).
#include <QRect>

#include <sys/types.h>
#include <vector>

namespace vyx {

// The viewable top-level windows of process Pid, in desktop coordinates: the clients a window
// manager lists (_NET_CLIENT_LIST), else the root window's children. Empty when this process is
// not on an X display.
std::vector<QRect> WindowRectsOfProcess(pid_t Pid);

} // namespace vyx
