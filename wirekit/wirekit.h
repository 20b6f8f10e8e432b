// The one header an application includes: every public class and function
// of wirekit, in namespace wirekit.
#pragma once

// Platform layer: strings, threads, queues, events, windows, sockets.
#include "wirekit/platform/kernel/CmdTarget.h"
#include "wirekit/platform/kernel/Handles.h"
#include "wirekit/platform/kernel/PtrList.h"
#include "wirekit/platform/kernel/String.h"
#include "wirekit/platform/kernel/Sync.h"
#include "wirekit/platform/kernel/Thread.h"
#include "wirekit/platform/kernel/Types.h"
#include "wirekit/platform/kernel/WinThread.h"
#include "wirekit/platform/socket/AsyncSocket.h"
#include "wirekit/platform/socket/TlsSettings.h"
#include "wirekit/platform/socket/WinSock.h"
#include "wirekit/platform/window/Gdi.h"
#include "wirekit/platform/window/Window.h"
#include "wirekit/platform/window/Wnd.h"

// Services.
#include "wirekit/ksocket/KSocketBase.h"
#include "wirekit/ksocket/KSocketListener.h"
#include "wirekit/ksocket/KSocketStream.h"
#include "wirekit/netstream/NetStream.h"
#include "wirekit/netstream2/NetStream2.h"
#include "wirekit/nettext/NetTextListener.h"
#include "wirekit/nettext/NetTextNode.h"
#include "wirekit/parse/Parse.h"
#include "wirekit/window/Debug.h"
#include "wirekit/window/GenericWnd.h"
